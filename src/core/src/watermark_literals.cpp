/*
 * Holds the per-dialect literal forms (prefix and suffix around a value's text) for timestamps,
 * dates, instants and strings, indexed by a dialect's LiteralForms value, and the helpers that
 * write values into them. It classifies column types, quotes and checks literal text, formats
 * dates and times (converting offset times to UTC through day-number arithmetic), and rewrites
 * SQLite comparisons so that text order matches instant order. A fixed table of source column
 * types decides which watermark kind a source or cache column has. The last helpers build DuckDB
 * queries that read a watermark subquery's type and value.
 */
#include "quorix/core/watermark_literals.hpp"

#include <algorithm>
#include <cstdio>

namespace quorix::core {

// Each row is a name, a prefix and a suffix; wrap_literal puts text X between them, so the
// PostgreSQL row gives 'X'::TIMESTAMP. Row order must follow the LiteralForms enum, with the
// default row last.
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

// Same row order as kTimestampForms; only the type conversion differs.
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

// A watermark that carries a time zone: its UTC wall time with the zone
// written beside it, in a type that each source compares as an instant.
// SQLite keeps date-times as UTC text; watermark_condition compares them.
const std::array<LiteralForm, 13> kInstantForms = {{
    {"_tstz_postgres", "'", "+00:00'::TIMESTAMPTZ"},
    {"_tstz_redshift", "'", "+00:00'::TIMESTAMPTZ"},
    {"_tstz_mysql", "'", "+00:00'"},
    {"_tstz_sqlserver", "CAST('", " +00:00' AS DATETIMEOFFSET(6))"},
    {"_tstz_oracle", "TO_TIMESTAMP_TZ('", " +00:00', 'YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM')"},
    {"_tstz_snowflake", "TO_TIMESTAMP_TZ('", " +00:00', 'YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM')"},
    {"_tstz_bigquery", "TIMESTAMP '", "+00:00'"},
    {"_tstz_databricks", "TIMESTAMP '", "+00:00'"},
    {"_tstz_clickhouse", "toDateTime64('", "', 6, 'UTC')"},
    {"_tstz_trino", "TIMESTAMP '", " UTC'"},
    {"_tstz_duckdb", "TIMESTAMPTZ '", "+00:00'"},
    {"_tstz_sqlite", "'", "'"},
    {"_tstz_default", "'", "+00:00'"},
}};

// A dialect's LiteralForms is its position in the three tables above.
static_assert(static_cast<std::size_t>(LiteralForms::Fallback) + 1 == 13);

// The N'' form is used for dialects with national_text, and plain quotes for every other dialect.
const std::array<LiteralForm, 2> kStringForms = {{
    {"_str_sqlserver", "N'", "'"},
    {"_str_default", "'", "'"},
}};

namespace {

bool in(std::string_view value, std::initializer_list<std::string_view> members) {
  return std::find(members.begin(), members.end(), value) != members.end();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// With no source type, the generic dialect decides quoting and literal forms.
const Dialect& source_dialect(std::optional<std::string_view> source_type) {
  return source_type ? dialect_of(*source_type) : kGenericDialect;
}

}  // namespace

// Fallback is the last index in the tables, so a dialect on it gets the default rows.
bool has_literal_forms(const Dialect& dialect) {
  return dialect.literals != LiteralForms::Fallback;
}

const LiteralForm& timestamp_form(const Dialect& dialect) {
  return kTimestampForms[static_cast<std::size_t>(dialect.literals)];
}

const LiteralForm& date_form(const Dialect& dialect) {
  return kDateForms[static_cast<std::size_t>(dialect.literals)];
}

const LiteralForm& instant_form(const Dialect& dialect) {
  return kInstantForms[static_cast<std::size_t>(dialect.literals)];
}

// front() is the N'' row and back() the plain row.
const LiteralForm& text_form_for(const Dialect& dialect) {
  return dialect.national_text ? kStringForms.front() : kStringForms.back();
}

// Matches whole, lowercase names only, so "INTEGER" or "varchar(10)" fall to Text, as does a
// missing type.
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

const LiteralForm& instant_form(std::optional<std::string_view> source_type) {
  return instant_form(source_dialect(source_type));
}

const LiteralForm& text_form_for(std::optional<std::string_view> source_type) {
  return text_form_for(source_dialect(source_type));
}

// Doubles each single quote, and each backslash where the dialect treats backslash as an escape,
// without adding the outer quotes: O'Brien becomes O''Brien.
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

// Accepts an optional sign, digits with at most one point (at least one digit), and an optional
// exponent that needs digits, with nothing after. "-1.5e3", ".5" and "5." pass; "1e", "+" and
// "1.2.3" fail because the second point stops the loop before the end.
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

// Only PostgreSQL, DuckDB and SQLite have rows; any other dialect gets nullopt. SQLite has no NaN
// literal, so NaN is NULL, and ±9e999 is beyond the double range, which SQLite reads as infinity.
std::optional<std::string_view> non_finite_literal(std::optional<std::string_view> source_type,
                                                   NonFinite which) {
  // NaN, +infinity, -infinity.
  using Row = std::array<std::string_view, 3>;
  static constexpr Row kPostgres = {"'NaN'::float8", "'Infinity'::float8", "'-Infinity'::float8"};
  static constexpr Row kDuckdb = {"'NaN'::DOUBLE", "'Infinity'::DOUBLE", "'-Infinity'::DOUBLE"};
  static constexpr Row kSqlite = {"NULL", "9e999", "-9e999"};
  const Row* row = nullptr;
  switch (source_dialect(source_type).literals) {
    case LiteralForms::Postgres:
      row = &kPostgres;
      break;
    case LiteralForms::Duckdb:
      row = &kDuckdb;
      break;
    case LiteralForms::Sqlite:
      row = &kSqlite;
      break;
    default:
      return std::nullopt;
  }
  // which indexes the row, so the NonFinite enum must keep the order NaN, +infinity, -infinity.
  return (*row)[static_cast<std::size_t>(which)];
}

std::string date_text(int year, int month, int day) {
  char buffer[32];
  // Zero-padded to four and two digits; the buffer leaves room for wider values.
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

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard
// Hinnant's civil calendar algorithms).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year. Trace for 1970-01-01:
  // y=1969, era=4, yoe=369, doy=306, doe=135080, and 4·146097+135080−719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  // The inverse of days_from_civil: 0 gives 1970-01-01, and -1 gives 1969-12-31.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

// Converts a local time with its offset from UTC to UTC text. 00:30 at offset +01:00
// (3,600,000,000 µs) comes out as 23:30 of the day before.
std::string utc_timestamp_text(int year, int month, int day, int hour, int minute, int second,
                               int microsecond, long long offset_microseconds) {
  constexpr long long kDay = 86'400'000'000LL;
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  long long total = days * kDay + ((hour * 60LL + minute) * 60 + second) * 1'000'000 + microsecond -
                    offset_microseconds;
  // Floor division: for total = -1 µs, truncation gives day 0, but the negative remainder moves it
  // to day -1 with micros = kDay − 1, that is 1969-12-31 23:59:59.999999.
  days = total / kDay - (total % kDay < 0 ? 1 : 0);
  long long micros = total - days * kDay;
  long long y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  long long seconds = micros / 1'000'000;
  return timestamp_text(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                        static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                        static_cast<int>(seconds % 60), static_cast<int>(micros % 1'000'000));
}

namespace {

// SQLite text of a date-time in any of the forms its date functions read
// (a "T" or a blank, a fraction of any length or none, "Z" or an offset, a
// date alone) as "YYYY-MM-DD HH:MM:SS.ffffff" in UTC, which compares as
// text in the order of the instants. strftime gives the UTC second without
// the fraction (its own arithmetic keeps milliseconds only); the fraction's
// first six digits follow, padded with zeros.
std::string sqlite_instant_text(std::string_view x) {
  // x is an SQL expression used several times. The first 19 characters plus whatever follows the
  // fraction (the offset or Z) go to strftime; the fraction's digits from position 21 are padded
  // to six. For ":SS.123+02:00" the result is the UTC second followed by ".123000".
  std::string e(x);
  return "(strftime('%Y-%m-%d %H:%M:%S', substr(" + e + ", 1, 19) || ltrim(substr(" + e +
         ", 20), '.0123456789')) || '.' || substr(CASE WHEN substr(" + e +
         ", 20, 1) = '.' THEN substr(" + e + ", 21, length(" + e + ") - 20 - length(ltrim(substr(" +
         e + ", 21), '0123456789'))) ELSE '' END || '000000', 1, 6))";
}

}  // namespace

namespace {

// A quoted text that begins with a date, "'YYYY-MM-DD".
bool quoted_date(std::string_view literal) {
  // 'd' stands for a digit and any other character must match exactly; only the start of the
  // literal is checked.
  constexpr std::string_view kShape = "'dddd-dd-dd";
  if (literal.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(literal[i]) : literal[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

WatermarkSides watermark_sides(std::optional<std::string_view> source_type, std::string_view column,
                               std::string_view literal) {
  // Only for SQLite with a literal that starts with a quoted date are both sides rewritten to UTC
  // text; every other case compares the column and the literal as given.
  if (source_dialect(source_type).literals == LiteralForms::Sqlite && quoted_date(literal)) {
    return {sqlite_instant_text(column), sqlite_instant_text(literal)};
  }
  return {std::string(column), std::string(literal)};
}

namespace {

struct KindRow {
  std::string_view adapter_type;
  std::string_view declared;  // the type's name, exactly as the source declares it
  WatermarkKind kind;
};

// The source columns a watermark may be compared with on their source (the
// cache's values are DuckDB's, read by the duckdb rows); a
// PostgreSQL time with a precision ("timestamp(3) without time zone") is
// matched by its words around the parenthesis.
constexpr std::array<KindRow, 19> kSourceKinds = {{
    {"postgres", "smallint", WatermarkKind::integer},
    {"postgres", "integer", WatermarkKind::integer},
    {"postgres", "bigint", WatermarkKind::integer},
    {"postgres", "date", WatermarkKind::date},
    {"postgres", "timestamp without time zone", WatermarkKind::timestamp},
    {"postgres", "timestamp with time zone", WatermarkKind::instant},
    {"duckdb", "TINYINT", WatermarkKind::integer},
    {"duckdb", "SMALLINT", WatermarkKind::integer},
    {"duckdb", "INTEGER", WatermarkKind::integer},
    {"duckdb", "BIGINT", WatermarkKind::integer},
    {"duckdb", "HUGEINT", WatermarkKind::integer},
    {"duckdb", "UTINYINT", WatermarkKind::integer},
    {"duckdb", "USMALLINT", WatermarkKind::integer},
    {"duckdb", "UINTEGER", WatermarkKind::integer},
    {"duckdb", "UBIGINT", WatermarkKind::integer},
    {"duckdb", "UHUGEINT", WatermarkKind::integer},
    {"duckdb", "DATE", WatermarkKind::date},
    {"duckdb", "TIMESTAMP", WatermarkKind::timestamp},
    {"duckdb", "TIMESTAMP WITH TIME ZONE", WatermarkKind::instant},
}};

// "timestamp(3) without time zone" as "timestamp without time zone".
std::string without_precision(std::string_view type) {
  // Removes the first parenthesised group when it holds only digits, or nothing: "timestamp(3)
  // with time zone" becomes "timestamp with time zone", while "numeric(10,2)" is unchanged. When
  // no '(' is found, find(')', npos) also returns npos.
  std::size_t open = type.find('(');
  std::size_t close = type.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(type);
  for (std::size_t i = open + 1; i < close; ++i) {
    if (!is_digit(type[i])) return std::string(type);
  }
  return std::string(type.substr(0, open)) + std::string(type.substr(close + 1));
}

// Linear scan with exact, case-sensitive matching of both adapter and type; no match gives none.
WatermarkKind kind_of(std::string_view adapter_type, std::string_view declared) {
  for (const KindRow& row : kSourceKinds) {
    if (row.adapter_type == adapter_type && row.declared == declared) return row.kind;
  }
  return WatermarkKind::none;
}

}  // namespace

// Cache columns always use the duckdb rows.
WatermarkKind cache_value_kind(std::string_view duckdb_type) {
  return kind_of("duckdb", duckdb_type);
}

WatermarkKind source_column_kind(std::string_view adapter_type, std::string_view declared_type) {
  // Only PostgreSQL names are stripped of a precision; other adapters need the declared text to
  // match exactly.
  if (adapter_type == "postgres") return kind_of(adapter_type, without_precision(declared_type));
  return kind_of(adapter_type, declared_type);
}

// True only for adapters that have rows in kSourceKinds: postgres and duckdb.
bool takes_watermarks(std::string_view adapter_type) {
  return std::any_of(kSourceKinds.begin(), kSourceKinds.end(),
                     [&](const KindRow& row) { return row.adapter_type == adapter_type; });
}

std::string watermark_type_query(std::string_view subquery) {
  // DESCRIBE of the select reports the subquery's result type under the column name
  // quorix_watermark.
  return "DESCRIBE SELECT " + std::string(subquery) + " AS quorix_watermark";
}

// The second column tells whether a date or time watermark is finite (dates and timestamps can be
// infinity); for every other kind it is the constant true.
std::string watermark_value_query(std::string_view subquery, WatermarkKind kind) {
  bool temporal = kind == WatermarkKind::date || kind == WatermarkKind::timestamp ||
                  kind == WatermarkKind::instant;
  std::string finite = temporal ? "isfinite(quorix_watermark)" : "true";
  return "SELECT quorix_watermark, " + finite + " FROM (SELECT " + std::string(subquery) +
         " AS quorix_watermark)";
}

// Names of the dialects with their own literal forms, sorted, so the list comes out in the same
// order whatever the order of kDialects.
std::vector<std::string> literal_dialects() {
  std::vector<std::string> names;
  for (const auto& row : kDialects) {
    if (has_literal_forms(row)) names.emplace_back(row.adapter_type);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorix::core
