// Transactions on a framework warehouse adapter.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "quorix/core/schema_change.hpp"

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

// The columns of a warehouse table ("schema.table" or "database.schema.table")
// as its information_schema tells them, in order; none when there is no
// such table.
std::vector<core::TableColumn> warehouse_table_columns(nb::handle adapter,
                                                       const std::string& table);

}  // namespace quorix::py
