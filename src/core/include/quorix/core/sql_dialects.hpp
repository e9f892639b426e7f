// SQLGlot dialect names of the adapter types, in table order.
#pragma once

#include <array>
#include <string_view>

namespace quorix::core {

struct DialectEntry {
  std::string_view adapter_type;
  std::string_view dialect;
};

inline constexpr std::array<DialectEntry, 19> kSqlglotDialects = {{
    {"postgres", "postgres"},     {"redshift", "redshift"},   {"mysql", "mysql"},
    {"mariadb", "mysql"},         {"mysql5", "mysql"},        {"sqlserver", "tsql"},
    {"oracle", "oracle"},         {"snowflake", "snowflake"}, {"bigquery", "bigquery"},
    {"databricks", "databricks"}, {"spark", "spark"},         {"clickhouse", "clickhouse"},
    {"trino", "trino"},           {"duckdb", "duckdb"},       {"sqlite", "sqlite"},
    {"singlestore", "mysql"},     {"athena", "trino"},        {"vertica", "postgres"},
    {"fabric", "tsql"},
}};

// The dialect of an adapter type (exact, case-sensitive), or an empty view.
constexpr std::string_view sqlglot_dialect(std::string_view adapter_type) {
  for (const auto& entry : kSqlglotDialects) {
    if (entry.adapter_type == adapter_type) return entry.dialect;
  }
  return {};
}

}  // namespace quorix::core
