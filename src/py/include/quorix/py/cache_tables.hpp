// Table operations on a connection of the local DuckDB cache, shared by the
// cache type and the ingest stage so that both load Parquet files the same
// way. The connection is a duckdb.DuckDBPyConnection (or anything with its
// execute/fetchone/fetchall).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/incremental_sql.hpp"
#include "quorix/core/schema_change.hpp"

namespace quorix::py {

namespace nb = nanobind;

// A connection of the module `duckdb` to the database `path` (":memory:" for
// a private one; `read_only` opens a file without writing it) on which DuckDB
// never installs or loads an extension on its own: it would download one
// from the internet for a file it takes for another program's database (a
// SQLite file) or a function the statement names. An extension the engine
// needs is loaded by name (`LOAD httpfs`). Every connection of the engine is
// made here, so that one file is never opened in two configurations.
nb::object connect_duckdb(nb::handle duckdb, const std::string& path, bool read_only = false);

// Runs one statement and returns the result handle.
nb::object run_sql(nb::handle conn, const std::string& sql);

// Rows that the table holds now, from a COUNT(*) query.
std::int64_t count_rows(nb::handle conn, std::string_view table);

// Creates (or replaces) `table` from the Parquet file, renames every column
// whose snake_case form differs from its name to that form, and returns the
// table's row count. Two columns with one form end it with DuckDB's error.
std::int64_t ingest_parquet_file(nb::handle conn, std::string_view parquet_path,
                                 std::string_view table);

// Renames every column of `table` whose snake_case form differs from its
// name to that form.
void snake_case_columns(nb::handle conn, std::string_view table);

// Runs `body(connection)` on a private in-memory DuckDB database (apart from
// the cache), closed afterwards.
nb::object with_private_duckdb(const std::function<nb::object(nb::handle)>& body);

// The rows of a Parquet path (a file or a directory of part files), read
// from the files' metadata.
std::int64_t parquet_path_rows(std::string_view parquet_path);

// The (name, DuckDB type) of each column of a Parquet path.
std::vector<std::pair<std::string, std::string>> parquet_path_columns(
    std::string_view parquet_path);

// The column names of a model's `unique_key` (None, one name or a list of
// names); empty when it has none.
std::vector<std::string> unique_key_columns(nb::handle unique_key);

// Whether the cache holds a table of that name.
bool table_exists(nb::handle conn, std::string_view table);

// The (name, DuckDB type, kind of value) of each column of a cache table.
std::vector<core::TableColumn> cache_table_columns(nb::handle conn, std::string_view table);

// Writes into `pending` the model's result `table` with the rows of the
// cache table `increment` added the way an incremental load adds them to its
// target (`table` itself is left as it is, until the load has committed;
// `pending` may be `table`, which then takes the rows in place): by `keys`
// as the target's strategy writes it (core::keyed_load_statements for a
// target of `target_type`'s form; for a Generic one the rows that match a
// new row on every key are deleted first), the key read as DuckDB reads a
// name (one that names no column of the new rows fails before anything
// changes); without keys the rows are only added. When
// `table` is missing, the new rows are the result. Where the result cannot
// follow such a load (core::cache_follows_keyed_load), nothing is written
// (and a `pending` that is `table` is dropped): the result is copied from
// the target at the next run. `conn` is the cache or its connection
// (anything with execute).
// New rows (at least one) whose columns differ from the table's are first
// brought together with it as the model's on_schema_change says (the
// columns added to, dropped from or retyped in `pending`, the new columns
// left out of `increment`, so that what is exported from `increment`
// enters the target the same way); a failure raises naming `model`.
void merge_increment(nb::handle conn, std::string_view table, std::string_view pending,
                     std::string_view increment, const std::vector<std::string>& keys,
                     core::OnSchemaChange on_schema_change, std::string_view model,
                     const core::KeyedConfigs& keyed, std::string_view target_type);

}  // namespace quorix::py
