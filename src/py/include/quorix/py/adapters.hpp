// Transactions on a framework warehouse adapter.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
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

// Opens the adapter's connection on this thread (the framework opens it at
// its first statement). A target that cannot be reached, or that refuses
// the credentials, raises here with the driver's own cause (dbt's
// FailedToConnectError), where a caller that passes over the failure of a
// guarded statement would meet it later as a connection without a handle
// ("'NoneType' object has no attribute 'cursor'"). Called first in a named
// connection scope.
void open_thread_connection(nb::handle adapter);

// Runs `sql` through the adapter on its connection of this thread, in a
// transaction it opens when none is open (adapter.execute). On PostgreSQL,
// while the statement waits for a lock more than a few seconds, a warning
// names the sessions it waits for (pid, state, since when, their last
// statement), again as long as it waits: the wait itself is the statement's
// (dbt's would wait alike), and an interrupt ends it.
void execute_reporting_waits(nb::handle adapter, const std::string& sql);

// The table of rows (agate) of one statement run through the adapter, in a
// transaction it opens when none is open: the table of the (response,
// table) pair that adapter.execute(..., fetch=True) answers.
nb::object fetch_table(nb::handle adapter, const std::string& sql);

// What the target's catalog says `schema`.`name` is ("TABLE", "VIEW" or
// "MATERIALIZED VIEW", by core::catalog_kind_query and
// core::kind_in_catalog), asked on the adapter's connection of this thread;
// empty when the dialect has no such catalog or the catalog cannot tell. A
// failed lookup raises.
std::string catalog_kind(nb::handle adapter, std::string_view adapter_type, std::string_view schema,
                         std::string_view name);

// The columns of a warehouse table ("schema.table" or "database.schema.table")
// as its information_schema tells them (name, type, declared length), in
// order; none when there is no such table.
std::vector<core::TableColumn> warehouse_table_columns(nb::handle adapter,
                                                       const std::string& table);

// The string columns of `table` ("schema.table", with its `existing`
// columns) that an incremental run of `model` into it widens before its
// new rows enter, as dbt's incremental materialisation does on the target
// (core::widened_string_columns, core::string_widening): none where the
// model's contract is enforced (dbt skips the widening then) or the target's
// dbt adapter never widens. A widening the engine does not make on the
// target raises, naming the column, before anything changes.
std::vector<core::WidenedColumn> widened_columns(std::string_view adapter_type,
                                                 nb::handle model_config,
                                                 const std::vector<core::TableColumn>& new_rows,
                                                 const std::vector<core::TableColumn>& existing,
                                                 const std::string& model,
                                                 const std::string& table);

// Brings `table` (rendered; `where` names it in a failure) together with an
// incremental run's new rows on the adapter's connection of this thread, in
// its open transaction, as dbt's sync_column_schemas does: the columns of
// `steps.add` added (their types as the target spells them), those of
// `steps.drop` dropped, then each column of `steps.retype` changed to its
// type: where the target's dbt adapter widens strings by dbt's
// alter_column_type (dbt-postgres: the column moves last), elsewhere in
// place. A type change that fails raises core::retype_failure's text.
void change_columns(nb::handle adapter, std::string_view adapter_type, const std::string& table,
                    const core::SchemaSteps& steps, const std::string& model,
                    const std::string& where);

// Creates the schema `rendered` (as the adapter renders it) on the adapter's
// connection of this thread, unless `exists_query` (when given) finds it,
// and commits at once: under the tool's one schema lock (SCHEMA_LOCK of the
// per-output adapters' module), so that the models of one command running
// at once create each schema once, the later ones finding it. A creation
// that another session committed first (PostgreSQL's 42P06, or the unique
// violation of its catalog of schemas that a concurrent `CREATE SCHEMA IF
// NOT EXISTS` meets) counts as done. Other failures raise. True when this
// call created it.
bool create_schema_once(nb::handle adapter, const std::string& rendered,
                        const std::string& exists_query = {});

// Widens those columns of `table` (rendered) on the adapter's connection of
// this thread, in its open transaction (core::widen_column_statements).
void widen_columns(nb::handle adapter, const std::string& table,
                   const std::vector<core::WidenedColumn>& widened, const std::string& model);

}  // namespace quorix::py
