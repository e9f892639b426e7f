#include "quorix/core/watermark_literals.hpp"

#include <algorithm>
#include <cstdio>

namespace quorix::core {

const std::array<LiteralForm, 13> kTimestampForms = {{
    {"_ts_postgres", "'", "'::TIMESTAMP"},
    {"_ts_redshift", "'", "'::TIMESTAMP"},
    {"_ts_mysql", "'", "'"},
    {"_ts_sqlserver", "CONVERT(DATETIME2, '", "', 121)"},
    {"_ts_oracle", "TO_TIMESTAMP('", "', 'YYYY-MM-DD HH24:MI:SS.FF6')"},
    {"_ts_snowflake", "TO_TIMESTAMP('", "')"},
    {"_ts_bigquery", "TIMESTAMP '", "'"},
    {"_ts_databricks", "TIMESTAMP '", "'"},
    {"_ts_clickhouse", "toDateTime64('", "', 6)"},
    {"_ts_trino", "TIMESTAMP '", "'"},
    {"_ts_duckdb", "TIMESTAMP '", "'"},
    {"_ts_sqlite", "'", "'"},
    {"_ts_default", "'", "'"},
}};

const std::array<LiteralForm, 13> kDateForms = {{
    {"_date_postgres", "'", "'::DATE"},
    {"_date_redshift", "'", "'::DATE"},
    {"_date_mysql", "'", "'"},
    {"_date_sqlserver", "CONVERT(DATE, '", "', 23)"},
    {"_date_oracle", "TO_DATE('", "', 'YYYY-MM-DD')"},
    {"_date_snowflake", "TO_DATE('", "')"},
    {"_date_bigquery", "DATE '", "'"},
    {"_date_databricks", "DATE '", "'"},
    {"_date_clickhouse", "toDate('", "')"},
    {"_date_trino", "DATE '", "'"},
    {"_date_duckdb", "DATE '", "'"},
    {"_date_sqlite", "'", "'"},
    {"_date_default", "'", "'"},
}};

const std::array<LiteralForm, 2> kStringForms = {{
    {"_str_sqlserver", "N'", "'"},
    {"_str_default", "'", "'"},
}};

namespace {

enum Form {
  Postgres,
  Redshift,
  Mysql,
  Sqlserver,
  Oracle,
  Snowflake,
  Bigquery,
  Databricks,
  Clickhouse,
  Trino,
  Duckdb,
  Sqlite,
  Default
};

constexpr DialectForms dialect(std::string_view type, Form form,
                               const LiteralForm* text = nullptr) {
  return {type, &kTimestampForms[form], &kDateForms[form], text};
}

// String literals of these dialects read a backslash as an escape character.
// "mysql5" has no literal forms of its own but is the same engine as "mysql".
constexpr std::array<std::string_view, 9> kBackslashDialects = {
    "mysql",    "mariadb",    "mysql5",    "singlestore", "clickhouse",
    "bigquery", "databricks", "snowflake", "redshift"};

const DialectForms* find_dialect(std::optional<std::string_view> source_type) {
  if (!source_type) return nullptr;
  for (const auto& entry : kDialectForms) {
    if (entry.adapter_type == *source_type) return &entry;
  }
  return nullptr;
}

bool in(std::string_view value, std::initializer_list<std::string_view> members) {
  return std::find(members.begin(), members.end(), value) != members.end();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::array<DialectForms, 16> kDialectForms = {{
    dialect("postgres", Postgres),
    dialect("redshift", Redshift),
    dialect("mysql", Mysql),
    dialect("mariadb", Mysql),
    dialect("sqlserver", Sqlserver, &kStringForms[0]),
    dialect("oracle", Oracle),
    dialect("snowflake", Snowflake),
    dialect("bigquery", Bigquery),
    dialect("databricks", Databricks),
    dialect("clickhouse", Clickhouse),
    dialect("trino", Trino),
    dialect("duckdb", Duckdb),
    dialect("sqlite", Sqlite),
    dialect("singlestore", Mysql),
    dialect("athena", Trino),
    dialect("vertica", Postgres),
}};

ColumnFamily column_family(std::optional<std::string_view> column_type) {
  if (!column_type) return ColumnFamily::Text;
  std::string_view t = *column_type;
  if (in(t, {"integer", "bigint", "smallint", "int"})) return ColumnFamily::Integer;
  if (in(t, {"float", "decimal", "numeric", "number"})) return ColumnFamily::Fractional;
  if (t == "date") return ColumnFamily::Date;
  if (in(t, {"timestamp", "timestampz", "datetime", "timestamp_ntz", "timestamp_tz"})) {
    return ColumnFamily::Timestamp;
  }
  return ColumnFamily::Text;
}

const LiteralForm& timestamp_form(std::optional<std::string_view> source_type) {
  const DialectForms* found = find_dialect(source_type);
  return found ? *found->timestamp : kTimestampForms.back();
}

const LiteralForm& date_form(std::optional<std::string_view> source_type) {
  const DialectForms* found = find_dialect(source_type);
  return found ? *found->date : kDateForms.back();
}

const LiteralForm& text_form_for(std::optional<std::string_view> source_type) {
  const DialectForms* found = find_dialect(source_type);
  return found && found->text ? *found->text : kStringForms.back();
}

std::string quote_literal_text(std::optional<std::string_view> source_type, std::string_view text) {
  bool backslashes = source_type && std::find(kBackslashDialects.begin(), kBackslashDialects.end(),
                                              *source_type) != kBackslashDialects.end();
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    out.push_back(c);
    if (c == '\'' || (backslashes && c == '\\')) out.push_back(c);
  }
  return out;
}

std::string wrap_literal(const LiteralForm& form, std::string_view text) {
  std::string out;
  out.reserve(form.prefix.size() + text.size() + form.suffix.size());
  out.append(form.prefix).append(text).append(form.suffix);
  return out;
}

bool is_numeric_literal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (is_digit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == exponent) return false;
  }
  return i == text.size();
}

std::string date_text(int year, int month, int day) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

std::string timestamp_text(int year, int month, int day, int hour, int minute, int second,
                           int microsecond) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06d", year, month, day, hour,
                minute, second, microsecond);
  return buffer;
}

std::vector<std::string> literal_dialects() {
  std::vector<std::string> names;
  for (const auto& entry : kDialectForms) names.emplace_back(entry.adapter_type);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorix::core
