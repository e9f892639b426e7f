// Transactions on a framework warehouse adapter.
#pragma once

#include <nanobind/nanobind.h>

namespace quorix::py {

namespace nb = nanobind;

// Commits the open transaction of the adapter's connection on this thread,
// if there is one: through the driver's own commit where the handle has one
// (the adapter's commit_if_has_connection does not commit reliably), else
// through the connection manager (dbt-duckdb's handle has no commit, and
// leaving the scope would roll the statements back). Failures raise.
void commit_thread_connection(nb::handle adapter);

}  // namespace quorix::py
