#include "quorix/core/value_travel.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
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

// --- Source columns --------------------------------------------------------

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The digits of "(p)" or "(p,s)" after `prefix` at the start of `type`, as
// PostgreSQL and SQLite write a declared precision; nothing without them or
// when the rest of the name is more than that.
struct Precision {
  int precision = 0;
  int scale = 0;
};
std::optional<Precision> precision_of(std::string_view type) {
  std::size_t open = type.find('(');
  if (open == std::string_view::npos || type.back() != ')') return std::nullopt;
  std::string_view inside = type.substr(open + 1, type.size() - open - 2);
  Precision out;
  const char* end = inside.data() + inside.size();
  auto [after_p, error_p] = std::from_chars(inside.data(), end, out.precision);
  if (error_p != std::errc()) return std::nullopt;
  const char* rest = after_p;
  while (rest != end && *rest == ' ') ++rest;
  if (rest != end) {
    if (*rest != ',') return std::nullopt;
    ++rest;
    while (rest != end && *rest == ' ') ++rest;
    auto [after_s, error_s] = std::from_chars(rest, end, out.scale);
    if (error_s != std::errc() || after_s != end) return std::nullopt;
  }
  if (out.precision < 1 || out.scale < 0 || out.scale > out.precision) return std::nullopt;
  return out;
}

std::string decimal_type(const Precision& p) {
  return "DECIMAL(" + std::to_string(p.precision) + "," + std::to_string(p.scale) + ")";
}

SourceTravel escaped(std::string_view source_text, SqlFlavour flavour, std::string cast_to = {}) {
  std::string back = unescape_text_sql("{c}", SqlFlavour::Duckdb);
  if (!cast_to.empty()) back = "CAST(" + back + " AS " + cast_to + ")";
  return {escape_text_sql(source_text, flavour), back};
}

// Days or microseconds since 1970 as text, or PostgreSQL's 'infinity' and
// '-infinity': exact for BC dates and whatever the session's DateStyle.
constexpr std::string_view kPgDateDays =
    "CASE WHEN isfinite({c}) THEN ({c} - DATE '1970-01-01')::text ELSE {c}::text END";
std::string pg_timestamp_micros(std::string_view value) {
  std::string v(value);
  return "CASE WHEN isfinite(" + v + ") THEN ((" + v +
         "::date - DATE '1970-01-01')::bigint * 86400000000 + round(extract(epoch FROM " + v +
         "::time) * 1000000)::bigint)::text ELSE " + v + "::text END";
}
constexpr std::string_view kTravelMark = "'~'";
constexpr std::string_view kInfinite = "{c} IN ('infinity', '-infinity')";

std::optional<SourceTravel> postgres_travel(std::string_view type_name) {
  const std::string type = lower(type_name);
  if (type == "text" || type == "name" || type == "\"char\"" || type == "citext" ||
      type.ends_with(".citext") || starts_with(type, "character varying")) {
    return escaped("{c}::text", SqlFlavour::Postgres);
  }
  if (starts_with(type, "character")) {  // blank-padded to its length, as it is stored
    auto length = precision_of(type);
    std::string padded = "rpad({c}::text, " + std::to_string(length ? length->precision : 1) + ")";
    return escaped(padded, SqlFlavour::Postgres);
  }
  if (type == "json" || type == "jsonb") return escaped("{c}::text", SqlFlavour::Postgres, "JSON");
  if (type == "double precision") return SourceTravel{"{c}::text", "CAST({c} AS DOUBLE)"};
  if (type == "real") return SourceTravel{"{c}::text", "CAST({c} AS FLOAT)"};
  if (starts_with(type, "numeric")) return SourceTravel{"{c}::text", ""};
  if (type == "date") {
    return SourceTravel{std::string(kPgDateDays),
                        "CASE WHEN " + std::string(kInfinite) +
                            " THEN CAST({c} AS DATE) ELSE CAST(DATE '1970-01-01' + CAST({c} AS "
                            "INTEGER) AS DATE) END"};
  }
  if (starts_with(type, "timestamp") && type.ends_with("without time zone")) {
    return SourceTravel{pg_timestamp_micros("{c}"),
                        "CASE WHEN " + std::string(kInfinite) +
                            " THEN CAST({c} AS TIMESTAMP) ELSE make_timestamp(CAST({c} AS "
                            "BIGINT)) END"};
  }
  if (starts_with(type, "timestamp") && type.ends_with("with time zone")) {
    // The instant in UTC; added to the epoch as microseconds, whatever the
    // cache's time zone.
    return SourceTravel{pg_timestamp_micros("({c} AT TIME ZONE 'UTC')"),
                        "CASE WHEN " + std::string(kInfinite) +
                            " THEN CAST({c} AS TIMESTAMPTZ) ELSE to_timestamp(0) + "
                            "to_microseconds(CAST({c} AS BIGINT)) END"};
  }
  if (starts_with(type, "time") && type.ends_with("without time zone")) {
    return SourceTravel{"{c}::text", "CAST({c} AS TIME)"};
  }
  if (starts_with(type, "time") && type.ends_with("with time zone")) {
    // In UTC: a file keeps a time's instant, not its offset.
    return SourceTravel{"({c} AT TIME ZONE 'UTC')::text", "CAST({c} AS TIMETZ)"};
  }
  if (type == "bytea") return SourceTravel{"encode({c}, 'hex')", "unhex({c})"};
  return std::nullopt;
}

// A real as text of 17 significant digits (which a double reads back
// exactly), other values as their text; SQLite's affinity lets a column of
// any declared type hold either.
constexpr std::string_view kSqliteNumberText =
    "CASE WHEN typeof({c}) = 'real' THEN printf('%!.17g', {c}) ELSE CAST({c} AS TEXT) END";

// By SQLite's rules of affinity, in their order.
std::optional<SourceTravel> sqlite_travel(std::string_view type_name) {
  const std::string type = upper(type_name);
  if (contains(type, "INT")) return std::nullopt;
  if (contains(type, "CHAR") || contains(type, "CLOB") || contains(type, "TEXT")) {
    return escaped("{c}", SqlFlavour::Sqlite);
  }
  if (contains(type, "BLOB")) {  // hex() of NULL is the empty text
    return SourceTravel{"CASE WHEN {c} IS NULL THEN NULL ELSE hex({c}) END", "unhex({c})"};
  }
  if (type.empty()) return std::nullopt;  // values of any kind: the engine types them
  if (contains(type, "REAL") || contains(type, "FLOA") || contains(type, "DOUB")) {
    return SourceTravel{std::string(kSqliteNumberText), "CAST({c} AS DOUBLE)"};
  }
  // NUMERIC affinity: a declared DECIMAL(p,s) is kept; the engine would
  // type the column from its values.
  if (starts_with(type, "DECIMAL") || starts_with(type, "NUMERIC")) {
    auto precision = precision_of(type);
    if (precision && precision->precision <= 38) {
      return SourceTravel{std::string(kSqliteNumberText),
                          "CAST({c} AS " + decimal_type(*precision) + ")"};
    }
  }
  return std::nullopt;
}

// DuckDB prints every value of its own types as text it reads back exactly:
// every column but the plain integers and booleans travels as that text,
// escaped where it may hold a backslash or a carriage return, and binary
// as hex.
std::optional<SourceTravel> duckdb_travel(std::string_view type_name) {
  const std::string type = upper(type_name);
  static constexpr std::array<std::string_view, 8> kAsTheyAre = {
      "BOOLEAN", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER",
  };
  if (std::find(kAsTheyAre.begin(), kAsTheyAre.end(), type) != kAsTheyAre.end()) {
    return std::nullopt;
  }
  if (type == "VARCHAR") return escaped("{c}", SqlFlavour::Duckdb);
  if (type == "BLOB") return SourceTravel{"hex({c})", "unhex({c})"};
  std::string own(type_name);
  switch (duckdb_family(type_name)) {
    case TypeFamily::Integer:
    case TypeFamily::Decimal:
    case TypeFamily::Float:
    case TypeFamily::Boolean:
    case TypeFamily::Date:
    case TypeFamily::Time:
    case TypeFamily::Timestamp:
      return SourceTravel{"CAST({c} AS VARCHAR)", "CAST({c} AS " + own + ")"};
    default:
      return escaped("CAST({c} AS VARCHAR)", SqlFlavour::Duckdb, own);
  }
}

}  // namespace

std::optional<SourceTravel> source_travel(std::string_view adapter_type,
                                          std::string_view type_name) {
  std::optional<SourceTravel> travel;
  if (adapter_type == "postgres") travel = postgres_travel(type_name);
  if (adapter_type == "sqlite") travel = sqlite_travel(type_name);
  if (adapter_type == "duckdb") travel = duckdb_travel(type_name);
  if (!travel) return travel;
  // Every value that travels in another form leads with a mark: the engine
  // then reads none of them as JSON (which it rewrites) or as a number (it
  // types a column without a declared type from its values, and '007' would
  // become 7).
  travel->source_sql = std::string(kTravelMark) + " || (" + travel->source_sql + ")";
  std::string unmarked = "substr({c}, 2)";
  std::string back;
  std::string_view cast = travel->cast_back;
  for (std::size_t at = 0; at < cast.size();) {
    if (cast.substr(at, 3) == "{c}") {
      back += unmarked;
      at += 3;
    } else {
      back += cast[at++];
    }
  }
  travel->cast_back = back;
  return travel;
}

std::string unmarked_sql(std::string_view column_sql) {
  return "substr(" + std::string(column_sql) + ", 2)";
}

NumericCast numeric_cast_back(std::string_view column_sql, std::string_view type_name,
                              const NumericValues& values) {
  const std::string column(column_sql);
  auto declared = precision_of(lower(type_name));
  if (declared && declared->precision <= 38) {
    if (!values.specials) return {"CAST(" + column + " AS " + decimal_type(*declared) + ")", ""};
  } else if (!values.specials && values.whole + values.scale <= 38) {
    return {"CAST(" + column + " AS DECIMAL(38," + std::to_string(values.scale) + "))", ""};
  }
  if (values.significant <= 15 && values.whole <= 308) {
    return {"CAST(" + column + " AS DOUBLE)", ""};
  }
  std::string decimal =
      declared && declared->precision <= 38 ? decimal_type(*declared) : "DECIMAL(38)";
  std::string digits = std::to_string(std::max(values.significant, values.whole + values.scale));
  return {"", std::string("holds ") +
                  (values.specials ? "NaN or Infinity beside values" : "values") + " of up to " +
                  digits + " digits, which neither " + decimal + " nor DOUBLE holds exactly"};
}

}  // namespace quorix::core
