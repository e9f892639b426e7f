// Statements that result delivery runs on warehouses: the names of a full
// load, the per-dialect renames, the guarded drop, and table creation from a
// Parquet schema. Table names are written as the caller gives them, with no
// identifier quoting added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::core {

inline constexpr std::string_view kTmpSuffix = "__quorix_tmp";
inline constexpr std::string_view kBakSuffix = "__quorix_bak";

// Names of a full load of `target_table` ("schema.table", "db.schema.table"
// or a bare table). The temporary and backup tables sit beside the target:
// they are qualified by everything before the target's last dot.
struct FullLoadNames {
  std::string table_name;  // the last dotted part
  std::string qualifier;   // everything before the last dot, or empty
  std::string tmp_name;
  std::string bak_name;
  std::string tmp_fqn;
  std::string bak_fqn;
};
FullLoadNames full_load_names(std::string_view target_table);

// The statements that rename `from` to `to`, in order, chosen by substrings
// of the adapter type: Oracle and the default use ALTER TABLE ... RENAME TO,
// SQL Server and Fabric sp_rename, BigQuery a copy and a drop.
std::vector<std::string> rename_statements(std::string_view adapter_type, std::string_view from,
                                           std::string_view to);

// The statement that safe execution runs for `sql`: on Oracle a DROP is
// wrapped in a PL/SQL block that ignores its failure; otherwise `sql` itself.
std::string guarded_statement(std::string_view adapter_type, std::string_view sql);

// "DROP TABLE IF EXISTS " followed by the name.
std::string drop_table_statement(std::string_view table);

// A zero-row query for a table that fails when the table does not exist.
std::string table_probe_statement(std::string_view table);

// "INSERT INTO target (c, ...) SELECT c, ... FROM source", names unquoted.
std::string append_statement(std::string_view target, std::string_view source,
                             const std::vector<std::string>& columns);

// Column type written into a table definition for a DuckDB type name; "TEXT"
// for every name outside the type map.
std::string_view column_type_for(std::string_view duckdb_type);

// SELECT count(*) of a table, on any warehouse.
std::string row_count_statement(std::string_view table);

// Zero-row query that reads a Parquet file's schema on DuckDB.
std::string parquet_schema_probe(std::string_view parquet_path);

// The number of rows of a Parquet file, on DuckDB (read from its metadata).
std::string parquet_row_count_query(std::string_view parquet_path);

// CREATE TABLE from (name, DuckDB type) pairs; columns whose name is empty or
// only white space are left out. Empty text when no column is left.
std::string create_table_statement(std::string_view table_fqn,
                                   const std::vector<std::pair<std::string, std::string>>& columns);

}  // namespace quorix::core
