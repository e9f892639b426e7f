#include "quorix/core/value_travel.hpp"

#include <array>
#include <cctype>
#include <utility>

#include "quorix/core/errors.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace quorix::core {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The name of a carriage return in the flavour's SQL.
std::string_view carriage_return(SqlFlavour flavour) {
  return flavour == SqlFlavour::Sqlite ? "char(13)" : "chr(13)";
}

std::string replace_call(std::string_view inner, std::string_view from, std::string_view to) {
  std::string out = "replace(";
  out += inner;
  out += ", ";
  out += from;
  out += ", ";
  out += to;
  out += ")";
  return out;
}

}  // namespace

std::string_view family_name(TypeFamily family) {
  switch (family) {
    case TypeFamily::Text:
      return "text";
    case TypeFamily::Integer:
      return "integer";
    case TypeFamily::Decimal:
      return "decimal";
    case TypeFamily::Float:
      return "float";
    case TypeFamily::Boolean:
      return "boolean";
    case TypeFamily::Date:
      return "date";
    case TypeFamily::Time:
      return "time";
    case TypeFamily::Timestamp:
      return "timestamp";
    case TypeFamily::Binary:
      return "binary";
    case TypeFamily::Nested:
      return "nested";
    case TypeFamily::Json:
      return "json";
    case TypeFamily::Other:
      return "other";
  }
  return "other";
}

TypeFamily duckdb_family(std::string_view duckdb_type) {
  const std::string type = upper(duckdb_type);
  if (type.ends_with("]") || starts_with(type, "STRUCT") || starts_with(type, "MAP") ||
      starts_with(type, "UNION")) {
    return TypeFamily::Nested;
  }
  if (starts_with(type, "DECIMAL") || starts_with(type, "NUMERIC")) return TypeFamily::Decimal;
  if (starts_with(type, "TIMESTAMP") || starts_with(type, "DATETIME")) {
    return TypeFamily::Timestamp;
  }
  if (starts_with(type, "TIME")) return TypeFamily::Time;  // TIME, TIME WITH TIME ZONE
  static constexpr std::array<std::pair<std::string_view, TypeFamily>, 22> kNames = {{
      {"VARCHAR", TypeFamily::Text},      {"UUID", TypeFamily::Text},
      {"ENUM", TypeFamily::Text},         {"BIT", TypeFamily::Text},
      {"TINYINT", TypeFamily::Integer},   {"SMALLINT", TypeFamily::Integer},
      {"INTEGER", TypeFamily::Integer},   {"BIGINT", TypeFamily::Integer},
      {"HUGEINT", TypeFamily::Integer},   {"UTINYINT", TypeFamily::Integer},
      {"USMALLINT", TypeFamily::Integer}, {"UINTEGER", TypeFamily::Integer},
      {"UBIGINT", TypeFamily::Integer},   {"UHUGEINT", TypeFamily::Integer},
      {"FLOAT", TypeFamily::Float},       {"DOUBLE", TypeFamily::Float},
      {"BOOLEAN", TypeFamily::Boolean},   {"DATE", TypeFamily::Date},
      {"BLOB", TypeFamily::Binary},       {"JSON", TypeFamily::Json},
      {"INTERVAL", TypeFamily::Other},    {"VARINT", TypeFamily::Integer},
  }};
  for (const auto& [name, family] : kNames) {
    if (type == name || (name == "ENUM" && starts_with(type, "ENUM("))) return family;
  }
  return TypeFamily::Other;
}

std::optional<SqlFlavour> sql_flavour(std::string_view adapter_type) {
  if (adapter_type == "duckdb") return SqlFlavour::Duckdb;
  if (adapter_type == "postgres") return SqlFlavour::Postgres;
  if (adapter_type == "sqlite") return SqlFlavour::Sqlite;
  return std::nullopt;
}

// A backslash is always followed by 0 or 1 in the escaped form, so \1 is
// read first (it never starts inside \0 followed by a 1, as in \01) and
// every \0 left is a backslash.
std::string escape_text_sql(std::string_view column_sql, SqlFlavour flavour) {
  return replace_call(replace_call(column_sql, "'\\'", "'\\0'"), carriage_return(flavour), "'\\1'");
}

std::string unescape_text_sql(std::string_view column_sql, SqlFlavour flavour) {
  return replace_call(replace_call(column_sql, "'\\1'", carriage_return(flavour)), "'\\0'", "'\\'");
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\0";
    } else if (c == '\r') {
      out += "\\1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_text(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size() &&
        (escaped[i + 1] == '0' || escaped[i + 1] == '1')) {
      out += escaped[i + 1] == '0' ? '\\' : '\r';
      ++i;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------- seeds

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number written by the digits of text[from, from + count), or -1.
int digits_at(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// YYYY-MM-DD at the start of `text`, a day of the calendar (year 1 to 9999).
bool calendar_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

// HH:MM:SS at `from`, a time of day.
bool clock_time(std::string_view text, std::size_t from) {
  if (text.size() != from + 8 || text[from + 2] != ':' || text[from + 5] != ':') return false;
  int hour = digits_at(text, from, 2), minute = digits_at(text, from + 3, 2),
      second = digits_at(text, from + 6, 2);
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

SeedField seed_field(std::string_view text) {
  SeedField field;
  if (text.size() == 10 && calendar_date(text)) {
    field.shape = SeedShape::Date;
    return field;
  }
  if (text.size() == 19 && text[10] == ' ' && calendar_date(text) && clock_time(text, 11)) {
    field.shape = SeedShape::Timestamp;
    return field;
  }
  std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  std::size_t whole = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++whole;
  if (whole == 0) return field;
  if (at < text.size()) {
    if (text[at] != '.') return field;
    std::size_t point = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == point || at != text.size()) return field;
    field.places = at - point;
  }
  field.shape = SeedShape::Number;
  return field;
}

bool seed_null_text(std::string_view text) {
  std::size_t first = 0, last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  std::string_view inner = text.substr(first, last - first);
  if (inner.empty()) return true;
  return upper(inner) == "NULL";
}

bool seed_values_as_written(std::string_view adapter_type) { return adapter_type == "duckdb"; }

std::string seed_text_table(std::string_view tmp_fqn) {
  std::string name(tmp_fqn);
  if (name.ends_with(kTmpSuffix)) name.resize(name.size() - kTmpSuffix.size());
  return name + "__quorix_raw";
}

std::string seed_text_column(std::size_t index) { return "c" + std::to_string(index + 1); }

std::string seed_cast_statement(std::string_view table_sql, std::string_view text_table_sql,
                                const std::vector<SeedColumnCast>& columns,
                                std::optional<SqlFlavour> flavour) {
  std::string sql = "CREATE TABLE ";
  sql += table_sql;
  sql += " AS SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const SeedColumnCast& column = columns[i];
    std::string value = seed_text_column(i);
    if (column.decode) {
      if (!flavour) throw InvalidValue("an escaped seed column needs a SQL flavour");
      value = unescape_text_sql(value, *flavour);
    }
    if (i > 0) sql += ", ";
    sql += "CAST(" + value + " AS " + column.type + ") AS " + column.name_sql;
  }
  sql += " FROM ";
  sql += text_table_sql;
  return sql;
}

std::string csv_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quorix::core
