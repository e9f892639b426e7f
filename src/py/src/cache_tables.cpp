/*
 * Runs DuckDB SQL through a Python connection object to build and keep a cache's result tables. It
 * loads Parquet files into tables with snake_case column names, and it merges a table of new rows
 * into the previous result. A merge copies the result into a pending table when the names differ
 * and aligns its columns to the schema-change policy. It then appends the new rows, deletes rows
 * with matching keys before appending, or runs the strategy's keyed statements. The core helpers
 * write the statement text; this code runs it and reads counts, column lists and schemas back.
 * Parquet probes use short-lived in-memory connections that are closed on success and on
 * exception.
 */
#include "quorix/py/cache_tables.hpp"

#include <nanobind/stl/string.h>

#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

namespace core = quorix::core;
using namespace nb::literals;

// Returns the connection's result, so callers can chain fetchone or fetchall on it.
nb::object run_sql(nb::handle conn, const std::string& sql) { return conn.attr("execute")(sql); }

std::int64_t count_rows(nb::handle conn, std::string_view table) {
  // Takes the first field of the one row that the count statement returns.
  nb::object row = run_sql(conn, core::count_rows_sql(table)).attr("fetchone")();
  return nb::cast<std::int64_t>(row[0]);
}

// Accepts an unset key (empty result), a single string (one column) or any iterable of names. The
// string case is tested first because iterating a string would yield its characters.
std::vector<std::string> unique_key_columns(nb::handle unique_key) {
  std::vector<std::string> keys;
  if (!is_set(unique_key)) return keys;
  if (PyUnicode_Check(unique_key.ptr())) {
    keys.push_back(text_form(unique_key));
  } else {
    for (nb::handle item : unique_key) keys.push_back(text_form(item));
  }
  return keys;
}

bool table_exists(nb::handle conn, std::string_view table) {
  nb::object row = run_sql(conn, core::table_exists_sql(table)).attr("fetchone")();
  // A None row and a zero count both mean the table is absent.
  return !row.is_none() && nb::cast<std::int64_t>(row[0]) > 0;
}

// Each DESCRIBE row holds the column name and then its type. The family is derived from the type
// text by core::duckdb_family.
std::vector<core::TableColumn> cache_table_columns(nb::handle conn, std::string_view table) {
  nb::object rows = run_sql(conn, "DESCRIBE " + core::quote_identifier(table)).attr("fetchall")();
  std::vector<core::TableColumn> columns;
  for (nb::handle row : rows) {
    nb::object name = row[0];
    nb::object type = row[1];
    core::TableColumn column{text_form(name), text_form(type)};
    column.family = core::duckdb_family(column.type);
    columns.push_back(std::move(column));
  }
  return columns;
}

namespace {

// The schema-change steps on the result table and the new rows' table.
void align_increment(nb::handle conn, std::string_view table, std::string_view increment,
                     core::OnSchemaChange on_schema_change, std::string_view model) {
  if (count_rows(conn, increment) == 0) return;  // nothing enters: the result stays as it was
  // Compares the new rows' columns with the result's columns. The policy turns the differences
  // into a failure message or into add, drop, retype and leave-out lists.
  core::SchemaSteps steps = core::plan_schema_change(
      on_schema_change,
      core::compare_columns(cache_table_columns(conn, increment), cache_table_columns(conn, table)),
      model, "its previous result");
  // A policy that refuses the change stops here, before any ALTER runs.
  if (!steps.failure.empty()) raise_runtime(steps.failure);
  std::string result = core::quote_identifier(table);
  // Add, drop and retype change the result table; leave_out instead drops columns from the new
  // rows so that they fit the result.
  for (const auto& column : steps.add) {
    run_sql(conn,
            core::add_column_statement(result, core::quote_identifier(column.name), column.type));
  }
  for (const auto& name : steps.drop) {
    run_sql(conn, core::drop_column_statement(result, core::quote_identifier(name)));
  }
  for (const auto& column : steps.retype) {
    // A retype that DuckDB cannot perform becomes a RuntimeError naming the model and column,
    // chained to the DuckDB error. Errors outside Exception, such as KeyboardInterrupt, pass
    // through unchanged.
    try {
      run_sql(conn, core::alter_column_type_statement(result, core::quote_identifier(column.name),
                                                      column.type));
    } catch (nb::python_error& error) {
      if (!is_ordinary(error)) throw;
      raise_from(error, PyExc_RuntimeError,
                 core::retype_failure(model, column.name, column.type, "its previous result",
                                      error_text(error)));
    }
  }
  for (const auto& name : steps.leave_out) {
    run_sql(conn, core::drop_column_statement(core::quote_identifier(increment),
                                              core::quote_identifier(name)));
  }
}

// The columns of the cache's result (`table`) that its new rows hold too,
// matched by name as DuckDB matches names (regardless of case).
std::vector<core::KeyedColumn> shared_cache_columns(nb::handle conn, std::string_view table,
                                                    std::string_view increment) {
  return core::shared_columns(cache_table_columns(conn, table),
                              cache_table_columns(conn, increment),
                              [](const std::string& name) { return core::quote_identifier(name); });
}

// The columns the unique key names among `columns`, read as DuckDB reads a
// name; a key that names none fails the model before anything changes.
std::vector<core::KeyedColumn> cache_key_columns(const std::vector<std::string>& keys,
                                                 const std::vector<core::KeyedColumn>& columns,
                                                 std::string_view model) {
  core::KeyColumns named =
      core::key_columns(keys, columns, core::NameCase::Insensitive, "its new rows");
  if (!named.refusal.empty())
    raise_runtime("QUORIX [" + std::string(model) + "]: " + named.refusal);
  return named.keys;
}

// The keyed statements of the target's strategy, run on the cache's tables.
void merge_by_strategy(nb::handle conn, std::string_view pending, std::string_view increment,
                       const std::vector<std::string>& keys, const core::KeyedConfigs& keyed,
                       core::IncrementalForm form, std::string_view model) {
  // Called after alignment, so the shared columns reflect the pending table's adjusted schema.
  std::vector<core::KeyedColumn> columns = shared_cache_columns(conn, pending, increment);
  core::KeyedStatements statements = core::keyed_load_statements(
      form, core::quote_identifier(pending), core::quote_identifier(increment), columns,
      cache_key_columns(keys, columns, model), keyed, core::NameCase::Insensitive);
  if (!statements.refusal.empty()) {
    raise_runtime("QUORIX [" + std::string(model) + "]: " + statements.refusal);
  }
  // The statements run in the order the core returns them.
  for (const auto& sql : statements.sql) run_sql(conn, sql);
}

}  // namespace

// Leaves the merged result in pending, which may be table itself. Example: with keys {"id"}, a
// generic target and an existing table, pending gets a copy of table, columns are aligned, pending
// rows whose id appears among the new rows are deleted, and all new rows are appended.
void merge_increment(nb::handle conn, std::string_view table, std::string_view pending,
                     std::string_view increment, const std::vector<std::string>& keys,
                     core::OnSchemaChange on_schema_change, std::string_view model,
                     const core::KeyedConfigs& keyed, std::string_view target_type) {
  // The target type picks the form. Generic means delete-then-append; any other form runs the
  // strategy's keyed statements.
  core::IncrementalForm form = core::incremental_form(target_type);
  std::string new_rows = "SELECT * FROM " + core::quote_identifier(increment);
  // The key check runs on the new rows alone, so a bad key fails even when the merge is skipped
  // below.
  if (!keys.empty()) {
    // A key that names no column of the new rows fails before anything changes.
    cache_key_columns(keys, shared_cache_columns(conn, increment, increment), model);
  }
  // When the cache does not follow the keyed load, no merge happens. If pending is the result
  // table itself, it is dropped, so no result remains.
  if (!keys.empty() && !core::cache_follows_keyed_load(target_type, keyed)) {
    if (pending == table) run_sql(conn, core::drop_table_sql(table));
    return;
  }
  if (!table_exists(conn, table)) {
    // Nothing to merge into: the new rows are the result.
    run_sql(conn, core::save_query_sql(pending, new_rows, false));
    return;
  }
  // Works on a copy when pending differs from table, so the previous result table is not altered
  // by the steps below.
  if (pending != table) {
    run_sql(conn,
            core::save_query_sql(pending, "SELECT * FROM " + core::quote_identifier(table), false));
  }
  align_increment(conn, pending, increment, on_schema_change, model);
  // Without keys, every new row is appended.
  if (keys.empty()) {
    run_sql(conn, core::save_query_sql(pending, new_rows, true));
  } else if (form == core::IncrementalForm::Generic) {
    std::vector<std::string> names;
    // The keys are resolved again here because alignment may have dropped or changed columns since
    // the first check.
    for (const auto& key :
         cache_key_columns(keys, shared_cache_columns(conn, pending, increment), model)) {
      names.push_back(key.name);
    }
    // Removes pending rows that share key values with new rows before the append, so a key sent
    // again is replaced rather than duplicated.
    run_sql(conn, core::delete_matching_rows_sql(pending, increment, names));
    run_sql(conn, core::save_query_sql(pending, new_rows, true));
  } else {
    merge_by_strategy(conn, pending, increment, keys, keyed, form, model);
  }
}

// Returns the row count of the created table, read back after the columns are renamed.
std::int64_t ingest_parquet_file(nb::handle conn, std::string_view parquet_path,
                                 std::string_view table) {
  run_sql(conn, core::create_from_parquet_sql(table, parquet_path));
  snake_case_columns(conn, table);
  return count_rows(conn, table);
}

// Reads all names first and then renames them one by one. A name whose snake_case form is
// unchanged costs no statement.
void snake_case_columns(nb::handle conn, std::string_view table) {
  nb::object rows = run_sql(conn, core::column_names_sql(table)).attr("fetchall")();
  std::vector<std::string> names;
  for (nb::handle row : rows) names.push_back(text_form(row[0]));
  for (const auto& name : names) {
    std::string form = core::snake_case(name, unicode_lower);
    if (form != name) run_sql(conn, core::rename_column_sql(table, name, form));
  }
}

nb::object connect_duckdb(nb::handle duckdb, const std::string& path, bool read_only) {
  nb::dict config;
  // Turns off automatic install and load of extensions, so the connection uses only the extensions
  // already present.
  config["autoinstall_known_extensions"] = false;
  config["autoload_known_extensions"] = false;
  nb::object connect = duckdb.attr("connect");
  nb::object con = connect(py_text(path), "read_only"_a = read_only, "config"_a = config);
  // Instants become text and back in UTC whatever the process's zone, on
  // this connection and every cursor made of it (a Python model's session).
  try {
    run_sql(con, std::string(core::kUtcSessionStatement));
  } catch (...) {
    con.attr("close")();
    throw;
  }
  return con;
}

nb::object with_private_duckdb(const std::function<nb::object(nb::handle)>& body) {
  // Opens an in-memory connection, runs body, and closes the connection whether body returns or
  // throws.
  nb::module_ duckdb = modules::duckdb.require("DuckDB");
  nb::object con = connect_duckdb(duckdb, ":memory:");
  try {
    nb::object result = body(con);
    con.attr("close")();
    return result;
  } catch (...) {
    con.attr("close")();
    throw;
  }
}

std::int64_t parquet_path_rows(std::string_view parquet_path) {
  nb::object rows = with_private_duckdb([&](nb::handle con) {
    nb::object row = run_sql(con, core::parquet_row_count_query(parquet_path)).attr("fetchone")();
    // Returns the count as an owned object; it is cast to an integer after the connection is
    // closed.
    return nb::borrow(row[0]);
  });
  return nb::cast<std::int64_t>(rows);
}

std::vector<std::pair<std::string, std::string>> parquet_path_columns(
    std::string_view parquet_path) {
  std::vector<std::pair<std::string, std::string>> columns;
  with_private_duckdb([&](nb::handle con) {
    // Reads the probe relation's column names and dtypes pairwise by index, and converts each type
    // to its string form.
    nb::object relation = con.attr("sql")(core::parquet_schema_probe(parquet_path));
    nb::object names = relation.attr("columns");
    nb::object types = relation.attr("dtypes");
    for (size_t i = 0; i < nb::len(names); ++i) {
      columns.emplace_back(text_form(names[i]), text_form(nb::str(types[i])));
    }
    // The columns are filled through the capture, so the lambda's result is not used.
    return nb::none();
  });
  return columns;
}

}  // namespace quorix::py
