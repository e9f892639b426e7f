// quorix.pipeline.result_delivery: moves a model's computed result (a local
// Parquet file) into its target. A bucket target gets one object; a
// warehouse gets a full load through a temporary table and a swap, an
// incremental merge by the Sling engine, or an append of the new rows.
//
// Rows travel through the run's transfer driver (the Sling engine), but
// into a SQLite file without its dbt adapter (see "a SQLite file" below);
// the statements around them (drops, renames, swaps) run on the target's own
// adapter, built from that output's credentials by the host's documentation
// task module, so that two outputs of one adapter type never share a
// connection. Table names reach every statement as that adapter renders
// them (quorix/py/warehouse_names.hpp); the Sling engine gets them unquoted and
// writes them as given.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/column_names.hpp"
#include "quorix/core/endpoint_urls.hpp"
#include "quorix/core/files.hpp"
#include "quorix/core/incremental_sql.hpp"
#include "quorix/core/load_plan.hpp"
#include "quorix/core/retract_plan.hpp"
#include "quorix/core/schema_change.hpp"
#include "quorix/core/sql_names.hpp"
#include "quorix/core/sqlite_rows.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/adapters.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/held_files.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/interrupts.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

const qpy::Logger kLog("quorix.pipeline.result_delivery");

using qpy::attempt;

nb::module_ docs_module() { return quorix::py::modules::docs.get(); }

// ---------------------------------------------------------------- statements

void execute(nb::handle adapter, const std::string& sql) {
  qpy::execute_reporting_waits(adapter, sql);
}

void exec_safe(nb::handle adapter, std::string_view adapter_type, std::string_view sql) {
  attempt([&] { execute(adapter, core::guarded_statement(adapter_type, sql)); });
}

void commit(nb::handle adapter) {
  attempt([&] { qpy::commit_thread_connection(adapter); });
}

// Renames the table `from` ("schema.table") to the bare name `to`.
void rename(nb::handle adapter, std::string_view adapter_type, std::string_view from,
            std::string_view to) {
  for (const auto& sql : core::rename_statements(adapter_type, qpy::render_table(adapter, from),
                                                 qpy::render_table(adapter, to), to)) {
    execute(adapter, sql);
  }
}

bool table_exists(nb::handle adapter, std::string_view table) {
  return attempt(
      [&] { execute(adapter, core::table_probe_statement(qpy::render_table(adapter, table))); });
}

void drop_table(nb::handle adapter, std::string_view adapter_type, std::string_view table) {
  exec_safe(adapter, adapter_type,
            core::drop_table_statement(adapter_type, qpy::render_table(adapter, table)));
}

// What the target's catalog says `table` ("schema.table") is: "VIEW",
// "TABLE", or empty when it cannot tell (no such object, a dialect without
// the catalog, a failed lookup).
std::string relation_kind(nb::handle adapter, std::string_view adapter_type,
                          std::string_view table) {
  std::size_t dot = table.rfind('.');
  std::string_view name = dot == std::string_view::npos ? table : table.substr(dot + 1);
  std::string_view qualifier = dot == std::string_view::npos ? "" : table.substr(0, dot);
  std::string_view schema = qualifier.substr(qualifier.rfind('.') + 1);
  std::string kind;
  attempt([&] { kind = qpy::catalog_kind(adapter, adapter_type, schema, name); });
  return kind;
}

// The drop of a view, as its kind needs ("DROP VIEW"); raises when it fails.
void drop_view(nb::handle adapter, std::string_view adapter_type, std::string_view view) {
  execute(adapter, core::drop_statement(adapter_type, qpy::render_table(adapter, view), "VIEW"));
}

// Drops what an earlier load or swap left under a name of its own (the
// temporary or the backup table): a table, or a view that a swap moved
// aside. Failures are ignored.
void drop_leftover(nb::handle adapter, std::string_view adapter_type, std::string_view table) {
  if (relation_kind(adapter, adapter_type, table) == "VIEW") {
    attempt([&] { drop_view(adapter, adapter_type, table); });
  } else {
    drop_table(adapter, adapter_type, table);
  }
}

// Drops scratch tables ("schema.table") that a stopped load left, in a
// connection scope that an interruption's cancel leaves alone (named
// `SCRATCH_SCOPE...` of the per-output adapters' module). Failures are
// ignored: the next load drops what is left before it starts.
void drop_scratch(nb::handle adapter, std::string_view adapter_type,
                  const std::vector<std::string>& tables) {
  if (tables.empty()) return;
  attempt([&] {
    nb::object prefix = docs_module().attr("SCRATCH_SCOPE");
    const std::string& first = tables.front();
    nb::object scope = adapter.attr("connection_named")(qpy::text_form(prefix) +
                                                        first.substr(first.rfind('.') + 1));
    qpy::with_scope(scope, [&](nb::handle) {
      for (const auto& table : tables) drop_leftover(adapter, adapter_type, table);
      commit(adapter);
    });
  });
}

// The backup table holds the previous rows only while a swap is under way.
// It is dropped when the target exists; when the target is missing (a swap
// that failed half-way), it holds the only copy of the previous rows and is
// put back instead. Returns false when a backup needed putting back and could
// not be.
bool settle_backup(nb::handle adapter, std::string_view adapter_type, const std::string& target,
                   const std::string& bak_fqn, const std::string& table_name) {
  bool settled = true;
  if (table_exists(adapter, target)) {
    drop_leftover(adapter, adapter_type, bak_fqn);
  } else if (table_exists(adapter, bak_fqn)) {
    settled = attempt([&] { rename(adapter, adapter_type, bak_fqn, table_name); });
    if (settled) kLog.warning("QUORIX: restored " + target + " from its backup " + bak_fqn);
  }
  commit(adapter);
  return settled;
}

// ---------------------------------------------------------------- state

// The target table's state as a load vouches for it to the cache: read in
// the transaction that wrote the table, before its commit, and with every
// other writer kept out of the table from the start of that transaction
// (the dialect's lock), so that what is read is what the load left. A load
// into a table that stands first reads its state under that lock and
// compares it with the state the cache's previous result follows: a change
// another writer committed since then, before or during the load, means
// the load cannot vouch for the table, and nothing is recorded. The lock is
// never waited for: while another session holds the table (an open
// transaction that wrote into it), the load goes on as dbt's would, without
// it, and vouches for nothing.
//
// On PostgreSQL the rows are hashed outside the lock, so that other writers
// wait no longer than the writing transaction itself: the table's digest is
// read before the lock, in a snapshot whose later writers the lock's
// holder then sees without hashing (core::table_change_marks), and again
// after the commit, checked so against the snapshot the commit followed.
struct StateWatch {
  // The state the table must be in when a step begins writing into it: the
  // one the cache's previous result follows, then each step's own. Nothing
  // when the load replaces the table whole.
  std::optional<std::string> expected;
  bool vouched = true;  // no other writer came between
  bool read = false;    // `state` was read in a writing transaction
  qpy::TargetState state;
  // What a writing transaction left, read under its lock before its commit
  // (core::table_change_marks: identity, snapshot, own transaction id), to
  // check the state read after the commit against.
  std::optional<std::vector<std::string>> written;
};

// Where the marks of core::table_change_marks stand among the cells read.
enum ChangeCell : std::size_t { kIdentity, kNewer, kSnapshot, kOwn };

// The table's change marks (core::table_change_marks, unhashed) since the
// snapshot `since` (none: empty).
std::vector<std::string> change_marks(nb::handle adapter, const std::string& table,
                                      const std::string& since) {
  std::string sql = core::table_change_marks(qpy::render_table(adapter, table), false, since, "");
  nb::object rows = qpy::fetch_table(adapter, sql).attr("rows");
  std::vector<std::string> cells;
  for (nb::handle row : rows) {
    for (nb::handle cell : row) cells.push_back(qpy::text_form(nb::str(cell)));
    break;
  }
  if (cells.size() != core::kChangeMarkCells) {
    qpy::raise_runtime("QUORIX: the change marks of " + table + " could not be read");
  }
  return cells;
}

void not_vouched(StateWatch* watch, const std::string& target, const std::string& how) {
  watch->vouched = false;
  kLog.info("QUORIX: " + target + " changed " + how + ": another writer came between");
}

// The other sessions holding a lock on `target`, as a log line names them:
// "pid 123 (idle in transaction for 00:00:05, RowExclusiveLock)"; empty
// when the catalog cannot tell.
std::string lock_holders(nb::handle adapter, const core::TableStateQueries& queries) {
  std::string named;
  attempt([&] {
    nb::object rows = qpy::fetch_table(adapter, queries.holders).attr("rows");
    for (nb::handle row : rows) {
      std::string state = qpy::text_form(nb::str(row[1]));
      std::string since = qpy::text_form(nb::str(row[2]));
      std::string what = state.empty() ? "" : state + (since.empty() ? "" : " for " + since);
      named += (named.empty() ? "" : ", ") + std::string("pid ") + qpy::text_form(nb::str(row[0])) +
               " (" + (what.empty() ? "" : what + ", ") + qpy::text_form(nb::str(row[3])) + ")";
    }
  });
  return named;
}

// Takes the dialect's lock on `target`, waiting a few seconds at most, as
// the first write of the transaction; false when another session holds the
// table (said in the log, with who holds it). The failed lock ends the
// transaction (dbt's adapter rolls it back): the next statement begins
// another. The transaction's later statements wait as dbt's would.
bool lock_without_waiting(nb::handle adapter, const std::string& target,
                          const core::TableStateQueries& queries) {
  if (queries.lock.empty()) return true;
  try {
    std::string previous;
    if (!queries.bound_wait.empty()) {
      nb::object rows = qpy::fetch_table(adapter, queries.bound_wait).attr("rows");
      previous = qpy::text_form(nb::str(rows[0][0]));
    }
    execute(adapter, queries.lock);
    if (!queries.bound_wait.empty()) execute(adapter, core::restore_lock_timeout(previous));
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error) || qpy::driver_error(error).sqlstate != core::kLockBusy) throw;
    adapter.attr("connections").attr("rollback_if_open")();
    std::string holders = lock_holders(adapter, queries);
    kLog.info("QUORIX: " + target + " is held by another session" +
              (holders.empty() ? "" : " (" + holders + ")") +
              ": the load goes on without waiting for it, and the cache records no state of "
              "the table; the next run copies it from the target first");
    return false;
  }
  return true;
}

// At the start of a transaction that writes into `target`, which stands:
// other writers are kept out, and the table is checked against the state
// the watch expects.
void hold_and_check(nb::handle adapter, const std::string& adapter_type, const std::string& target,
                    StateWatch* watch) {
  if (!watch || !watch->vouched) return;
  std::size_t dot = target.rfind('.');
  std::string name = dot == std::string::npos ? target : target.substr(dot + 1);
  std::string schema = dot == std::string::npos ? "" : target.substr(0, dot);
  std::string rendered = qpy::render_table(adapter, target);
  core::TableStateQueries queries = core::table_state_queries(adapter_type, rendered, schema, name);
  // Hashed before the lock, its later writers seen under it.
  const bool marked = core::dialect_of(adapter_type).table_state == core::TableStateForm::Postgres;
  std::vector<std::string> seen;
  if (watch->expected) {
    qpy::TargetState before = qpy::read_table_state(
        adapter, adapter_type, target,
        marked ? core::table_change_marks(rendered, true, "", "") : "", &seen);
    if (before.text != *watch->expected) {
      return not_vouched(
          watch, target,
          "since its state was read (" + *watch->expected + ", now " + before.text + ")");
    }
  }
  if (!lock_without_waiting(adapter, target, queries)) {
    watch->vouched = false;
    return;
  }
  if (!watch->expected || !marked) return;
  std::vector<std::string> now = change_marks(adapter, target, seen[kSnapshot]);
  if (now[kIdentity] != seen[kIdentity] || now[kNewer] != "False") {
    not_vouched(watch, target,
                "while its state was read (" + seen[kIdentity] + ", now " + now[kIdentity] + ")");
  }
}

// Before the commit of a transaction that wrote `target`: its state, as
// the next step expects it (on PostgreSQL, what settle_written checks it
// by). Not read once the load cannot vouch for it.
void read_written(nb::handle adapter, const std::string& adapter_type, const std::string& target,
                  StateWatch* watch) {
  if (!watch) return;
  watch->read = true;
  if (!watch->vouched) return;
  if (core::dialect_of(adapter_type).table_state != core::TableStateForm::Postgres) {
    watch->state = qpy::read_table_state(adapter, adapter_type, target);
    watch->expected = watch->state.text;
    return;
  }
  watch->written = change_marks(adapter, target, "");
}

// After the commit that followed read_written: on PostgreSQL, the state the
// commit left, read so that another writer's change since is seen.
void settle_written(nb::handle adapter, const std::string& adapter_type, const std::string& target,
                    StateWatch* watch) {
  if (!watch || !watch->written) return;
  std::vector<std::string> written = std::move(*watch->written);
  watch->written.reset();
  if (!watch->vouched) return;
  const std::string& own = written[kOwn];
  std::vector<std::string> seen;
  qpy::TargetState state;
  // The load has committed: a failure to read its state only leaves it
  // unvouched.
  bool read = attempt([&] {
    state = qpy::read_table_state(
        adapter, adapter_type, target,
        core::table_change_marks(qpy::render_table(adapter, target), true, written[kSnapshot],
                                 own == "None" ? "" : own),
        &seen);
  });
  if (!read || seen.size() != core::kChangeMarkCells) {
    watch->vouched = false;
    kLog.info("QUORIX: the state of " + target + " could not be read after the load");
    return;
  }
  if (seen[kIdentity] != written[kIdentity] || seen[kNewer] != "False") {
    return not_vouched(
        watch, target,
        "after the load's commit (" + written[kIdentity] + ", now " + seen[kIdentity] + ")");
  }
  watch->state = state;
  watch->expected = state.text;
}

// ---------------------------------------------------------------- swap

// Whether the move of `target` aside failed because it stands and could not
// be moved, not because there is none: the server's code says so (not an
// undefined table), or the table is there (a driver without codes).
bool stood_in_the_way(nb::handle adapter, std::string_view target,
                      const nb::python_error& not_moved) {
  std::string sqlstate = qpy::driver_error(not_moved).sqlstate;
  if (!sqlstate.empty()) return sqlstate != "42P01" && sqlstate != "42S02";
  return table_exists(adapter, target);
}

// Puts the temporary table in the target's place. On failure returns the
// error text (after the debug line), with the previous table put back.
std::optional<std::string> swap_into_place(nb::handle adapter, std::string_view adapter_type,
                                           const std::string& target, const std::string& tmp_fqn,
                                           const std::string& bak_fqn, const std::string& bak_name,
                                           const std::string& table_name,
                                           StateWatch* watch = nullptr) {
  bool previous_kept = true;
  std::optional<nb::python_error> not_moved;
  try {
    nb::object scope = adapter.attr("connection_named")("quorix_swap_" + table_name);
    qpy::with_scope(scope, [&](nb::handle) {
      qpy::open_thread_connection(adapter);
      settle_backup(adapter, adapter_type, target, bak_fqn, table_name);
      bool moved = false;
      if (relation_kind(adapter, adapter_type, target) == "VIEW") {
        // A view in the table's place (the model was a view before) holds
        // no rows: it gives way to the table, as dbt's table
        // materialisation drops it. Where DDL is transactional, a failed
        // rename below brings it back.
        drop_view(adapter, adapter_type, target);
      } else {
        // Fails on a first load, when there is no target yet.
        try {
          rename(adapter, adapter_type, target, bak_name);
          moved = true;
        } catch (nb::python_error& error) {
          if (!qpy::is_ordinary(error)) throw;
          not_moved.emplace(std::move(error));
        }
      }
      try {
        rename(adapter, adapter_type, tmp_fqn, table_name);
      } catch (nb::python_error& error) {
        if (!qpy::is_ordinary(error)) throw;
        // A target that stands and could not be moved aside (a role that
        // does not own it) is the cause: the server said why.
        if (not_moved && stood_in_the_way(adapter, target, *not_moved)) throw *not_moved;
        // Warehouses with transactional DDL have already undone the move;
        // elsewhere the previous table is renamed back.
        if (moved)
          previous_kept = settle_backup(adapter, adapter_type, target, bak_fqn, table_name);
        throw;
      }
      read_written(adapter, std::string(adapter_type), target, watch);
      commit(adapter);
      settle_written(adapter, std::string(adapter_type), target, watch);
      drop_table(adapter, adapter_type, bak_fqn);
      commit(adapter);
    });
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug("QUORIX: adapter swap failed for " + target + ": " + qpy::error_text(error));
    // The server's own words, not the adapter's heading ("Database Error").
    std::string text = qpy::driver_error(error).first_line;
    if (!previous_kept) text += "; the previous rows are in " + bak_fqn;
    return text;
  }
  return std::nullopt;
}

void adapter_swap(nb::handle adapter, nb::handle adapter_type, nb::handle target_table,
                  nb::handle tmp_fqn, nb::handle bak_fqn, nb::handle /*tmp_name*/,
                  nb::handle bak_name, nb::handle table_name) {
  std::string target = qpy::text_form(target_table);
  auto failure = swap_into_place(adapter, qpy::text_form(adapter_type), target,
                                 qpy::text_form(tmp_fqn), qpy::text_form(bak_fqn),
                                 qpy::text_form(bak_name), qpy::text_form(table_name));
  if (failure) qpy::raise_runtime("QUORIX: adapter swap failed for " + target + ": " + *failure);
}

// ---------------------------------------------------------------- loads

// (name, DuckDB type name) of each column of a Parquet file, the type's
// name without its parameters: DECIMAL(18,3) is a DECIMAL.
std::vector<std::pair<std::string, std::string>> parquet_columns(nb::handle parquet_path) {
  auto columns = qpy::parquet_path_columns(qpy::path_text(parquet_path));
  for (auto& column : columns) column.second = column.second.substr(0, column.second.find('('));
  return columns;
}

// The Sling engine cannot read a Parquet file without rows: such results
// are delivered without it.
bool parquet_is_empty(nb::handle parquet_path) {
  return qpy::parquet_path_rows(qpy::path_text(parquet_path)) == 0;
}

// The result's columns with their full DuckDB types (DECIMAL(10,2) stays so):
// the own type the file's metadata names where the file holds another
// (core::parquet_type_metadata).
std::vector<core::ResultColumn> result_columns(nb::handle parquet_path) {
  std::vector<core::ResultColumn> out;
  std::string path = qpy::path_text(parquet_path);
  for (auto& [name, type] : qpy::parquet_path_columns(path)) {
    out.push_back({std::move(name), std::move(type)});
  }
  nb::object own_types = qpy::with_private_duckdb([&](nb::handle con) {
    return con.attr("sql")(core::parquet_type_metadata_query(path)).attr("fetchall")();
  });
  for (nb::handle row : own_types) {
    auto index = core::parquet_type_key_column(qpy::text_form(row[0]));
    if (!index || *index >= out.size()) continue;
    out[*index].stored_type = std::move(out[*index].type);
    out[*index].type = qpy::text_form(row[1]);
  }
  return out;
}

std::string with_column(std::string text, const std::string& column) {
  for (size_t at = text.find("{c}"); at != std::string::npos; at = text.find("{c}", at)) {
    text.replace(at, 3, column);
    at += column.size();
  }
  return text;
}

// Refuses a result with a value that would not arrive as it is: where the
// target decodes what travels encoded (`decoding`), only what no encoding
// carries; elsewhere everything the Sling engine would change.
void refuse_checked_values(nb::handle parquet_path, const std::string& model,
                           const std::vector<core::RefusedColumn>& checks,
                           core::ColumnsOf of = core::ColumnsOf::Model) {
  auto refuse = [&](const core::RefusedColumn& check) {
    std::string remedy = of == core::ColumnsOf::Seed ? core::seed_value_remedy(check.remedy)
                                                     : std::string(check.remedy);
    qpy::raise_runtime("QUORIX [" + model + "]: column '" + check.column + "' holds " +
                       std::string(check.what) + "; " + with_column(remedy, check.column));
  };
  std::vector<const core::RefusedColumn*> probed;
  std::vector<std::string> conditions;
  for (const auto& check : checks) {
    if (check.condition.empty()) refuse(check);
    probed.push_back(&check);
    conditions.push_back(check.condition);
  }
  if (conditions.empty()) return;
  nb::object found = qpy::with_private_duckdb([&](nb::handle con) {
    return con.attr("sql")(core::parquet_value_probe(qpy::path_text(parquet_path), conditions))
        .attr("fetchone")();
  });
  for (size_t i = 0; i < probed.size(); ++i) {
    if (qpy::is_set(found[i])) refuse(*probed[i]);
  }
}

void refuse_changed_values(nb::handle parquet_path, const std::string& model,
                           const std::vector<core::ResultColumn>& columns,
                           std::optional<core::SqlFlavour> decoding) {
  refuse_checked_values(parquet_path, model, core::refused_column_checks(columns, decoding));
}

// Refuses result columns whose names differ only in case: no cache or
// warehouse holds both apart, and renaming one would change the result.
void refuse_case_twins(const std::vector<core::ResultColumn>& columns, const std::string& model,
                       core::ColumnsOf of) {
  std::vector<std::string> names;
  for (const auto& column : columns) names.push_back(column.name);
  if (auto refusal = core::case_twin_refusal(model, names, of)) qpy::raise_runtime(*refusal);
}

// Refuses a result with a quote in a column name: the Sling engine writes
// column names into its statements without doubling a quote in them (a
// syntax error, or a DuckDB process left waiting for the rest of a literal).
// A dot it writes as an underscore (x.y arrives as x_y).
void refuse_quoted_names(nb::handle parquet_path, const std::string& model, core::ColumnsOf of) {
  const std::string place(core::rename_place(of));
  for (const auto& [name, type] : parquet_columns(parquet_path)) {
    if (name.find_first_of("'\"") == std::string::npos) continue;
    qpy::raise_runtime("QUORIX [" + model + "]: column name " + core::quote_identifier(name) +
                       " holds a quote, which the Sling engine cannot write into its "
                       "statements; rename the column " +
                       place + " without quotes");
  }
  for (const auto& [name, type] : parquet_columns(parquet_path)) {
    if (name.find('.') == std::string::npos) continue;
    qpy::raise_runtime("QUORIX [" + model + "]: column name " + core::quote_identifier(name) +
                       " holds a dot, which the Sling engine writes as an underscore; rename "
                       "the column " +
                       place + " without dots");
  }
}

// The result's column names, in order.
std::vector<std::string> column_names(nb::handle parquet_path) {
  std::vector<std::string> names;
  for (auto& [name, type] : parquet_columns(parquet_path)) names.push_back(std::move(name));
  return names;
}

// Refuses a result with a column name that the warehouse would cut.
void refuse_long_names(nb::handle parquet_path, const std::string& model,
                       const std::string& adapter_type) {
  if (auto refusal = core::overlong_column(column_names(parquet_path), adapter_type)) {
    qpy::raise_runtime("QUORIX [" + model + "]: " + *refusal);
  }
}

// Refuses a result with a column name at which the Sling engine would cut
// its statements, where the columns travel under their own names.
void refuse_cutting_names(nb::handle parquet_path, const std::string& model,
                          const std::string& adapter_type, core::ColumnsOf of) {
  if (auto refusal = core::statement_cutting_column(column_names(parquet_path), adapter_type, of)) {
    qpy::raise_runtime("QUORIX [" + model + "]: " + *refusal);
  }
}

// Refuses a result with two column names that the Sling engine would fold
// into one, where it writes the result's own names (a bucket object, a
// warehouse load that nothing decodes).
void refuse_folded_names(nb::handle parquet_path, const std::string& model,
                         const std::string& adapter_type, core::ColumnsOf of) {
  if (auto refusal = core::engine_case_twins(column_names(parquet_path), adapter_type, of)) {
    qpy::raise_runtime("QUORIX [" + model + "]: " + *refusal);
  }
}

// Refuses a result whose column names or order an object of the format
// would not keep.
void refuse_object_names(nb::handle parquet_path, const std::string& model,
                         const std::string& format, core::ColumnsOf of) {
  if (auto refusal = core::object_column_refusal(column_names(parquet_path), format, of)) {
    qpy::raise_runtime("QUORIX [" + model + "]: " + *refusal);
  }
}

// Drops the scratch tables left by an earlier load (killed, or stopped
// before its clean-up) and settles a backup left by an earlier swap.
// Failures are ignored: the load goes on.
void pre_clean(nb::handle adapter, std::string_view adapter_type, const std::string& target,
               const core::FullLoadNames& names, const std::string& connection_name) {
  attempt([&] {
    nb::object scope = adapter.attr("connection_named")(connection_name);
    qpy::with_scope(scope, [&](nb::handle) {
      for (const auto& table : core::scratch_tables(names)) {
        drop_leftover(adapter, adapter_type, table);
      }
      commit(adapter);
      settle_backup(adapter, adapter_type, target, names.bak_fqn, names.table_name);
    });
  });
}

// The row count that the transfer driver read from the engine's output, or
// None when its result names none.
nb::object reported_rows(nb::handle driver_result) {
  if (!PyDict_Check(driver_result.ptr())) return nb::none();
  nb::object rows = nb::borrow<nb::dict>(driver_result).attr("get")("rows");
  return PyLong_Check(rows.ptr()) ? rows : nb::none();
}

// The second line of defence against an engine that loses or repeats rows:
// the rows of the result, the rows the engine reported and the rows that
// arrived (when counted) must agree. Returns the discrepancy, or nothing.
std::optional<std::string> count_mismatch(std::int64_t expected, nb::handle reported,
                                          std::optional<std::int64_t> arrived) {
  bool reported_ok = reported.is_none() || nb::cast<std::int64_t>(reported) == expected;
  bool arrived_ok = !arrived || *arrived == expected;
  if (reported_ok && arrived_ok) return std::nullopt;
  std::string text = "the result holds " + std::to_string(expected) + " rows";
  if (!reported.is_none())
    text += ", the Sling engine reported " + qpy::text_form(nb::str(reported));
  if (arrived) text += ", " + std::to_string(*arrived) + " arrived";
  return text;
}

// The columns of a result that travel as text into an object of `format`
// (or a warehouse that decodes nothing), declared to the Sling engine as the
// values they hold ({"x": "float"}: core::object_declared_types); None when
// there are none.
nb::object type_declarations(const std::vector<core::ResultColumn>& columns,
                             std::optional<core::ObjectFormat> format) {
  auto declared = core::object_declared_types(columns, format);
  if (declared.empty()) return nb::none();
  nb::dict types;
  for (const auto& [name, type] : declared) types[qpy::py_text(name)] = type;
  return types;
}

// The engine's load of a result file: its columns' types declared where
// `declared` is set (type_declarations), the variables `env` where given.
// The file's columns are the result's `columns`, by place, whatever names
// their travel form gives them: what the engine refuses names those.
nb::object load_parquet(nb::handle client, nb::handle parquet_path, nb::handle target_config,
                        nb::handle target_table, nb::handle mode, nb::handle primary_key,
                        nb::handle update_key, nb::handle declared,
                        const std::vector<core::ResultColumn>& columns,
                        nb::handle env = nb::handle()) {
  nb::list names;
  for (const auto& column : columns) names.append(qpy::py_text(column.name));
  nb::dict arguments;
  arguments["column_names"] = names;
  arguments["parquet_path"] = parquet_path;
  arguments["target_config"] = target_config;
  arguments["target_table"] = target_table;
  arguments["mode"] = mode;
  arguments["primary_key"] = primary_key;
  arguments["update_key"] = update_key;
  if (env.is_valid()) arguments["env"] = env;
  if (qpy::is_set(declared)) arguments["columns"] = declared;
  nb::object load = client.attr("load_from_parquet");
  return reported_rows(load(**arguments));
}

nb::object load_into_tmp(nb::handle client, nb::handle parquet_path, nb::handle target_config,
                         const std::string& tmp_fqn, const std::vector<core::ResultColumn>& columns,
                         nb::handle declared = nb::none()) {
  return load_parquet(client, parquet_path, target_config, qpy::py_text(tmp_fqn),
                      nb::str("truncate"), nb::none(), nb::none(), declared, columns);
}

std::int64_t warehouse_rows(nb::handle adapter, const std::string& table) {
  nb::object rows =
      qpy::fetch_table(adapter, core::row_count_statement(qpy::render_table(adapter, table)))
          .attr("rows");
  return nb::cast<std::int64_t>(nb::int_(rows[0][0]));
}

// ---------------------------------------------------------------- decoding

// A file written beside the result by `copy` (the COPY statement from the
// result's path to the file's, or empty: nothing to write), which the caller
// removes; nothing when there is nothing to write.
std::optional<std::string> write_beside(
    nb::handle parquet_path,
    const std::function<std::string(const std::string&, const std::string&)>& copy) {
  std::string result = qpy::path_text(parquet_path);
  size_t slash = result.rfind('/');
  std::string dir = slash == std::string::npos ? "." : result.substr(0, slash);
  std::string travel = core::join_path(dir, core::result_file_name(::getpid()));
  std::string statement = copy(result, travel);
  if (statement.empty()) return std::nullopt;
  try {
    qpy::with_private_duckdb([&](nb::handle con) {
      con.attr("execute")(statement);
      return nb::none();
    });
  } catch (...) {
    core::remove_quietly(travel);
    throw;
  }
  return travel;
}

// The travel form of a result for a warehouse that decodes it
// (core::travel_copy_statement). Always written: even where every value
// travels as it is, the columns travel by their places, never under their
// own names (core::travel_column).
std::optional<std::string> write_travel_file(nb::handle parquet_path,
                                             const std::vector<core::ResultColumn>& columns,
                                             core::SqlFlavour flavour) {
  return write_beside(parquet_path, [&](const std::string& result, const std::string& travel) {
    return core::travel_copy_statement(result, travel, columns, flavour);
  });
}

// The result in the form the engine reads for an object of `format`, or for
// a warehouse that decodes nothing (core::object_travel_statement); nothing
// when the result travels as it is.
std::optional<std::string> write_object_travel_file(nb::handle parquet_path,
                                                    const std::vector<core::ResultColumn>& columns,
                                                    std::optional<core::ObjectFormat> format) {
  return write_beside(parquet_path, [&](const std::string& result, const std::string& travel) {
    return core::object_travel_statement(result, travel, columns, format);
  });
}

// Loads a result into the temporary table of `names`: in its travel form
// where the warehouse decodes it; elsewhere as it is but for its floats, as
// their exact text declared numbers. Returns the rows the engine reported.
nb::object load_result_into_tmp(nb::handle client, nb::handle parquet_path,
                                nb::handle target_config, const core::FullLoadNames& names,
                                const std::vector<core::ResultColumn>& columns,
                                std::optional<core::SqlFlavour> decoding) {
  std::optional<std::string> travel;
  nb::object declared = nb::none();
  if (core::decodes_results(decoding)) {
    travel = write_travel_file(parquet_path, columns, *decoding);
  } else {
    travel = write_object_travel_file(parquet_path, columns, std::nullopt);
    if (travel) declared = type_declarations(columns, std::nullopt);
  }
  if (!travel) return load_into_tmp(client, parquet_path, target_config, names.tmp_fqn, columns);
  try {
    nb::object reported = load_into_tmp(client, qpy::py_text(*travel), target_config, names.tmp_fqn,
                                        columns, declared);
    core::remove_quietly(*travel);
    return reported;
  } catch (...) {
    core::remove_quietly(*travel);
    throw;
  }
}

// Turns the travel form in the temporary table into the result's values and
// types: a decoded copy takes the temporary table's place. Runs in the
// caller's connection scope.
void decode_tmp(nb::handle adapter, std::string_view adapter_type, const core::FullLoadNames& names,
                const std::vector<core::ResultColumn>& columns, core::SqlFlavour flavour) {
  // The engine's staging table is gone once its load is done: its name is free.
  std::string decoded = names.tmp_fqn + std::string(core::kEngineStageSuffix);
  drop_table(adapter, adapter_type, decoded);
  commit(adapter);
  execute(adapter, core::decode_table_statement(qpy::render_table(adapter, decoded),
                                                qpy::render_table(adapter, names.tmp_fqn), columns,
                                                flavour));
  execute(adapter,
          core::drop_table_statement(adapter_type, qpy::render_table(adapter, names.tmp_fqn)));
  rename(adapter, adapter_type, decoded, names.tmp_name);
  commit(adapter);
}

std::int64_t as_count(nb::handle value) {
  return value.is_none() ? 0 : nb::cast<std::int64_t>(nb::int_(value));
}

// Columns measured by one query: PostgreSQL takes at most 1,664 entries in
// a SELECT list, and a column has up to two measures.
constexpr size_t kMeasuredColumns = 500;

// The first measure (core::measures_query) on which the result (`want_of`)
// and what arrived (`got_of`) differ, each read for a part of the columns
// at a time; nothing when all agree.
template <typename Want, typename Got>
std::optional<std::string> measure_mismatch(const std::vector<core::ResultColumn>& columns,
                                            Want&& want_of, Got&& got_of) {
  for (size_t at = 0; at < columns.size(); at += kMeasuredColumns) {
    auto end = columns.begin() +
               static_cast<std::ptrdiff_t>(std::min(columns.size(), at + kMeasuredColumns));
    std::vector<core::ResultColumn> part(columns.begin() + static_cast<std::ptrdiff_t>(at), end);
    nb::object want = want_of(part);
    nb::object got = got_of(part);
    auto labels = core::measure_labels(part);
    for (size_t i = 0; i < labels.size(); ++i) {
      std::int64_t a = as_count(want[i]), b = as_count(got[i]);
      if (a == b) continue;
      return "column '" + labels[i].first + "': " + labels[i].second + " " + std::to_string(a) +
             " in the result, " + std::to_string(b) + " arrived";
    }
  }
  return std::nullopt;
}

// What differs between the result and the temporary table, column by
// column: the family of each column's type, then its non-null values and the
// length of its text or binary. Nothing when they agree.
std::optional<std::string> column_mismatch(nb::handle adapter, nb::handle parquet_path,
                                           const core::FullLoadNames& names,
                                           const std::vector<core::ResultColumn>& columns,
                                           core::SqlFlavour flavour) {
  std::string schema = names.qualifier, catalog;
  if (size_t dot = schema.rfind('.'); dot != std::string::npos) {
    catalog = schema.substr(0, dot);
    schema = schema.substr(dot + 1);
  }
  nb::object catalog_rows =
      qpy::fetch_table(adapter, core::catalog_columns_query(catalog, schema, names.tmp_name))
          .attr("rows");
  std::vector<std::pair<std::string, std::string>> arrived_types;
  for (nb::handle row : nb::iter(catalog_rows)) {
    arrived_types.emplace_back(qpy::text_form(nb::str(row[0])), qpy::text_form(nb::str(row[1])));
  }
  if (arrived_types.size() != columns.size()) {
    return "the result has " + std::to_string(columns.size()) + " columns, " +
           std::to_string(arrived_types.size()) + " arrived";
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    auto expected = core::expected_target_family(columns[i].type, flavour);
    auto arrived = core::target_family(arrived_types[i].second, flavour);
    if (arrived_types[i].first != columns[i].name || expected != arrived) {
      return "column '" + columns[i].name + "' of type " + columns[i].type + " (" +
             std::string(core::family_name(expected)) + ") arrived as '" + arrived_types[i].first +
             "' of type " + arrived_types[i].second + " (" +
             std::string(core::family_name(arrived)) + ")";
    }
  }
  std::string from = core::result_relation(qpy::path_text(parquet_path), columns);
  std::string table = qpy::render_table(adapter, names.tmp_fqn);
  return measure_mismatch(
      columns,
      [&](const std::vector<core::ResultColumn>& part) {
        return qpy::with_private_duckdb([&](nb::handle con) {
          return con.attr("sql")(core::measures_query(from, part, core::SqlFlavour::Duckdb))
              .attr("fetchone")();
        });
      },
      [&](const std::vector<core::ResultColumn>& part) {
        nb::object rows =
            qpy::fetch_table(adapter, core::measures_query(table, part, flavour)).attr("rows");
        return nb::object(rows[0]);
      });
}

// Makes the rows in the temporary table the result's own before they replace
// or feed the target, in one connection scope: counted when the engine
// reported a count, then, where the warehouse decodes, decoded and compared
// with the result column by column. On a discrepancy the temporary table is
// dropped and the target is left alone.
void settle_tmp(nb::handle adapter, std::string_view adapter_type, const std::string& model,
                const std::string& target, const core::FullLoadNames& names,
                nb::handle parquet_path, const std::vector<core::ResultColumn>& columns,
                std::optional<core::SqlFlavour> decoding, std::int64_t expected,
                nb::handle reported) {
  // A driver that reads no count from the engine: nothing is counted.
  if (reported.is_none() && !core::decodes_results(decoding)) return;
  std::optional<std::string> refusal;
  bool decoding_now = false;
  nb::object scope = adapter.attr("connection_named")("quorix_settle_" + names.table_name);
  try {
    qpy::with_scope(scope, [&](nb::handle) {
      if (!reported.is_none()) {
        auto arrived = warehouse_rows(adapter, names.tmp_fqn);
        if (auto mismatch = count_mismatch(expected, reported, arrived)) {
          refusal = "rows lost or repeated on the way to " + target + " (" + names.tmp_fqn +
                    "): " + *mismatch;
        }
      }
      if (!refusal && core::decodes_results(decoding)) {
        decoding_now = true;
        decode_tmp(adapter, adapter_type, names, columns, *decoding);
        decoding_now = false;
        if (auto mismatch = column_mismatch(adapter, parquet_path, names, columns, *decoding)) {
          refusal =
              "the load into " + target + " did not arrive as the result holds it: " + *mismatch;
        }
      }
      if (refusal) {
        drop_table(adapter, adapter_type, names.tmp_fqn);
        commit(adapter);
      }
    });
  } catch (nb::python_error& error) {
    if (!decoding_now || !qpy::is_ordinary(error)) throw;
    std::string failure = qpy::error_text(error);
    drop_scratch(adapter, adapter_type, core::scratch_tables(names));
    qpy::raise_runtime("QUORIX [" + model + "]: decoding the rows in " + names.tmp_fqn +
                       " failed: " + failure + "; " + target + " keeps its previous rows");
  }
  if (refusal) {
    qpy::raise_runtime("QUORIX [" + model + "]: " + *refusal + "; " + target +
                       " keeps its previous rows");
  }
}

// An empty table named `fqn` with the given (name, DuckDB type) columns;
// warehouse failures raise.
void create_from_parquet(nb::handle adapter, const std::string& type, const std::string& fqn,
                         const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string sql = core::create_table_statement(qpy::render_table(adapter, fqn), columns);
  if (sql.empty()) return;
  std::string bare = fqn.substr(fqn.rfind('.') + 1);
  nb::object scope = adapter.attr("connection_named")("quorix_create_" + bare);
  qpy::with_scope(scope, [&](nb::handle) {
    drop_table(adapter, type, fqn);
    execute(adapter, sql);
    commit(adapter);
  });
}

bool adapter_usable(nb::handle ensure, nb::handle target_type, nb::handle target_config) {
  return qpy::is_set(ensure(target_type, target_config));
}

// Creates the schema of `qualifier` ("schema" or "database.schema") where
// the warehouse decodes: an empty result gets its table where a loaded one
// would (the Sling engine creates the schema of what it loads).
void create_schema(nb::handle adapter, const std::string& qualifier, core::SqlFlavour flavour) {
  if (qualifier.empty()) return;
  std::string schema = qualifier;
  // PostgreSQL names a schema within the connection's database only.
  if (size_t dot = schema.rfind('.');
      flavour == core::SqlFlavour::Postgres && dot != std::string::npos) {
    schema = schema.substr(dot + 1);
  }
  qpy::create_schema_once(adapter, qpy::render_table(adapter, schema));
}

// ---------------------------------------------------------------- a SQLite file

// A SQLite output has no dbt adapter here (dbt-sqlite does not install
// beside this dbt-core). Its swap needs none: its statements run through
// Python's sqlite3 on the output's file, each step in one transaction that
// holds the file's write lock from its start (the lock of another writer is
// waited for as long as any held file, qpy::held_file_wait_seconds). The
// engine writes the file's own tables (schema "main") there.
struct SqliteFile {
  std::string path;
  std::string table, tmp, bak;  // quoted, in schema "main"
  std::string table_name, bak_name;
};

// The file road of a SQLite output, or nothing for another type; refused,
// before anything is written, when the table is not one of the file's own.
std::optional<SqliteFile> sqlite_file(nb::handle target_config, const std::string& adapter_type,
                                      const core::FullLoadNames& names, const std::string& model,
                                      const std::string& target) {
  if (adapter_type != "sqlite") return std::nullopt;
  std::string qualifier = names.qualifier.substr(names.qualifier.rfind('.') + 1);
  if (!qualifier.empty() && qualifier != "main") {
    qpy::raise_runtime("QUORIX [" + model + "]: " + target +
                       " is not a table of the SQLite file itself (schema 'main'), and without "
                       "the dbt adapter plugin for 'sqlite' the engine writes no other; nothing "
                       "was written");
  }
  std::string url = core::map_to_url(qpy::PyConfigView(target_config));
  SqliteFile file;
  file.path = url.substr(std::string_view("sqlite://").size());
  if (file.path.empty()) {
    qpy::raise_runtime("QUORIX [" + model + "]: the SQLite output of " + target +
                       " names no database file; nothing was written");
  }
  auto in_main = [](const std::string& name) { return "main." + core::quote_identifier(name); };
  file.table = in_main(names.table_name);
  file.tmp = in_main(names.tmp_name);
  file.bak = in_main(names.bak_name);
  file.table_name = names.table_name;
  file.bak_name = names.bak_name;
  return file;
}

// Runs `body(connection)` in one transaction on the file, committed when it
// returns; a failure rolls it back (the connection closes uncommitted).
// Renames leave the file's views alone (legacy_alter_table): a view that
// reads the table reads the new one.
void in_sqlite_transaction(const SqliteFile& file, const std::function<void(nb::handle)>& body) {
  nb::object connect = qpy::modules::sqlite3.attr("connect");
  nb::object connection =
      connect(qpy::py_text(file.path), "timeout"_a = qpy::held_file_wait_seconds(),
              "isolation_level"_a = nb::none());
  struct Closed {
    nb::handle connection;
    ~Closed() {
      nb::error_scope kept;
      try {
        connection.attr("close")();
      } catch (nb::python_error&) {
      }
    }
  } closed{connection};
  connection.attr("execute")("PRAGMA legacy_alter_table = ON");
  connection.attr("execute")("BEGIN IMMEDIATE");
  body(connection);
  connection.attr("execute")("COMMIT");
}

// "table", "view" or empty: what the file holds under `name` (names match
// regardless of case, as SQLite matches them).
std::string sqlite_kind(nb::handle connection, const std::string& name) {
  nb::object rows = connection
                        .attr("execute")(
                            "SELECT type FROM main.sqlite_master WHERE type IN ('table', 'view') "
                            "AND name = ? COLLATE NOCASE",
                            nb::make_tuple(qpy::py_text(name)))
                        .attr("fetchall")();
  if (nb::len(rows) == 0) return "";
  nb::object kind = rows[0][0];
  return qpy::text_form(kind);
}

// Drops the temporary table an earlier load left, and settles the backup of
// an earlier swap as settle_backup does (put back where the table is
// missing, else dropped).
void sqlite_pre_clean(const SqliteFile& file) {
  if (!std::filesystem::exists(file.path)) return;
  in_sqlite_transaction(file, [&](nb::handle connection) {
    connection.attr("execute")("DROP TABLE IF EXISTS " + file.tmp);
    if (sqlite_kind(connection, file.bak_name) != "table") return;
    if (sqlite_kind(connection, file.table_name).empty()) {
      connection.attr("execute")("ALTER TABLE " + file.bak + " RENAME TO " +
                                 core::quote_identifier(file.table_name));
      kLog.warning("QUORIX: restored " + file.table + " from its backup " + file.bak);
    } else {
      connection.attr("execute")("DROP TABLE " + file.bak);
    }
  });
}

// The result's rows into the temporary table through Python's sqlite3 (the
// Sling engine's SQLite loads change values: core::sqlite_load), counted,
// and swapped into the table's place as dbt's table materialisation does:
// a view or table of that name dropped, the temporary table renamed. One
// transaction holds it all: the temporary table is never committed, and a
// failure leaves the file as it was. A column that cannot arrive whole is
// refused before the file is opened.
void sqlite_load_and_swap(nb::handle parquet_path, const std::string& model,
                          const std::string& target, const SqliteFile& file) {
  std::string path = qpy::path_text(parquet_path);
  core::SqliteLoad load = core::sqlite_load(file.tmp, result_columns(parquet_path), path);
  if (!load.check.empty()) {
    nb::object found = qpy::with_private_duckdb(
        [&](nb::handle con) { return con.attr("execute")(load.check).attr("fetchone")(); });
    for (size_t i = 0; i < load.checked.size(); ++i) {
      nb::object count = found[i];
      if (nb::cast<std::int64_t>(count) > 0) {
        qpy::raise_runtime("QUORIX [" + model +
                           "]: " + core::sqlite_value_refusal(load.checked[i], target));
      }
    }
  }
  std::int64_t expected = qpy::parquet_path_rows(path);
  std::string what = "QUORIX [" + model + "]: the load into " + target;
  qpy::refuse_when_interrupted(what);
  in_sqlite_transaction(file, [&](nb::handle sqlite) {
    sqlite.attr("execute")("DROP TABLE IF EXISTS " + file.tmp);
    sqlite.attr("execute")(load.create);
    nb::object insert = qpy::py_text(load.insert);
    qpy::with_private_duckdb([&](nb::handle con) {
      // A timestamp with a time zone arrives as its UTC text.
      con.attr("execute")("SET TimeZone = 'UTC'");
      nb::object rows = con.attr("execute")(load.select);
      while (true) {
        qpy::refuse_when_interrupted(what);
        nb::object batch = rows.attr("fetchmany")(10000);
        if (nb::len(batch) == 0) break;
        sqlite.attr("executemany")(insert, batch);
      }
      return nb::none();
    });
    nb::object counted = sqlite.attr("execute")(core::row_count_statement(file.tmp));
    nb::object row = counted.attr("fetchone")();
    nb::object arrived = row[0];
    if (auto mismatch = count_mismatch(expected, nb::none(), nb::cast<std::int64_t>(arrived))) {
      qpy::raise_runtime("QUORIX [" + model + "]: rows lost or repeated on the way to " + target +
                         ": " + *mismatch + "; " + target + " keeps its previous rows");
    }
    std::string kind = sqlite_kind(sqlite, file.table_name);
    if (kind == "view") sqlite.attr("execute")("DROP VIEW " + file.table);
    if (kind == "table") sqlite.attr("execute")("DROP TABLE " + file.table);
    sqlite.attr("execute")("ALTER TABLE " + file.tmp + " RENAME TO " +
                           core::quote_identifier(file.table_name));
  });
  kLog.info("QUORIX [" + model + "]: " + std::to_string(expected) + " rows swapped into " + target +
            " in the SQLite file " + file.path);
}

// The refusal of a load that needs the target's dbt adapter where its plugin
// is not installed: before anything is written.
[[noreturn]] void refuse_without_adapter(const std::string& model, const std::string& adapter_type,
                                         const std::string& what) {
  qpy::raise_runtime("QUORIX [" + model + "]: the dbt adapter plugin for '" + adapter_type +
                     "' outputs is not installed, and " + what + " needs it; nothing was written");
}

// The load of a full result into the temporary table of `names`, its check
// and the swap into the target.
void load_and_swap(nb::handle parquet_path, nb::handle target_config, nb::handle target_type,
                   nb::handle client, const std::string& model, const std::string& target,
                   const core::FullLoadNames& names, StateWatch* watch) {
  nb::module_ docs = docs_module();
  std::string adapter_type = qpy::text_form(target_type);
  std::optional<core::SqlFlavour> flavour = core::sql_flavour(adapter_type);
  std::vector<core::ResultColumn> columns = result_columns(parquet_path);

  std::int64_t expected = qpy::parquet_path_rows(qpy::path_text(parquet_path));
  bool empty = expected == 0;
  nb::object reported = nb::none();
  if (!empty) {
    try {
      reported = load_result_into_tmp(client, parquet_path, target_config, names, columns, flavour);
    } catch (...) {
      // What the engine created before it failed goes with it.
      attempt([&] {
        nb::object adapter = docs.attr("output_adapter")(target_config);
        drop_scratch(adapter, adapter_type, core::scratch_tables(names));
      });
      throw;
    }
  }
  nb::object adapter = docs.attr("output_adapter")(target_config);
  if (empty) {
    kLog.info("QUORIX [" + model + "]: empty result, creating " + names.tmp_fqn +
              " from the result's columns");
    if (core::decodes_results(flavour)) {
      nb::object scope = adapter.attr("connection_named")("quorix_create_" + names.tmp_name);
      qpy::with_scope(scope, [&](nb::handle) {
        create_schema(adapter, names.qualifier, *flavour);
        drop_table(adapter, adapter_type, names.tmp_fqn);
        execute(adapter, core::create_typed_table_statement(
                             qpy::render_table(adapter, names.tmp_fqn), columns, *flavour));
        commit(adapter);
      });
    } else {
      create_from_parquet(adapter, adapter_type, names.tmp_fqn, parquet_columns(parquet_path));
    }
  } else {
    settle_tmp(adapter, adapter_type, model, target, names, parquet_path, columns, flavour,
               expected, reported);
  }
  qpy::refuse_when_interrupted("QUORIX [" + model + "]: the swap into " + target);
  if (watch) watch->expected.reset();  // the table is replaced whole
  auto failure = swap_into_place(adapter, adapter_type, target, names.tmp_fqn, names.bak_fqn,
                                 names.bak_name, names.table_name, watch);
  if (failure) {
    qpy::raise_runtime("QUORIX [" + model + "]: adapter swap failed for " + target + ": " +
                       *failure + "; the new rows stay in " + names.tmp_fqn);
  }
}

void load_with_adapter_swap(nb::handle parquet_path, nb::handle target_config,
                            nb::handle target_type, nb::handle target_table, nb::handle client,
                            nb::handle model_name, StateWatch* watch = nullptr) {
  nb::module_ docs = docs_module();
  nb::object ensure = docs.attr("_ensure_adapter_registered");
  std::string adapter_type = qpy::text_form(target_type);
  std::string target = qpy::text_form(target_table);
  std::string model = qpy::text_form(model_name);
  core::FullLoadNames names = core::full_load_names(target, adapter_type);
  result_columns(parquet_path);  // an unreadable result fails before anything is touched

  if (!adapter_usable(ensure, target_type, target_config)) {
    std::optional<SqliteFile> file = sqlite_file(target_config, adapter_type, names, model, target);
    if (!file) refuse_without_adapter(model, adapter_type, "the swap into " + target);
    sqlite_pre_clean(*file);
    sqlite_load_and_swap(parquet_path, model, target, *file);
    return;
  }
  nb::object cleaner = docs.attr("output_adapter")(target_config);
  pre_clean(cleaner, adapter_type, target, names, "quorix_pre_" + names.table_name);
  qpy::cleaned_up_when_interrupted(
      [&] {
        load_and_swap(parquet_path, target_config, target_type, client, model, target, names,
                      watch);
      },
      [&] { drop_scratch(cleaner, adapter_type, core::scratch_tables(names)); });
}

// The columns of `table` as the warehouse holds them, each with its name
// quoted by the adapter, so that mixed case, blanks and reserved words
// survive; a keyed load names them alike in the table and the new rows.
std::vector<core::KeyedColumn> table_columns(nb::handle adapter, std::string_view table) {
  nb::object empty = qpy::fetch_table(
      adapter, "SELECT * FROM " + qpy::render_table(adapter, table) + " WHERE 1=0");
  std::vector<core::KeyedColumn> columns;
  nb::object column_names = empty.attr("column_names");
  for (nb::handle name : nb::iter(column_names)) {
    std::string quoted = qpy::text_form(adapter.attr("quote")(name));
    columns.push_back({qpy::text_form(name), quoted, quoted});
  }
  return columns;
}

std::vector<std::string> quoted_columns(nb::handle adapter, std::string_view table) {
  std::vector<std::string> quoted;
  for (auto& column : table_columns(adapter, table)) quoted.push_back(std::move(column.in_table));
  return quoted;
}

// The column changes an incremental load makes to its target table before
// its new rows enter (align_target_columns).
struct ColumnChanges {
  std::string target;
  std::string model;
  std::string adapter_type;
  std::vector<core::WidenedColumn> widened;
  core::SchemaSteps steps;
  bool empty() const {
    return widened.empty() && steps.add.empty() && steps.drop.empty() && steps.retype.empty();
  }
};

// Makes the column changes on the adapter's connection of this thread, in
// its open transaction.
void apply_column_changes(nb::handle adapter, const ColumnChanges& changes) {
  std::string table = qpy::render_table(adapter, changes.target);
  qpy::widen_columns(adapter, table, changes.widened, changes.model);
  qpy::change_columns(adapter, changes.adapter_type, table, changes.steps, changes.model,
                      changes.target);
}

// An incremental load without a key: the Sling engine merges only by a key,
// so the rows go to the temporary table and are appended from there. A
// missing target simply becomes the temporary table.
//
// Where the warehouse decodes, an incremental merge by key takes this road
// too: the new rows enter the target by `keys` as its dbt adapter writes the
// model's strategy (`keyed`: delete+insert or merge, with the predicates and
// column lists of the model's config; core::keyed_load_statements), in one
// transaction. The column changes the new rows need (`changes`,
// align_target_columns) are made in that transaction too.
void append_through_adapter(nb::handle parquet_path, nb::handle target_config,
                            nb::handle target_type, nb::handle target_table, nb::handle client,
                            nb::handle model_name, StateWatch* watch, const ColumnChanges& changes,
                            const std::vector<std::string>& keys = {},
                            const core::KeyedConfigs& keyed = {}) {
  nb::module_ docs = docs_module();
  std::string adapter_type = qpy::text_form(target_type);
  std::string target = qpy::text_form(target_table);
  std::string model = qpy::text_form(model_name);
  core::FullLoadNames names = core::full_load_names(target, adapter_type);

  nb::object ensure_registered = docs.attr("_ensure_adapter_registered");
  if (!adapter_usable(ensure_registered, target_type, target_config)) {
    refuse_without_adapter(model, adapter_type,
                           "an incremental load into " + target +
                               (adapter_type == "sqlite"
                                    ? " (a full build, --full-refresh, writes the file without it)"
                                    : ""));
  }
  nb::object adapter = docs.attr("output_adapter")(target_config);
  pre_clean(adapter, adapter_type, target, names, "quorix_pre_" + names.table_name);
  std::optional<core::SqlFlavour> flavour = core::sql_flavour(adapter_type);
  std::vector<core::ResultColumn> columns = result_columns(parquet_path);
  std::int64_t expected = qpy::parquet_path_rows(qpy::path_text(parquet_path));
  // The new rows wait in the temporary table until they are in the target;
  // a load that fails leaves neither them nor the table behind.
  struct TmpDropped {
    nb::handle adapter;
    const std::string& adapter_type;
    const core::FullLoadNames& names;
    bool armed = true;
    ~TmpDropped() {
      if (!armed) return;
      // The failure in flight is kept: this clean-up raises nothing.
      nb::error_scope kept;
      try {
        drop_scratch(adapter, adapter_type, core::scratch_tables(names));
      } catch (nb::python_error&) {
      } catch (std::exception&) {
      }
    }
  } dropped{adapter, adapter_type, names};
  nb::object reported =
      load_result_into_tmp(client, parquet_path, target_config, names, columns, flavour);
  settle_tmp(adapter, adapter_type, model, target, names, parquet_path, columns, flavour, expected,
             reported);
  qpy::refuse_when_interrupted("QUORIX [" + model + "]: the append to " + target);

  try {
    nb::object scope = adapter.attr("connection_named")("quorix_append_" + names.table_name);
    qpy::with_scope(scope, [&](nb::handle) {
      qpy::open_thread_connection(adapter);
      if (table_exists(adapter, target)) {
        hold_and_check(adapter, adapter_type, target, watch);
        apply_column_changes(adapter, changes);
        std::string rendered_target = qpy::render_table(adapter, target);
        std::string rendered_tmp = qpy::render_table(adapter, names.tmp_fqn);
        if (keys.empty()) {
          execute(adapter, core::append_statement(rendered_target, rendered_tmp,
                                                  quoted_columns(adapter, names.tmp_fqn)));
        } else {
          core::NameCase name_case = core::dialect_of(adapter_type).names;
          std::vector<core::KeyedColumn> columns = table_columns(adapter, names.tmp_fqn);
          core::KeyColumns named = core::key_columns(keys, columns, name_case, "its new rows");
          core::KeyedStatements statements =
              named.refusal.empty() ? core::keyed_load_statements(
                                          core::incremental_form(adapter_type), rendered_target,
                                          rendered_tmp, columns, named.keys, keyed, name_case)
                                    : core::KeyedStatements{{}, named.refusal};
          if (!statements.refusal.empty()) {
            qpy::raise_runtime("QUORIX [" + model + "]: " + statements.refusal);
          }
          for (const auto& sql : statements.sql) execute(adapter, sql);
        }
        read_written(adapter, adapter_type, target, watch);
        commit(adapter);
        drop_table(adapter, adapter_type, names.tmp_fqn);
      } else {
        rename(adapter, adapter_type, names.tmp_fqn, names.table_name);
        read_written(adapter, adapter_type, target, watch);
      }
      commit(adapter);
      settle_written(adapter, adapter_type, target, watch);
    });
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string head = "QUORIX [" + model + "]: append to " + target + " failed: ";
    kLog.debug(head + qpy::error_text(error));
    // The server's own words on the line, not the adapter's heading.
    qpy::raise_from(error, PyExc_RuntimeError, head + qpy::driver_error(error).first_line);
  }
  dropped.armed = false;
}

// Runs a statement's body on a DuckDB connection that reads a written object:
// a private one for a local object, one with S3 access for an object there.
using ObjectReader = std::function<nb::object(const std::function<nb::object(nb::handle)>&)>;

// What differs between the values of the result and of an object written
// from it, as DuckDB reads the object back (core::object_measures), or
// nothing.
std::optional<std::string> object_values_mismatch(nb::handle parquet_path, const std::string& files,
                                                  const std::vector<core::ResultColumn>& columns,
                                                  core::ObjectFormat format,
                                                  const ObjectReader& read) {
  core::ObjectMeasures measures =
      core::object_measures(qpy::path_text(parquet_path), files, columns, format);
  auto fetch = [](const ObjectReader& reader, const std::string& query) {
    return reader([&](nb::handle con) { return con.attr("sql")(query).attr("fetchone")(); });
  };
  nb::object want = fetch(qpy::with_private_duckdb, measures.result_query);
  nb::object got = fetch(read, measures.object_query);
  for (size_t i = 0; i < measures.labels.size(); ++i) {
    std::int64_t a = as_count(want[i]), b = as_count(got[i]);
    if (a == b) continue;
    const auto& [column, label] = measures.labels[i];
    return (column.empty() ? label : "column '" + column + "': " + label) + " " +
           std::to_string(a) + " in the result, " + std::to_string(b) + " arrived";
  }
  return std::nullopt;
}

// What differs between the result and a Parquet object written from it
// (`files`: what read_parquet takes for its part files), column by column:
// the family of each column's type, then its values (object_values_mismatch),
// or nothing.
std::optional<std::string> object_mismatch(nb::handle parquet_path, const std::string& files,
                                           const std::vector<core::ResultColumn>& columns,
                                           const ObjectReader& read) {
  std::vector<std::pair<std::string, std::string>> arrived_types;
  read([&](nb::handle con) {
    nb::object described =
        con.attr("sql")("DESCRIBE SELECT * FROM " + core::read_parquet_sql(files))
            .attr("fetchall")();
    for (nb::handle row : described) {
      arrived_types.emplace_back(qpy::text_form(nb::str(row[0])), qpy::text_form(nb::str(row[1])));
    }
    return nb::none();
  });
  if (arrived_types.size() != columns.size()) {
    return "the result has " + std::to_string(columns.size()) + " columns, " +
           std::to_string(arrived_types.size()) + " arrived";
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    auto expected = core::duckdb_family(columns[i].type);
    auto arrived = core::duckdb_family(arrived_types[i].second);
    if (arrived_types[i].first != columns[i].name || expected != arrived) {
      return "column '" + columns[i].name + "' of type " + columns[i].type + " arrived as '" +
             arrived_types[i].first + "' of type " + arrived_types[i].second;
    }
  }
  return object_values_mismatch(parquet_path, files, columns, core::ObjectFormat::Parquet, read);
}

// A DuckDB connection that reads objects in the S3 bucket of `target_config`
// with the credentials the engine got (`env`), or None (logged) where it
// cannot be had: no keys in the output, or no httpfs extension installed. The
// caller closes it. The secret never reaches a message.
nb::object s3_reader(nb::handle env, const std::string& model) {
  qpy::S3Reader reader = qpy::s3_reader(env);
  if (reader.connection.is_none()) {
    kLog.info("QUORIX [" + model + "]: the object is not read back (" + reader.refusal + ")");
  }
  return reader.connection;
}

// A write replaces only the engine's own earlier object: a local object's
// path where anything else stands, keys in S3 that the Sling engine would
// remove with a CSV or JSON object's (every key that begins with the
// object's), or a plain object at a Parquet object's path or a key under
// it that is no part file, fail the model and are left as they are. A
// listing the store refuses leaves the question to the engine's own write.
void refuse_foreign_object(nb::handle target_config, const std::string& object,
                           const std::string& model, bool local, bool parquet) {
  std::string standing;
  if (local) {
    standing = core::foreign_object(object, parquet);
  } else {
    std::vector<std::string> keys;
    bool listed = attempt([&] { keys = qpy::keys_beginning(target_config, object); });
    if (!listed) kLog.info("QUORIX [" + model + "]: the keys beside " + object + " are not listed");
    standing = core::foreign_key(object, keys, parquet);
  }
  if (!standing.empty()) {
    qpy::raise_runtime("QUORIX [" + model + "]: " + core::foreign_object_refusal(object, standing));
  }
}

// The object is named by the model's relation name (`relation_name`, the
// model's name when None); log lines and refusals name the model.
void load_to_bucket(nb::handle parquet_path, nb::handle target_config, nb::handle target_type,
                    nb::handle model_name, nb::handle model_config, nb::handle client,
                    nb::handle relation_name, core::ColumnsOf of) {
  nb::module_ translator = quorix::py::modules::endpoint_translator.get();

  nb::object fmt = qpy::bucket_format(model_config, target_config);
  nb::handle object_name = qpy::is_set(relation_name) ? relation_name : model_name;
  // Refused where the node starts already; a caller that did not check
  // never reaches the engine with such a name.
  if (auto refusal = core::object_name_refusal(qpy::text_form(object_name), "model")) {
    qpy::raise_runtime("QUORIX [" + qpy::text_form(model_name) + "]: " + *refusal);
  }
  nb::object object_path =
      translator.attr("build_bucket_object_path")(target_config, object_name, fmt);
  // Refused rather than lose the rows.
  qpy::refuse_delta_write(qpy::text_form(model_name), object_path);
  std::string model = qpy::text_form(model_name);
  // Nothing decodes an object: what the Sling engine would change is refused,
  // or travels in a form that the object's format holds as the value's own.
  std::vector<core::ResultColumn> columns = result_columns(parquet_path);
  std::optional<core::ObjectFormat> format = core::object_format(qpy::text_form(fmt));
  std::vector<core::RefusedColumn> checks = core::refused_column_checks(columns, std::nullopt);
  if (format) {
    auto object_checks = core::object_column_checks(columns, *format);
    checks.insert(checks.end(), object_checks.begin(), object_checks.end());
  }
  refuse_checked_values(parquet_path, model, checks, of);
  refuse_object_names(parquet_path, model, qpy::text_form(fmt), of);
  std::string object = qpy::text_form(object_path);
  kLog.info("QUORIX [" + model + "]: bucket target \u2192 " +
            qpy::bucket_object_url(target_config, object) + " (format=" + qpy::text_form(fmt) +
            ")");
  std::int64_t expected = qpy::parquet_path_rows(qpy::path_text(parquet_path));
  if (expected == 0) {
    qpy::raise_runtime("QUORIX [" + model + "]: the result has no rows, which the Sling engine " +
                       "cannot write; " + object + " keeps its previous content");
  }
  // A local object is written beside the previous one and switched into its
  // place when complete: a failed write leaves the previous object whole.
  bool local = core::is_local_bucket(qpy::text_form(target_type));
  refuse_foreign_object(target_config, object, model, local, format == core::ObjectFormat::Parquet);
  std::string written = local ? core::beside_path(object, "__quorix_tmp") : object;
  nb::object env = translator.attr("get_bucket_env_vars")(target_config);
  std::string travel;
  try {
    for (int write = 1;; ++write) {
      if (format) travel = write_object_travel_file(parquet_path, columns, *format).value_or("");
      nb::object source = travel.empty() ? nb::borrow(parquet_path) : qpy::py_text(travel);
      // Floats (and a JSON object's instants) travel as their exact text,
      // which the engine reads as values of their type.
      nb::object reported = load_parquet(
          client, source, target_config, qpy::py_text(written), nb::str("full-refresh"), nb::none(),
          nb::none(), travel.empty() ? nb::none() : type_declarations(columns, format), columns,
          env);
      if (!travel.empty()) core::remove_quietly(travel);
      // The object is read back where DuckDB reaches it (a local directory, or
      // S3 with the httpfs extension): a Parquet object counted where it
      // landed, then compared with the result column by column before it is
      // switched into place.
      ObjectReader read = qpy::with_private_duckdb;
      nb::object remote = nb::none();
      std::string location = written;
      if (!local && !reported.is_none() && format && qpy::text_form(target_type) == "s3") {
        remote = s3_reader(env, model);
        nb::object bucket = qpy::get_given(target_config, "bucket").value_or(nb::none());
        location = "s3://" + qpy::text_form(nb::str(bucket)) + "/" + object;
        read = [&remote](const std::function<nb::object(nb::handle)>& body) {
          return body(remote);
        };
      }
      bool readable = format && (local || !remote.is_none());
      bool parquet = format == core::ObjectFormat::Parquet;
      std::string files = !parquet ? core::quote_literal(location)
                          : local  ? core::parquet_files_literal(location)
                                   : core::quote_literal(location + "/**/*.parquet");
      std::int64_t counted = -1;  // the rows of a Parquet object, when counted
      auto arrived = [&]() -> std::optional<std::int64_t> {
        if (counted < 0) return std::nullopt;
        return counted;
      };
      std::optional<std::string> mismatch;
      auto compare = [&] {
        if (readable && !reported.is_none() && parquet) {
          nb::object rows = read([&](nb::handle con) {
            nb::object row =
                con.attr("sql")("SELECT count(*) FROM " + core::read_parquet_sql(files))
                    .attr("fetchone")();
            return nb::borrow(row[0]);
          });
          counted = nb::cast<std::int64_t>(rows);
        }
        if (count_mismatch(expected, reported, arrived())) return;
        if (counted >= 0) {
          mismatch = object_mismatch(parquet_path, files, columns, read);
        } else if (readable && !parquet) {
          mismatch = object_values_mismatch(parquet_path, files, columns, *format, read);
        }
      };
      try {
        compare();
      } catch (nb::python_error& error) {
        // An object in S3 that cannot be read here is left as the engine
        // wrote it, unverified (and said so); a local one fails the model.
        bool unread = !remote.is_none() && qpy::is_ordinary(error);
        if (!remote.is_none()) remote.attr("close")();
        if (!unread) throw;
        remote = nb::none();
        counted = -1;
        mismatch.reset();
        std::string text = qpy::error_text(error);
        kLog.warning("QUORIX [" + model + "]: " + object +
                     " could not be read back to compare it with the result: " +
                     text.substr(0, text.find('\n')));
      } catch (...) {
        if (!remote.is_none()) remote.attr("close")();
        throw;
      }
      if (!remote.is_none()) remote.attr("close")();
      if (auto counts = count_mismatch(expected, reported, arrived())) {
        qpy::raise_runtime("QUORIX [" + model + "]: rows lost or repeated on the way to " + object +
                           ": " + *counts);
      }
      if (mismatch && write == 1) {
        // The Sling engine types the columns of what it reads from a DuckDB
        // answer that can be lost under load (every column then text): what
        // came back other than the result is written once more, then judged.
        kLog.warning("QUORIX [" + model + "]: " + object +
                     " did not arrive as the result holds it (" + *mismatch +
                     "); writing it once more");
        if (local) core::remove_quietly(written);
        continue;
      }
      if (mismatch) {
        qpy::raise_runtime(
            "QUORIX [" + model + "]: " + object +
            " did not arrive as the result holds it: " + *mismatch + "; " + object +
            (local ? " keeps its previous content" : " is wrong: write it again or remove it"));
      }
      break;
    }
    if (local) {
      qpy::refuse_when_interrupted("QUORIX [" + model + "]: the switch of " + object);
      std::error_code failed =
          core::switch_into_place(written, object, core::beside_path(object, "__quorix_bak"));
      if (failed) {
        qpy::raise_runtime("QUORIX [" + model + "]: could not put the new " + object +
                           " in place: " + failed.message());
      }
    }
  } catch (...) {
    if (!travel.empty()) core::remove_quietly(travel);
    if (local) core::remove_quietly(written);
    throw;
  }
}

// ---------------------------------------------------------------- schema changes

// The new rows' columns: those of the result file, with their own DuckDB
// types (result_columns).
std::vector<core::TableColumn> new_row_columns(nb::handle parquet_path) {
  std::vector<core::TableColumn> columns;
  for (auto& result : result_columns(parquet_path)) {
    core::TableColumn column{std::move(result.name), std::move(result.type)};
    column.family = core::duckdb_family(column.type);
    columns.push_back(std::move(column));
  }
  return columns;
}

// Writes the result file again as `select_list` reads it from the file, its
// columns' own types kept (core::result_copy_statement).
void write_result_again(nb::handle parquet_path, const std::string& select_list,
                        const std::string& what) {
  std::string path = qpy::path_text(parquet_path);
  std::string written = core::beside_path(path, "__quorix_columns");
  std::string query = "SELECT " + select_list + " FROM " +
                      core::result_relation(path, result_columns(parquet_path));
  try {
    qpy::with_private_duckdb([&](nb::handle con) {
      nb::object relation = con.attr("sql")(query);
      nb::object names = relation.attr("columns");
      nb::object types = relation.attr("dtypes");
      std::vector<core::ResultColumn> columns;
      for (size_t i = 0; i < nb::len(names); ++i) {
        nb::object name = names[i];
        nb::object type = types[i];
        columns.push_back({qpy::text_form(name), qpy::text_form(nb::str(type))});
      }
      return con.attr("execute")(core::result_copy_statement(query, written, columns));
    });
  } catch (...) {
    core::remove_quietly(written);
    throw;
  }
  std::error_code failed;
  std::filesystem::rename(written, path, failed);
  if (failed) {
    core::remove_quietly(written);
    qpy::raise_runtime("could not write the result " + what + ": " + failed.message());
  }
}

// Writes the result file again without the columns `leave_out`.
void leave_out_columns(nb::handle parquet_path, const std::vector<core::TableColumn>& columns,
                       const std::vector<std::string>& leave_out) {
  std::string kept;
  for (const auto& column : columns) {
    if (std::find(leave_out.begin(), leave_out.end(), column.name) != leave_out.end()) continue;
    kept += (kept.empty() ? "" : ", ") + core::quote_identifier(column.name);
  }
  write_result_again(parquet_path, kept, "without its new columns");
}

// The names the model's SQL (`model_sql`, PostgreSQL's; None for a model
// without SQL) gives the result's `count` columns, as PostgreSQL names
// them, by the optimizer's reading of its select list; none where unknown.
std::vector<std::optional<std::string>> output_names(nb::handle model_sql, std::size_t count) {
  nb::object read = quorix::py::modules::optimizer.attr("postgres_output_names")(model_sql);
  if (read.is_none()) return core::place_output_names({{std::nullopt, true}}, count);
  std::vector<core::OutputName> items;
  for (nb::handle item : nb::iter(read)) {
    nb::object name = item[0];
    nb::object star = item[1];
    items.push_back(
        {name.is_none() ? std::nullopt : std::optional(qpy::text_form(name)), qpy::is_set(star)});
  }
  return core::place_output_names(items, count);
}

// The result's columns under the names the target's table gives them
// (core::target_column_names): where the target folds unquoted names, an
// existing table's own name of each column (one an earlier build folded),
// and for a column the table lacks, or a table built anew (`replaces`), the
// name the target gives it running the model's SQL (`model_sql`, read by
// output_names; None keeps the names). The result file is written again
// under those names when one differs; two columns that would take one name
// fail the model.
void name_columns_as_target(nb::handle parquet_path, nb::handle target_config,
                            const std::string& adapter_type, const std::string& target,
                            nb::handle model_sql, bool replaces, const std::string& model) {
  core::NameCase name_case = core::dialect_of(adapter_type).names;
  if (name_case == core::NameCase::Insensitive) return;
  std::vector<std::string> existing;
  nb::module_ docs = docs_module();
  nb::object ensure = docs.attr("_ensure_adapter_registered");
  nb::str type = qpy::py_text(adapter_type);
  if (!replaces && adapter_usable(ensure, type, target_config)) {
    nb::object adapter = docs.attr("output_adapter")(target_config);
    nb::object scope =
        adapter.attr("connection_named")("quorix_names_" + target.substr(target.rfind('.') + 1));
    qpy::with_scope(scope, [&](nb::handle) {
      for (auto& column : qpy::warehouse_table_columns(adapter, target)) {
        existing.push_back(std::move(column.name));
      }
    });
  }
  std::vector<std::string> columns = column_names(parquet_path);
  std::vector<std::string> names = core::target_column_names(
      columns, existing, output_names(model_sql, columns.size()), name_case);
  if (names == columns) return;
  if (auto refusal = core::shared_target_name(columns, names)) {
    qpy::raise_runtime("QUORIX [" + model + "]: " + *refusal);
  }
  // DuckDB, which writes the file again, would rename one of two such names.
  if (auto refusal = core::case_twin_refusal(model, names)) qpy::raise_runtime(*refusal);
  std::string select_list;
  for (size_t i = 0; i < columns.size(); ++i) {
    select_list += (i ? ", " : "") + core::quote_identifier(columns[i]) + " AS " +
                   core::quote_identifier(names[i]);
  }
  write_result_again(parquet_path, select_list, "under the target's column names");
}

// An incremental load's new rows meet the target table as dbt's
// incremental materialisation has them meet it: first its string columns
// shorter than the rows' text are widened (qpy::widened_columns), then,
// where their columns differ from the table's, the model's on_schema_change
// applies as it did to the model's result in the cache: the table gets the
// new columns, loses those
// the rows lack or changes a column's type, or the new columns are left out
// of the rows, or the run fails before anything changes. A missing target
// takes the rows as they are.
//
// With `deferred`, the changes to the table are planned there instead of
// made: the caller makes them in the transaction that writes the rows, so
// that a load that fails leaves the table's columns as they were, as dbt's
// one transaction does.
void align_target_columns(nb::handle parquet_path, nb::handle target_config, nb::handle target_type,
                          nb::handle target_table, nb::handle model_name, nb::handle model_config,
                          StateWatch* watch, ColumnChanges* deferred = nullptr) {
  std::string model = qpy::text_form(model_name);
  core::OnSchemaChange setting = qpy::on_schema_change_setting(model_config, model);
  nb::module_ docs = docs_module();
  nb::object ensure = docs.attr("_ensure_adapter_registered");
  if (!adapter_usable(ensure, target_type, target_config)) return;
  nb::object adapter = docs.attr("output_adapter")(target_config);
  std::string target = qpy::text_form(target_table);
  std::vector<core::TableColumn> columns = new_row_columns(parquet_path);
  nb::object scope =
      adapter.attr("connection_named")("quorix_schema_" + target.substr(target.rfind('.') + 1));
  std::string adapter_type = qpy::text_form(target_type);
  ColumnChanges changes{target, model, adapter_type, {}, {}};
  core::SchemaSteps& steps = changes.steps;
  // A DuckDB table takes each column's own type, as dbt-duckdb adds it.
  auto type_in_target = [&](const std::string& duckdb_type) {
    return core::sql_flavour(adapter_type) == core::SqlFlavour::Duckdb
               ? core::target_column_type(duckdb_type, core::SqlFlavour::Duckdb)
               : core::target_column_type(duckdb_type);
  };
  qpy::with_scope(scope, [&](nb::handle) {
    std::vector<core::TableColumn> existing = qpy::warehouse_table_columns(adapter, target);
    if (existing.empty()) return;
    changes.widened =
        qpy::widened_columns(adapter_type, model_config, columns, existing, model, target);
    steps =
        core::plan_schema_change(setting, core::compare_columns(columns, existing), model, target);
    // The new rows' DuckDB types as the target spells them.
    for (auto& column : steps.add) column.type = type_in_target(column.type);
    for (auto& column : steps.retype) column.type = type_in_target(column.type);
    if (!steps.failure.empty() || changes.empty() || deferred) return;
    qpy::refuse_when_interrupted("QUORIX [" + model + "]: the column changes of " + target);
    hold_and_check(adapter, adapter_type, target, watch);
    apply_column_changes(adapter, changes);
    read_written(adapter, adapter_type, target, watch);
    commit(adapter);
    settle_written(adapter, adapter_type, target, watch);
  });
  if (!steps.failure.empty()) qpy::raise_runtime("QUORIX [" + model + "]: " + steps.failure);
  if (!steps.leave_out.empty()) leave_out_columns(parquet_path, columns, steps.leave_out);
  if (deferred) *deferred = std::move(changes);
}

void remove_result_file(nb::handle parquet_path) {
  core::remove_quietly(qpy::fs_path(parquet_path));
}

// The columns the unique key names among the result's, as the target reads
// them (core::config_columns), for the Sling engine's own merge; a key that
// names none fails the model before the target changes.
nb::object engine_merge_keys(nb::handle parquet_path, nb::handle primary_key,
                             const std::string& adapter_type, const std::string& model) {
  core::NamedColumns named = core::config_columns(
      "unique_key", qpy::unique_key_columns(primary_key), column_names(parquet_path),
      core::dialect_of(adapter_type).names, "its new rows");
  if (!named.refusal.empty()) qpy::raise_runtime("QUORIX [" + model + "]: " + named.refusal);
  nb::list keys;
  for (const auto& name : named.names) keys.append(qpy::py_text(name));
  return keys;
}

// Before a run that loads nothing into the table (an incremental run of no
// new rows): what an earlier load of it left (stopped, killed) goes all the
// same, as before a load. Failures are ignored.
void clean_before_nothing(nb::handle target_config, nb::handle target_type,
                          nb::handle target_table) {
  attempt([&] {
    nb::module_ docs = docs_module();
    nb::object ensure = docs.attr("_ensure_adapter_registered");
    if (!adapter_usable(ensure, target_type, target_config)) return;
    nb::object adapter = docs.attr("output_adapter")(target_config);
    std::string type = qpy::text_form(target_type), target = qpy::text_form(target_table);
    core::FullLoadNames names = core::full_load_names(target, type);
    pre_clean(adapter, type, target, names, "quorix_pre_" + names.table_name);
  });
}

void deliver(nb::handle parquet_path, nb::handle target_config, nb::handle target_table,
             nb::handle client, nb::handle model_name, nb::handle model_config,
             nb::handle sling_mode, nb::handle primary_key, nb::handle update_key,
             nb::handle relation_name, nb::handle model_sql, core::ColumnsOf of,
             StateWatch* watch) {
  nb::module_ translator = quorix::py::modules::endpoint_translator.get();
  nb::str adapter_type = qpy::py_text(qpy::config_type(target_config));
  std::string model = qpy::text_form(model_name);

  core::TargetLoad load = core::TargetLoad::object;
  std::string mode = PyUnicode_Check(sling_mode.ptr()) ? qpy::text_form(sling_mode) : "";
  const bool bucket = qpy::is_set(translator.attr("is_bucket_type")(adapter_type));
  if (!bucket) {
    load = core::load_of_sling_mode(mode, qpy::is_set(primary_key) || qpy::is_set(update_key));
  }
  // The checks below read the names the columns take in the target's table.
  if (load != core::TargetLoad::object && of == core::ColumnsOf::Model) {
    name_columns_as_target(parquet_path, target_config, qpy::text_form(adapter_type),
                           qpy::text_form(target_table), model_sql, load == core::TargetLoad::swap,
                           model);
  }
  std::vector<core::ResultColumn> columns = result_columns(parquet_path);
  refuse_quoted_names(parquet_path, model, of);
  refuse_case_twins(columns, model, of);
  std::optional<core::SqlFlavour> decoding;
  if (!bucket) {
    refuse_long_names(parquet_path, model, qpy::text_form(adapter_type));
    decoding = core::sql_flavour(qpy::text_form(adapter_type));
    // The engine's own merges (and its other modes) load straight into the
    // target: nothing decodes on that road.
    if (load == core::TargetLoad::merge_by_key && mode != "incremental") decoding.reset();
    // Where nothing decodes, the columns travel under their own names.
    if (!core::decodes_results(decoding)) {
      refuse_cutting_names(parquet_path, model, qpy::text_form(adapter_type), of);
    }
    refuse_changed_values(parquet_path, model, columns, decoding);
  }
  if (!core::decodes_results(decoding)) {
    refuse_folded_names(parquet_path, model, qpy::text_form(adapter_type), of);
  }
  if (load != core::TargetLoad::object && load != core::TargetLoad::swap &&
      parquet_is_empty(parquet_path)) {
    clean_before_nothing(target_config, adapter_type, target_table);
    kLog.info("QUORIX [" + model + "]: no new rows, " + qpy::text_form(target_table) +
              " unchanged");
    return;
  }
  // The engine's own loads write the target table itself: refused before
  // its columns change.
  const bool by_engine = load == core::TargetLoad::merge_by_key && !core::decodes_results(decoding);
  if (by_engine) {
    core::check_engine_target(qpy::text_form(target_table), qpy::text_form(adapter_type));
  }
  // Where the adapter writes the new rows on PostgreSQL, their column changes
  // are made in the transaction that writes them (DDL is transactional there).
  ColumnChanges changes;
  const bool by_adapter =
      load == core::TargetLoad::append || (load == core::TargetLoad::merge_by_key && !by_engine);
  if (load == core::TargetLoad::append || load == core::TargetLoad::merge_by_key) {
    bool defer = by_adapter && decoding == core::SqlFlavour::Postgres;
    align_target_columns(parquet_path, target_config, adapter_type, target_table, model_name,
                         model_config, watch, defer ? &changes : nullptr);
  }
  switch (load) {
    case core::TargetLoad::object: {
      nb::object config = qpy::is_set(model_config) ? nb::borrow(model_config) : nb::dict();
      load_to_bucket(parquet_path, target_config, adapter_type, model_name, config, client,
                     relation_name, of);
      return;
    }
    case core::TargetLoad::swap:
      load_with_adapter_swap(parquet_path, target_config, adapter_type, target_table, client,
                             model_name, watch);
      return;
    case core::TargetLoad::append:
      append_through_adapter(parquet_path, target_config, adapter_type, target_table, client,
                             model_name, watch, changes);
      return;
    case core::TargetLoad::merge_by_key:
      if (!by_engine) {
        // Decoded in a temporary table of ours, then merged on the target.
        append_through_adapter(parquet_path, target_config, adapter_type, target_table, client,
                               model_name, watch, changes, qpy::unique_key_columns(primary_key),
                               qpy::keyed_configs(model_config, model));
        return;
      }
      break;
  }
  std::int64_t expected = qpy::parquet_path_rows(qpy::path_text(parquet_path));
  nb::object keys =
      qpy::is_set(primary_key)
          ? engine_merge_keys(parquet_path, primary_key, qpy::text_form(adapter_type), model)
          : nb::borrow(primary_key);
  // The engine merges into the target itself: the result as it is but for
  // its floats, as their exact text declared numbers.
  std::optional<std::string> travel = write_object_travel_file(parquet_path, columns, std::nullopt);
  nb::object reported;
  try {
    reported =
        load_parquet(client, travel ? qpy::py_text(*travel) : nb::borrow(parquet_path),
                     target_config, target_table, sling_mode, keys, update_key,
                     travel ? type_declarations(columns, std::nullopt) : nb::none(), columns);
  } catch (...) {
    if (travel) core::remove_quietly(*travel);
    throw;
  }
  if (travel) core::remove_quietly(*travel);
  if (auto mismatch = count_mismatch(expected, reported, std::nullopt)) {
    qpy::raise_runtime("QUORIX [" + qpy::text_form(model_name) +
                       "]: rows lost or repeated on the way to " + qpy::text_form(target_table) +
                       ": " + *mismatch);
  }
}

// With `watch_state`, returns the target table's state as the load wrote it
// (StateWatch): {"rows": count, "state": text}, the text empty when another
// writer came between, or None where the load's road reads no state in its
// transaction. `followed_state` is the state the cache's previous result
// follows, for a load into the table as it stands.
nb::object load_to_target(nb::handle parquet_path, nb::handle target_config,
                          nb::handle target_table, nb::handle client, nb::handle model_name,
                          nb::handle model_config, nb::handle sling_mode, nb::handle primary_key,
                          nb::handle update_key, nb::handle relation_name, bool seed,
                          nb::handle model_sql, bool watch_state, nb::handle followed_state) {
  StateWatch watch;
  if (!followed_state.is_none()) watch.expected = qpy::text_form(followed_state);
  try {
    deliver(parquet_path, target_config, target_table, client, model_name, model_config, sling_mode,
            primary_key, update_key, relation_name, model_sql,
            seed ? core::ColumnsOf::Seed : core::ColumnsOf::Model, watch_state ? &watch : nullptr);
  } catch (nb::python_error& error) {
    std::optional<std::string> too_wide;
    if (qpy::is_ordinary(error) &&
        core::sql_flavour(qpy::config_type(target_config)) == core::SqlFlavour::Postgres) {
      too_wide =
          core::too_wide_for_postgres(qpy::error_text(error), result_columns(parquet_path).size());
    }
    remove_result_file(parquet_path);
    if (too_wide) {
      qpy::raise_from(error, PyExc_RuntimeError,
                      "QUORIX [" + qpy::text_form(model_name) + "]: " + *too_wide);
    }
    throw;
  } catch (...) {
    remove_result_file(parquet_path);
    throw;
  }
  remove_result_file(parquet_path);
  if (!watch_state || !watch.read) return nb::none();
  nb::dict state;
  state["rows"] = nb::int_(watch.state.rows);
  state["state"] = qpy::py_text(watch.vouched ? watch.state.text : std::string());
  return state;
}

// ---------------------------------------------------------------- toolkit

void adapter_create_from_parquet(nb::handle adapter, nb::handle adapter_type, nb::handle table_fqn,
                                 nb::handle parquet_path) {
  // Reading the file's schema may raise; the warehouse steps only log.
  auto columns = parquet_columns(parquet_path);
  try {
    create_from_parquet(adapter, qpy::text_form(adapter_type), qpy::text_form(table_fqn), columns);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug("QUORIX: adapter create table failed: " + qpy::error_text(error));
  }
}

nb::object get_adapter(nb::handle adapter_type, nb::handle config) {
  if (qpy::is_set(config)) {
    // The output's own adapter: by type alone, two outputs of one type
    // would share the first one's database.
    nb::module_ docs = docs_module();
    nb::object adapter = nb::none();
    attempt([&] { adapter = docs.attr("output_adapter")(config); });
    return adapter;
  }
  nb::object factory = quorix::py::modules::dbt_adapter_factory.attr("FACTORY");
  nb::object adapter = nb::none();
  attempt([&] { adapter = factory.attr("lookup_adapter")(adapter_type); });
  return adapter;
}

}  // namespace

NB_MODULE(result_delivery, m) {
  m.def("load_to_target", &load_to_target, "parquet_path"_a.none(), "target_config"_a.none(),
        "target_table"_a.none(), "client"_a.none(), "model_name"_a.none(),
        "model_config"_a.none() = nb::none(), "sling_mode"_a.none() = "full-refresh",
        "primary_key"_a.none() = nb::none(), "update_key"_a.none() = nb::none(),
        "relation_name"_a.none() = nb::none(), "seed"_a = false, "model_sql"_a.none() = nb::none(),
        "watch_state"_a = false, "followed_state"_a.none() = nb::none(),
        "Loads a result Parquet file into the model's target, then removes the file; a bucket "
        "object is named by `relation_name` (the model's name when None). With `seed`, the "
        "result is a seed's, and refusals say what to change in its file. `model_sql`: the "
        "model's compiled SQL, by which a target that folds unquoted names names the columns "
        "of a new table as its dbt adapter would. With `watch_state`, "
        "returns the table's state as the load wrote it ({'rows', 'state'}; 'state' empty when "
        "another writer came between its state `followed_state` and the load), or None.");
  m.def(
      "_load_with_adapter_swap",
      [](nb::handle parquet_path, nb::handle target_config, nb::handle target_type,
         nb::handle target_table, nb::handle client, nb::handle model_name) {
        load_with_adapter_swap(parquet_path, target_config, target_type, target_table, client,
                               model_name);
      },
      "parquet_path"_a.none(), "target_config"_a.none(), "target_type"_a.none(),
      "target_table"_a.none(), "client"_a.none(), "model_name"_a.none());
  m.def(
      "_load_to_bucket",
      [](nb::handle parquet_path, nb::handle target_config, nb::handle target_type,
         nb::handle model_name, nb::handle model_config, nb::handle client,
         nb::handle relation_name) {
        load_to_bucket(parquet_path, target_config, target_type, model_name, model_config, client,
                       relation_name, core::ColumnsOf::Model);
      },
      "parquet_path"_a.none(), "target_config"_a.none(), "target_type"_a.none(),
      "model_name"_a.none(), "model_config"_a.none(), "client"_a.none(),
      "relation_name"_a.none() = nb::none());
  m.def("_adapter_swap", &adapter_swap, "adapter"_a.none(), "adapter_type"_a.none(),
        "target_table"_a.none(), "tmp_fqn"_a.none(), "bak_fqn"_a.none(), "tmp_name"_a.none(),
        "bak_name"_a.none(), "table_name"_a.none());
  m.def(
      "_adapter_rename",
      [](nb::handle adapter, nb::handle adapter_type, nb::handle from_table, nb::handle to_name) {
        rename(adapter, qpy::text_form(adapter_type), qpy::text_form(from_table),
               qpy::text_form(to_name));
      },
      "adapter"_a.none(), "adapter_type"_a.none(), "from_table"_a.none(), "to_name"_a.none());
  m.def(
      "_exec_safe",
      [](nb::handle adapter, nb::handle adapter_type, nb::handle sql) {
        exec_safe(adapter, qpy::text_form(adapter_type), qpy::text_form(sql));
      },
      "adapter"_a.none(), "adapter_type"_a.none(), "sql"_a.none());
  m.def("_commit", &commit, "adapter"_a.none());
  m.def(
      "_drop_scratch",
      [](nb::handle adapter, nb::handle adapter_type, const std::vector<std::string>& tables) {
        drop_scratch(adapter, qpy::text_form(adapter_type), tables);
      },
      "adapter"_a.none(), "adapter_type"_a.none(), "tables"_a,
      "Drops what a stopped load left (\"schema.table\" names) in a scope that an "
      "interruption leaves alone; failures are ignored.");
  m.def("_clean_before_nothing", &clean_before_nothing, "target_config"_a.none(),
        "target_type"_a.none(), "target_table"_a.none(),
        "Drops what an earlier load of the target table left, before a run that loads nothing "
        "into it; failures are ignored.");
  m.def(
      "_pre_clean",
      [](nb::handle adapter, nb::handle adapter_type, nb::handle target_table,
         nb::handle connection_name) {
        std::string type = qpy::text_form(adapter_type), target = qpy::text_form(target_table);
        core::FullLoadNames names = core::full_load_names(target, type);
        pre_clean(adapter, type, target, names,
                  connection_name.is_none() ? "quorix_pre_" + names.table_name
                                            : qpy::text_form(connection_name));
      },
      "adapter"_a.none(), "adapter_type"_a.none(), "target_table"_a.none(),
      "connection_name"_a.none() = nb::none(),
      "Drops the temporary table of a full load of the target and settles its backup.");
  m.def("_adapter_create_from_parquet", &adapter_create_from_parquet, "adapter"_a.none(),
        "adapter_type"_a.none(), "table_fqn"_a.none(), "parquet_path"_a.none());
  m.def("_get_adapter", &get_adapter, "adapter_type"_a.none(), "config"_a.none());
}
