#include "quorix/core/value_travel.hpp"

#include <array>
#include <cctype>
#include <utility>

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

}  // namespace quorix::core
