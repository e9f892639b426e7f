#include "quorix/core/warehouse_sql.hpp"

#include <array>

#include "quorix/core/cache_sql.hpp"

namespace quorix::core {

FullLoadNames full_load_names(std::string_view target_table) {
  FullLoadNames names;
  std::size_t dot = target_table.rfind('.');
  if (dot == std::string_view::npos) {
    names.table_name = std::string(target_table);
  } else {
    names.qualifier = std::string(target_table.substr(0, dot));
    names.table_name = std::string(target_table.substr(dot + 1));
  }
  names.tmp_name = names.table_name + std::string(kTmpSuffix);
  names.bak_name = names.table_name + std::string(kBakSuffix);
  auto qualify = [&](const std::string& name) {
    return names.qualifier.empty() ? name : names.qualifier + "." + name;
  };
  names.tmp_fqn = qualify(names.tmp_name);
  names.bak_fqn = qualify(names.bak_name);
  return names;
}

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

}  // namespace

std::vector<std::string> rename_statements(std::string_view adapter_type, std::string_view from,
                                           std::string_view to) {
  if (contains(adapter_type, "oracle")) {
    return {concat({"ALTER TABLE ", from, " RENAME TO ", to})};
  }
  if (contains(adapter_type, "sqlserver") || contains(adapter_type, "fabric")) {
    return {concat({"EXEC sp_rename ", quote_literal(from), ", ", quote_literal(to)})};
  }
  if (contains(adapter_type, "bigquery")) {
    return {concat({"CREATE OR REPLACE TABLE ", to, " AS SELECT * FROM ", from}),
            concat({"DROP TABLE ", from})};
  }
  return {concat({"ALTER TABLE ", from, " RENAME TO ", to})};
}

std::string guarded_statement(std::string_view adapter_type, std::string_view sql) {
  if (!contains(adapter_type, "oracle") || !contains(sql, "DROP")) return std::string(sql);
  const std::string i12(12, ' '), i16(16, ' '), i20(20, ' ');
  return concat({"\n", i16, "BEGIN\n", i20, "EXECUTE IMMEDIATE ", quote_literal(sql), ";\n", i16,
                 "EXCEPTION WHEN OTHERS THEN NULL;\n", i16, "END;\n", i12});
}

std::string drop_table_statement(std::string_view table) {
  return concat({"DROP TABLE IF EXISTS ", table});
}

std::string table_probe_statement(std::string_view table) {
  return concat({"SELECT 1 FROM ", table, " WHERE 1=0"});
}

std::string append_statement(std::string_view target, std::string_view source,
                             const std::vector<std::string>& columns) {
  std::string list;
  for (const auto& column : columns) list += (list.empty() ? "" : ", ") + column;
  return concat({"INSERT INTO ", target, " (", list, ") SELECT ", list, " FROM ", source});
}

std::string_view column_type_for(std::string_view duckdb_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypeMap = {{
      {"BIGINT", "BIGINT"},
      {"INTEGER", "INTEGER"},
      {"SMALLINT", "SMALLINT"},
      {"TINYINT", "SMALLINT"},
      {"HUGEINT", "BIGINT"},
      {"FLOAT", "FLOAT"},
      {"DOUBLE", "DOUBLE PRECISION"},
      {"DECIMAL", "DECIMAL"},
      {"VARCHAR", "TEXT"},
      {"BOOLEAN", "BOOLEAN"},
      {"DATE", "DATE"},
      {"TIMESTAMP", "TIMESTAMP"},
      {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP"},
      {"TIME", "TIME"},
      {"BLOB", "BYTEA"},
  }};
  for (const auto& [from, to] : kTypeMap) {
    if (from == duckdb_type) return to;
  }
  return "TEXT";
}

std::string row_count_statement(std::string_view table) {
  return concat({"SELECT count(*) FROM ", table});
}

std::string parquet_schema_probe(std::string_view parquet_path) {
  return concat({"SELECT * FROM read_parquet(", parquet_files_literal(parquet_path), ") LIMIT 0"});
}

std::string parquet_row_count_query(std::string_view parquet_path) {
  return concat({"SELECT count(*) FROM read_parquet(", parquet_files_literal(parquet_path), ")"});
}

std::string create_table_statement(
    std::string_view table_fqn, const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string definitions;
  for (const auto& [name, type] : columns) {
    if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
    if (!definitions.empty()) definitions += ", ";
    definitions += concat({quote_identifier(name), " ", column_type_for(type)});
  }
  if (definitions.empty()) return {};
  return concat({"CREATE TABLE ", table_fqn, " (", definitions, ")"});
}

}  // namespace quorix::core
