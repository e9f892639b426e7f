// Transactions on a framework warehouse adapter.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quorix::py {

namespace nb = nanobind;

// Commits the open transaction of the adapter's connection on this thread,
// if there is one: through the driver's own commit where the handle has one
// (the adapter's commit_if_has_connection does not commit reliably), else
// through the connection manager (dbt-duckdb's handle has no commit, and
// leaving the scope would roll the statements back). Failures raise.
void commit_thread_connection(nb::handle adapter);

// The table of rows (agate) of one statement run through the adapter, in a
// transaction it opens when none is open: the table of the (response,
// table) pair that adapter.execute(..., fetch=True) answers.
nb::object fetch_table(nb::handle adapter, const std::string& sql);

}  // namespace quorix::py
