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

// A dialect's LiteralForms is its position in the two tables above.
static_assert(static_cast<std::size_t>(LiteralForms::Fallback) + 1 == 13);

const std::array<LiteralForm, 2> kStringForms = {{
    {"_str_sqlserver", "N'", "'"},
    {"_str_default", "'", "'"},
}};

namespace {

bool in(std::string_view value, std::initializer_list<std::string_view> members) {
  return std::find(members.begin(), members.end(), value) != members.end();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const Dialect& source_dialect(std::optional<std::string_view> source_type) {
  return source_type ? dialect_of(*source_type) : kGenericDialect;
}

}  // namespace

bool has_literal_forms(const Dialect& dialect) {
  return dialect.literals != LiteralForms::Fallback;
}

const LiteralForm& timestamp_form(const Dialect& dialect) {
  return kTimestampForms[static_cast<std::size_t>(dialect.literals)];
}

const LiteralForm& date_form(const Dialect& dialect) {
  return kDateForms[static_cast<std::size_t>(dialect.literals)];
}

const LiteralForm& text_form_for(const Dialect& dialect) {
  return dialect.national_text ? kStringForms.front() : kStringForms.back();
}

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
  return timestamp_form(source_dialect(source_type));
}

const LiteralForm& date_form(std::optional<std::string_view> source_type) {
  return date_form(source_dialect(source_type));
}

const LiteralForm& text_form_for(std::optional<std::string_view> source_type) {
  return text_form_for(source_dialect(source_type));
}

std::string quote_literal_text(std::optional<std::string_view> source_type, std::string_view text) {
  bool backslashes = source_dialect(source_type).backslash_escapes;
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
  for (const auto& row : kDialects) {
    if (has_literal_forms(row)) names.emplace_back(row.adapter_type);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorix::core
