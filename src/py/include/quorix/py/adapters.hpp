// Statements on a framework warehouse adapter: committing the thread's
// connection, and writing a relation's name the way that adapter quotes it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace quorix::py {

namespace nb = nanobind;

// Commits the open transaction of the adapter's connection on this thread,
// if there is one: through the driver's own commit where the handle has one
// (the adapter's commit_if_has_connection does not commit reliably), else
// through the connection manager (dbt-duckdb's handle has no commit, and
// leaving the scope would roll the statements back). Failures raise.
void commit_thread_connection(nb::handle adapter);

// schema.identifier (the identifier alone without a schema) as the adapter's
// relation class renders it: each part quoted where the class's default
// quote policy says so, and always when it is not a plain identifier, so
// that no name changes what the statement does (the rendering doubles a
// quote character inside a part).
std::string quoted_relation(nb::handle adapter, std::string_view schema,
                            std::string_view identifier);

}  // namespace quorix::py
