#include "quorix/core/value_travel.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <utility>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/duckdb_types.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/text.hpp"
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
    // The reader's decimal drops trailing zeros before it counts places.
    std::size_t last = at;
    while (last > point && text[last - 1] == '0') --last;
    field.places = last - point;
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

std::string travel_column(std::size_t index) { return "c" + std::to_string(index + 1); }

std::string seed_text_column(std::size_t index) { return travel_column(index); }

namespace {

// The type a PostgreSQL seed value is cast to before the column's own type
// takes it by assignment: a character or bit type without its length (an
// explicit cast to the length would cut the value), any other as it is.
std::string pg_assigned_from(std::string_view type) {
  const std::string lower = ascii_lower(type);
  if (lower.find('[') != std::string::npos || !lower.ends_with(')')) return std::string(type);
  static constexpr std::pair<std::string_view, std::string_view> kUnbounded[] = {
      {"character varying(", "varchar"},
      {"varchar(", "varchar"},
      {"character(", "bpchar"},
      {"char(", "bpchar"},
      {"bpchar(", "bpchar"},
      {"bit varying(", "varbit"},
      {"varbit(", "varbit"},
      {"bit(", "varbit"},
  };
  for (const auto& [prefix, unbounded] : kUnbounded) {
    if (starts_with(lower, prefix)) return std::string(unbounded);
  }
  return std::string(type);
}

}  // namespace

std::string seed_cast_statement(std::string_view table_sql, std::string_view text_table_sql,
                                const std::vector<SeedColumnCast>& columns,
                                std::optional<SqlFlavour> flavour) {
  const bool assigned = flavour == SqlFlavour::Postgres;
  // The text columns take the seed's names first, so that a value that
  // does not convert is reported under its column's name.
  std::string named;
  std::string declared;
  std::string select;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const SeedColumnCast& column = columns[i];
    std::string value = column.name_sql;
    if (column.decode) {
      if (!flavour) throw InvalidValue("an escaped seed column needs a SQL flavour");
      value = unescape_text_sql(value, *flavour);
    }
    if (i > 0) {
      select += ", ";
      named += ", ";
      declared += ", ";
    }
    std::string cast_to = column.type;
    if (assigned) cast_to = column.number ? "numeric" : pg_assigned_from(column.type);
    select += "CAST(" + value + " AS " + cast_to + ") AS " + column.name_sql;
    named += seed_text_column(i) + " AS " + column.name_sql;
    declared += column.name_sql + " " + column.type;
  }
  const std::string from =
      " FROM (SELECT " + named + " FROM " + std::string(text_table_sql) + ") AS _quorix_seed_text";
  if (assigned) {
    return "CREATE TABLE " + std::string(table_sql) + " (" + declared + "); INSERT INTO " +
           std::string(table_sql) + " SELECT " + select + from;
  }
  return "CREATE TABLE " + std::string(table_sql) + " AS SELECT " + select + from;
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

// ---------------------------------------------------------------- results

namespace quorix::core {

namespace {

std::string cast(std::string_view expression, std::string_view type) {
  std::string out = "CAST(";
  out += expression;
  out += " AS ";
  out += type;
  out += ")";
  return out;
}

// Escaped text travels behind this mark: the Sling engine reads some text
// as JSON and writes it back changed ("[]" arrives as "[] "), which text
// that starts with the mark never is.
constexpr std::string_view kTextMark = "'~'";

std::string marked(std::string_view escaped) {
  return std::string(kTextMark) + " || " + std::string(escaped);
}

std::string unmarked(std::string_view column_sql) {
  return "substr(" + std::string(column_sql) + ", 2)";
}

// The text of a DuckDB value of the column, as DuckDB prints it.
std::string as_text(std::string_view column_sql) { return cast(column_sql, "VARCHAR"); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, from.size()) == from) {
      out += to;
      at += from.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Whether a DuckDB type holds instants (TIMESTAMP WITH TIME ZONE).
bool holds_instants(std::string_view duckdb_type) {
  const std::string type = upper(duckdb_type);
  return duckdb_family(type) == TypeFamily::Timestamp &&
         (type == "TIMESTAMPTZ" || type.find("TIME ZONE") != std::string::npos);
}

// An instant ({c}) as the text of its wall time in UTC and "+00", which
// reads back as the same instant in every zone: DuckDB's own text of it is in
// the session's zone, whose offset of seconds (a local mean time, New York's
// -04:56:02 before 1883) it cuts to minutes. The infinities as their text.
constexpr std::string_view kInstantText =
    "CASE WHEN isfinite({c}) THEN CAST(timezone('UTC', {c}) AS VARCHAR) || '+00' ELSE CAST({c} "
    "AS VARCHAR) END";

std::string instant_text(std::string_view column_sql) {
  return replace_all(kInstantText, "{c}", column_sql);
}

// PostgreSQL's name for a DuckDB type without parameters.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kPostgresTypes = {{
    {"VARCHAR", "text"},
    {"UUID", "uuid"},
    {"BIT", "bit varying"},
    {"TINYINT", "smallint"},
    {"SMALLINT", "smallint"},
    {"INTEGER", "integer"},
    {"BIGINT", "bigint"},
    {"HUGEINT", "numeric(39,0)"},
    {"UTINYINT", "smallint"},
    {"USMALLINT", "integer"},
    {"UINTEGER", "bigint"},
    {"UBIGINT", "numeric(20,0)"},
    {"UHUGEINT", "numeric(39,0)"},
    {"VARINT", "numeric"},
    {"FLOAT", "real"},
    {"DOUBLE", "double precision"},
    {"BOOLEAN", "boolean"},
    {"DATE", "date"},
    {"TIME", "time"},
    {"TIME WITH TIME ZONE", "time with time zone"},
    {"TIMESTAMP WITH TIME ZONE", "timestamp with time zone"},
    {"BLOB", "bytea"},
    {"JSON", "json"},
    {"INTERVAL", "interval"},
}};

// One measure of a column in the flavour's SQL, with its label.
struct Measure {
  std::string sql;
  std::string_view label;
};

std::vector<Measure> column_measures(const ResultColumn& column, SqlFlavour flavour) {
  const std::string q = quote_identifier(column.name);
  std::vector<Measure> out{{"count(" + q + ")", "non-null values"}};
  TypeFamily family = duckdb_family(column.type);
  std::string_view text_type = flavour == SqlFlavour::Duckdb ? "VARCHAR" : "text";
  if (family == TypeFamily::Text || family == TypeFamily::Json) {
    out.push_back({"coalesce(sum(length(" + cast(q, text_type) + ")), 0)", "characters of text"});
  } else if (family == TypeFamily::Binary) {
    out.push_back({"coalesce(sum(octet_length(" + q + ")), 0)", "octets of binary"});
  }
  return out;
}

}  // namespace

bool decodes_results(std::optional<SqlFlavour> flavour) {
  return flavour == SqlFlavour::Duckdb || flavour == SqlFlavour::Postgres;
}

bool is_local_bucket(std::string_view bucket_type) { return bucket_type == "filesystem"; }

namespace {

// Whether a type within `type` (not `type` itself) is a UNION.
bool union_within(const DuckdbType& type) {
  for (const auto& child : type.children) {
    if (holds_kind(child, DuckdbType::Kind::Union)) return true;
  }
  return false;
}

// The refusal of a result column whose type a warehouse of `flavour` cannot
// be given as it is, naming the type; nothing when it can.
std::optional<RefusedColumn> refused_type(const ResultColumn& column, SqlFlavour flavour) {
  const std::optional<DuckdbType> type = parse_duckdb_type(column.type);
  const std::string named = " (" + column.type + ")";
  if (!type) {
    if (duckdb_family(column.type) != TypeFamily::Nested) return std::nullopt;
    return RefusedColumn{column.name, "",
                         "values of a type no statement can declare" + named +
                             ": a STRUCT whose fields have no names, as DuckDB reads a UNION "
                             "back from a Parquet file it did not write with its types",
                         "convert it in the model, for instance with to_json({c})"};
  }
  if (!holds_kind(*type, DuckdbType::Kind::Union)) return std::nullopt;
  if (flavour == SqlFlavour::Postgres) {
    return RefusedColumn{column.name, "",
                         "values of a UNION type" + named +
                             ", which PostgreSQL has no type for (its json would read as a "
                             "STRUCT of one field)",
                         "convert it in the model, for instance with to_json({c}) or "
                         "union_extract({c}, 'member')"};
  }
  if (union_within(*type)) {
    return RefusedColumn{column.name, "",
                         "a UNION within a LIST, ARRAY, STRUCT, MAP or UNION" + named +
                             ", whose values travel as their text, which does not say which "
                             "member a value is of",
                         "make the UNION a column of its own, or convert it in the model, for "
                         "instance with to_json({c})"};
  }
  return std::nullopt;
}

}  // namespace

std::vector<RefusedColumn> refused_column_checks(const std::vector<ResultColumn>& columns,
                                                 std::optional<SqlFlavour> decoding) {
  const bool decodes = decodes_results(decoding);
  std::vector<RefusedColumn> out;
  for (const auto& column : columns) {
    const std::string q = quote_identifier(column.name);
    const TypeFamily family = duckdb_family(column.type);
    if (decodes) {
      if (auto refused = refused_type(column, *decoding)) {
        out.push_back(std::move(*refused));
        continue;
      }
    }
    if (family == TypeFamily::Text || family == TypeFamily::Json) {
      const std::string text = as_text(q);
      out.push_back({column.name, "contains(" + text + ", chr(0))",
                     "a NUL character (chr(0)), which would not arrive whole",
                     "remove it in the model, for instance with replace({c}, chr(0), '')"});
      if (!decodes) {
        out.push_back({column.name, "contains(" + text + ", chr(13))",
                       "a carriage return (chr(13)), which the Sling engine would change "
                       "(CR LF arrives as LF) and this target cannot restore",
                       "remove it in the model, for instance with replace({c}, chr(13), '')"});
        out.push_back({column.name, text + " = '\\N'",
                       "the text \\N, which the Sling engine reads as NULL and this target "
                       "cannot restore",
                       "change it in the model"});
        if (family == TypeFamily::Text) {
          out.push_back({column.name, text + " LIKE '[%]'",
                         "text in square brackets ('[...]'), to which the Sling engine adds a "
                         "blank and this target cannot remove",
                         "change it in the model"});
        }
      }
    } else if (family == TypeFamily::Float && !decodes) {
      out.push_back({column.name, "isnan(" + q + ")",
                     "NaN, which the Sling engine would write as NULL",
                     "replace it in the model, or cast the column to text"});
      out.push_back({column.name, "isinf(" + q + ")",
                     "an infinite value, which this target cannot hold as a number",
                     "replace it in the model, or cast the column to text"});
    } else if (family == TypeFamily::Binary && !decodes) {
      out.push_back({column.name, "",
                     "binary data (BLOB), which the Sling engine would write into this target "
                     "as text",
                     "convert it in the model, for instance with hex({c}) or to_base64({c})"});
    } else if (family == TypeFamily::Nested && !decodes) {
      out.push_back({column.name, "",
                     "nested values (LIST, STRUCT or MAP), which the Sling engine would write "
                     "into this target as text",
                     "convert it in the model, for instance with to_json({c})"});
    } else if (decoding == SqlFlavour::Postgres && upper(column.type) == "TIMESTAMP_NS") {
      out.push_back({column.name, "epoch_ns(" + q + ") % 1000 <> 0",
                     "nanoseconds, which a PostgreSQL timestamp does not hold",
                     "round it in the model, for instance with {c}::TIMESTAMP"});
    }
  }
  return out;
}

namespace {

// Whether the interval `x` is one a Parquet file does not hold as it is.
std::string interval_changed_in_parquet(std::string_view x) {
  const std::string v(x);
  const std::string time = "(datepart('hour', " + v +
                           ")::BIGINT * 3600000000 + datepart('minute', " + v +
                           ") * 60000000 + datepart('microseconds', " + v + "))";
  return "(datepart('year', " + v + ") * 12 + datepart('month', " + v +
         ") < 0 OR datepart('day', " + v + ") < 0 OR " + time + " < 0 OR " + time +
         " % 1000 <> 0 OR " + time + " > 4294967295000)";
}

}  // namespace

namespace {

// A 128-bit integer, which DuckDB writes into Parquet as a double: it leaves
// as DECIMAL(38,0) instead.
bool leaves_as_decimal38(std::string_view type) { return type == "HUGEINT" || type == "UHUGEINT"; }

constexpr std::string_view kAsTextRemedy =
    "convert it in the model, for instance with CAST({c} AS VARCHAR)";

}  // namespace

std::vector<RefusedColumn> export_column_checks(const std::vector<ResultColumn>& columns) {
  constexpr std::string_view kIntervalWhat =
      "an interval with a negative part, a part below a millisecond or a time of more than 1193 "
      "hours, which the result's Parquet file would change";
  std::vector<RefusedColumn> out;
  for (const auto& column : columns) {
    const std::string q = quote_identifier(column.name);
    const std::string type = upper(column.type);
    if (type == "INTERVAL") {
      out.push_back(
          {column.name, interval_changed_in_parquet(q), std::string(kIntervalWhat), kAsTextRemedy});
    } else if (type == "INTERVAL[]") {
      out.push_back({column.name,
                     "list_bool_or(list_transform(" + q +
                         ", lambda quorix_x: " + interval_changed_in_parquet("quorix_x") + "))",
                     std::string(kIntervalWhat), kAsTextRemedy});
    } else if (leaves_as_decimal38(type)) {
      out.push_back({column.name,
                     q + " IS NOT NULL AND TRY_CAST(" + q + " AS DECIMAL(38,0)) IS NULL",
                     "an integer of more than 38 digits, which the result's Parquet file (a "
                     "DECIMAL(38,0) at most) cannot hold",
                     kAsTextRemedy});
    } else if (type == "TIME WITH TIME ZONE" || type == "TIMETZ") {
      out.push_back({column.name, "datepart('timezone', " + q + ") <> 0",
                     "times with a time zone other than UTC, whose offset the result's Parquet "
                     "file would drop",
                     kAsTextRemedy});
    }
  }
  return out;
}

namespace {

// The UNION a column of `duckdb_type` is, or nothing (also for a UNION
// with a UNION within, which travels nowhere: refused_type).
std::optional<DuckdbType> union_type(std::string_view duckdb_type) {
  if (!starts_with(upper(duckdb_type), "UNION")) return std::nullopt;
  std::optional<DuckdbType> type = parse_duckdb_type(duckdb_type);
  if (!type || type->kind != DuckdbType::Kind::Union || union_within(*type)) return std::nullopt;
  return type;
}

// The text a value of a UNION member travels as (travel_copy_statement).
std::string member_text(std::string_view value_sql, const DuckdbType& member) {
  const std::string type = duckdb_type_text(member);
  switch (duckdb_family(type)) {
    case TypeFamily::Float:
      return float_text_sql(value_sql, type);
    case TypeFamily::Binary:
      return "hex(" + std::string(value_sql) + ")";
    default:
      return as_text(value_sql);
  }
}

// DuckDB expression: a UNION value as text that names its member by place,
// "<place>" for a member's NULL, "<place>:<text>" else; NULL for NULL. The
// value's own text would not say which member it is of ('3' reads back as
// the first member that takes it).
std::string union_text_sql(std::string_view value_sql, const DuckdbType& type) {
  const std::string v(value_sql);
  std::string out = "CASE union_tag(" + v + ")";
  for (std::size_t i = 0; i < type.children.size(); ++i) {
    const std::string member = "union_extract(" + v + ", " + quote_literal(type.labels[i]) + ")";
    out += " WHEN " + quote_literal(type.labels[i]) + " THEN '" + std::to_string(i) +
           "' || coalesce(':' || " + member_text(member, type.children[i]) + ", '')";
  }
  return out + " END";
}

// The value union_text_sql wrote as `text_sql`, of the UNION `type`.
std::string union_from_text_sql(std::string_view text_sql, const DuckdbType& type) {
  const std::string t(text_sql);
  const std::string union_text = duckdb_type_text(type);
  std::string out = "CASE";
  for (std::size_t i = 0; i < type.children.size(); ++i) {
    const DuckdbType& member = type.children[i];
    const std::string member_type = duckdb_type_text(member);
    const std::string place = std::to_string(i);
    const std::string rest = "substr(" + t + ", " + std::to_string(place.size() + 2) + ")";
    const std::string value = duckdb_family(member_type) == TypeFamily::Binary
                                  ? "unhex(" + rest + ")"
                                  : cast(rest, member_type);
    const std::string name = quote_identifier(type.labels[i]);
    out += " WHEN " + t + " = '" + place + "' THEN " +
           cast("union_value(" + name + " := " + cast("NULL", member_type) + ")", union_text) +
           " WHEN starts_with(" + t + ", '" + place + ":') THEN " +
           cast("union_value(" + name + " := " + value + ")", union_text);
  }
  return out + " END";
}

}  // namespace

std::string export_select_list(const std::vector<ResultColumn>& columns) {
  std::string list;
  for (const auto& column : columns) {
    const std::string q = quote_identifier(column.name);
    if (!list.empty()) list += ", ";
    if (auto type = union_type(column.type)) {
      list += union_text_sql(q, *type) + " AS " + q;
    } else {
      list +=
          leaves_as_decimal38(upper(column.type)) ? "CAST(" + q + " AS DECIMAL(38,0)) AS " + q : q;
    }
  }
  return list.empty() ? "*" : list;
}

std::optional<std::pair<std::string, std::string>> case_twin_columns(
    const std::vector<ResultColumn>& columns) {
  std::unordered_map<std::string, const std::string*> seen;
  for (const auto& column : columns) {
    auto [at, added] = seen.emplace(ascii_lower(column.name), &column.name);
    if (!added) return std::pair{*at->second, column.name};
  }
  return std::nullopt;
}

std::optional<std::string> case_twin_refusal(std::string_view model,
                                             const std::vector<std::string>& names, ColumnsOf of) {
  std::vector<ResultColumn> columns;
  for (const auto& name : names) columns.push_back({name, ""});
  auto twins = case_twin_columns(columns);
  if (!twins) return std::nullopt;
  // Two columns of one name are no case difference: the refusal says so.
  std::string pair = twins->first == twins->second ? "two columns named '" + twins->first + "'"
                                                   : "columns '" + twins->first + "' and '" +
                                                         twins->second + "' differ only in case";
  return "QUORIX [" + std::string(model) + "]: " + pair +
         ", which no cache or target holds apart; rename one of them " +
         std::string(rename_place(of));
}

std::optional<std::string> too_wide_for_postgres(std::string_view failure, std::size_t columns) {
  const bool row = failure.find("row is too big") != std::string_view::npos;
  if (!row && failure.find("can have at most 1600 columns") == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t at = failure.find("ERROR: ");
  std::string_view server = at == std::string_view::npos ? failure : failure.substr(at);
  while (!server.empty() && (server.back() == '\n' || server.back() == ' ')) {
    server.remove_suffix(1);
  }
  return "its result of " + std::to_string(columns) +
         " columns does not fit in a row of a PostgreSQL table (" + std::string(server) +
         "): a row holds at most 1,600 columns and about 8 kB of values (a bigint or a double "
         "takes 8 bytes; long text is kept apart); select fewer columns in the model, or split "
         "it into models of fewer columns";
}

std::string target_column_type(std::string_view duckdb_type, SqlFlavour flavour) {
  if (flavour != SqlFlavour::Postgres) {
    std::optional<DuckdbType> type = parse_duckdb_type(duckdb_type);
    return type ? duckdb_type_text(*type) : std::string(duckdb_type);
  }
  const std::string type = upper(duckdb_type);
  switch (duckdb_family(type)) {
    case TypeFamily::Nested:
      return "json";
    case TypeFamily::Decimal:
      return "numeric" + type.substr(std::min(type.find('('), type.size()));
    case TypeFamily::Timestamp:
      return holds_instants(type) ? "timestamp with time zone" : "timestamp";
    default:
      break;
  }
  for (const auto& [name, pg] : kPostgresTypes) {
    if (type == name) return std::string(pg);
  }
  return "text";  // ENUM and the types PostgreSQL has no counterpart for keep their text
}

TypeFamily target_family(std::string_view catalog_type, SqlFlavour flavour) {
  if (flavour != SqlFlavour::Postgres) return duckdb_family(catalog_type);
  const std::string type = ascii_lower(catalog_type);
  const auto is = [&](std::string_view prefix) { return starts_with(type, prefix); };
  if (is("timestamp")) return TypeFamily::Timestamp;
  if (is("time")) return TypeFamily::Time;
  if (is("numeric") || is("decimal")) return TypeFamily::Decimal;
  if (is("json")) return TypeFamily::Json;
  if (type == "smallint" || type == "integer" || type == "bigint") return TypeFamily::Integer;
  if (type == "real" || type == "double precision") return TypeFamily::Float;
  if (type == "boolean") return TypeFamily::Boolean;
  if (type == "date") return TypeFamily::Date;
  if (type == "bytea") return TypeFamily::Binary;
  if (type == "array") return TypeFamily::Nested;
  if (type == "text" || is("character") || type == "uuid" || is("bit")) return TypeFamily::Text;
  return TypeFamily::Other;
}

TypeFamily expected_target_family(std::string_view duckdb_type, SqlFlavour flavour) {
  return target_family(target_column_type(duckdb_type, flavour), flavour);
}

bool travels_as_it_is(std::string_view duckdb_type) {
  static constexpr std::array<std::string_view, 8> kAsTheyAre = {
      "BOOLEAN", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER",
  };
  const std::string type = upper(duckdb_type);
  return duckdb_family(type) == TypeFamily::Decimal ||
         std::find(kAsTheyAre.begin(), kAsTheyAre.end(), type) != kAsTheyAre.end();
}

std::string float_text_sql(std::string_view value_sql, std::string_view float_type) {
  const bool single = upper(float_type) != "DOUBLE";
  const std::string v(value_sql);
  // The fewest significant digits from `from` whose text reads back as the
  // value (`to` always does).
  auto fewest = [&](int from, int to) {
    std::string out = "CASE";
    for (int count = from; count <= to; ++count) {
      const std::string printed = "printf('%." + std::to_string(count) + "g', " + v + ")";
      out += count < to ? " WHEN " + cast(printed, single ? "FLOAT" : "DOUBLE") + " = " + v +
                              " THEN " + printed
                        : " ELSE " + printed + " END";
    }
    return out;
  };
  // A normal value whose shortest text has at most 15 digits (6 for a FLOAT)
  // is that many digits correctly rounded; a subnormal one holds fewer bits,
  // so its shortest text can be as short as one digit.
  const int exact = single ? 9 : 17;
  return "CASE WHEN NOT isfinite(" + v + ") OR " + v + " = 0 THEN " + as_text(v) + " WHEN abs(" +
         v + ") >= " + (single ? "1.1754943508222875e-38" : "2.2250738585072014e-308") + " THEN " +
         fewest(single ? 6 : 15, exact) + " ELSE " + fewest(1, exact) + " END";
}

bool parquet_changes_type(std::string_view duckdb_type) {
  std::optional<DuckdbType> type = parse_duckdb_type(duckdb_type);
  return type &&
         (holds_kind(*type, DuckdbType::Kind::Enum) || holds_kind(*type, DuckdbType::Kind::Array) ||
          holds_kind(*type, DuckdbType::Kind::Union));
}

namespace {
constexpr std::string_view kTypeKey = "quorix_type_";
}  // namespace

std::string parquet_type_metadata(const std::vector<ResultColumn>& columns) {
  std::string entries;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!parquet_changes_type(columns[i].type)) continue;
    if (!entries.empty()) entries += ", ";
    entries += std::string(kTypeKey) + std::to_string(i) + ": " + quote_literal(columns[i].type);
  }
  return entries.empty() ? "" : "KV_METADATA {" + entries + "}";
}

std::string parquet_type_metadata_query(std::string_view parquet_path) {
  return "SELECT decode(key), decode(value) FROM parquet_kv_metadata(" +
         quote_literal(parquet_path) + ") WHERE starts_with(CAST(key AS VARCHAR), " +
         quote_literal(kTypeKey) + ")";
}

std::optional<std::size_t> parquet_type_key_column(std::string_view key) {
  if (!starts_with(key, kTypeKey) || key.size() == kTypeKey.size()) return std::nullopt;
  std::size_t index = 0;
  const char* end = key.data() + key.size();
  auto [after, error] = std::from_chars(key.data() + kTypeKey.size(), end, index);
  if (error != std::errc() || after != end) return std::nullopt;
  return index;
}

std::string result_copy_statement(std::string_view query, std::string_view parquet_path,
                                  const std::vector<ResultColumn>& columns) {
  const std::string metadata = parquet_type_metadata(columns);
  return "COPY (SELECT " + export_select_list(columns) + " FROM (" + std::string(query) + ")) TO " +
         quote_literal(parquet_path) + " (FORMAT PARQUET" +
         (metadata.empty() ? "" : ", " + metadata) + ")";
}

std::string result_relation(std::string_view parquet_path,
                            const std::vector<ResultColumn>& columns) {
  std::string list;
  bool cast_any = false;
  for (const auto& column : columns) {
    const std::string q = quote_identifier(column.name);
    if (!list.empty()) list += ", ";
    if (column.stored_type.empty() || column.stored_type == column.type) {
      list += q;
    } else if (auto type = union_type(column.type)) {
      list += union_from_text_sql(q, *type) + " AS " + q;
      cast_any = true;
    } else {
      list += cast(q, target_column_type(column.type, SqlFlavour::Duckdb)) + " AS " + q;
      cast_any = true;
    }
  }
  const std::string file = read_parquet_path(parquet_path);
  return cast_any ? "(SELECT " + list + " FROM " + file + ")" : file;
}

std::string travel_copy_statement(std::string_view result_path, std::string_view travel_path,
                                  const std::vector<ResultColumn>& columns, SqlFlavour flavour) {
  std::string list;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ResultColumn& column = columns[i];
    const std::string q = quote_identifier(column.name);
    if (!list.empty()) list += ", ";
    std::string encoded;
    if (auto type = union_type(column.type); type && flavour == SqlFlavour::Duckdb) {
      encoded = marked(escape_text_sql(union_text_sql(q, *type), SqlFlavour::Duckdb));
    } else if (travels_as_it_is(column.type)) {
      encoded = q;
    } else {
      switch (duckdb_family(column.type)) {
        case TypeFamily::Float:
          encoded = float_text_sql(q, column.type);
          break;
        case TypeFamily::Binary:
          encoded = "hex(" + q + ")";
          break;
        case TypeFamily::Nested:
          encoded = marked(
              escape_text_sql(as_text(flavour == SqlFlavour::Postgres ? "to_json(" + q + ")" : q),
                              SqlFlavour::Duckdb));
          break;
        case TypeFamily::Text:
        case TypeFamily::Json:
        case TypeFamily::Other:
          encoded = marked(escape_text_sql(as_text(q), SqlFlavour::Duckdb));
          break;
        default:
          encoded = holds_instants(column.type) ? instant_text(q) : as_text(q);
          break;
      }
    }
    list += encoded + " AS " + travel_column(i);
  }
  return "COPY (SELECT " + list + " FROM " + result_relation(result_path, columns) + ") TO " +
         quote_literal(travel_path) + " (FORMAT parquet)";
}

std::string decode_table_statement(std::string_view table, std::string_view raw_table,
                                   const std::vector<ResultColumn>& columns, SqlFlavour flavour) {
  std::string list;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ResultColumn& column = columns[i];
    const std::string travelled = travel_column(i);
    const std::string type = target_column_type(column.type, flavour);
    std::string decoded;
    std::optional<DuckdbType> union_of =
        flavour == SqlFlavour::Duckdb ? union_type(column.type) : std::nullopt;
    switch (union_of ? TypeFamily::Other : duckdb_family(column.type)) {
      case TypeFamily::Binary:
        decoded = flavour == SqlFlavour::Postgres ? "decode(" + travelled + ", 'hex')"
                                                  : "unhex(" + travelled + ")";
        break;
      case TypeFamily::Nested:
      case TypeFamily::Text:
      case TypeFamily::Json:
      case TypeFamily::Other:
        decoded = unescape_text_sql(unmarked(travelled), flavour);
        decoded = union_of ? union_from_text_sql(decoded, *union_of) : cast(decoded, type);
        break;
      default:
        decoded = cast(travelled, type);
        break;
    }
    if (!list.empty()) list += ", ";
    list += decoded + " AS " + quote_identifier(column.name);
  }
  std::string out = "CREATE TABLE ";
  out += table;
  out += " AS SELECT " + list + " FROM ";
  out += raw_table;
  return out;
}

std::string measures_query(std::string_view from, const std::vector<ResultColumn>& columns,
                           SqlFlavour flavour) {
  std::string list;
  for (const auto& column : columns) {
    for (const auto& measure : column_measures(column, flavour)) {
      if (!list.empty()) list += ", ";
      list += measure.sql;
    }
  }
  std::string out = "SELECT " + list + " FROM ";
  out += from;
  return out;
}

std::vector<std::pair<std::string, std::string>> measure_labels(
    const std::vector<ResultColumn>& columns) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& column : columns) {
    for (const auto& measure : column_measures(column, SqlFlavour::Duckdb)) {
      out.emplace_back(column.name, std::string(measure.label));
    }
  }
  return out;
}

std::string catalog_columns_query(std::string_view catalog, std::string_view schema,
                                  std::string_view table) {
  std::string out =
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = " +
      quote_literal(table);
  if (!schema.empty()) out += " AND table_schema = " + quote_literal(schema);
  if (!catalog.empty()) out += " AND table_catalog = " + quote_literal(catalog);
  return out + " ORDER BY ordinal_position";
}

std::string create_schema_statement(std::string_view schema) {
  return "CREATE SCHEMA IF NOT EXISTS " + std::string(schema);
}

std::string create_typed_table_statement(std::string_view table,
                                         const std::vector<ResultColumn>& columns,
                                         SqlFlavour flavour) {
  std::string list;
  for (const auto& column : columns) {
    if (!list.empty()) list += ", ";
    list += quote_identifier(column.name) + " " + target_column_type(column.type, flavour);
  }
  return "CREATE TABLE " + std::string(table) + " (" + list + ")";
}

}  // namespace quorix::core

// ---------------------------------------------------------------- source columns

namespace quorix::core {

namespace {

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
  const std::string type = ascii_lower(type_name);
  // character(n) and bpchar too: its text is PostgreSQL's own, without the
  // blanks that pad it (the cast to text drops them, as DuckDB's scanner).
  if (type == "text" || type == "name" || type == "\"char\"" || type == "citext" ||
      type.ends_with(".citext") || starts_with(type, "character") || type == "bpchar") {
    return escaped("{c}::text", SqlFlavour::Postgres);
  }
  if (type == "json" || type == "jsonb") return escaped("{c}::text", SqlFlavour::Postgres, "JSON");
  if (type == "double precision") return SourceTravel{"{c}::text", "CAST({c} AS DOUBLE)"};
  if (type == "real") return SourceTravel{"{c}::text", "CAST({c} AS FLOAT)"};
  if (starts_with(type, "numeric")) {
    return SourceTravel{"{c}::text", "", CastRule::NumericValues, ""};
  }
  if (type == "money") {
    // Its number, whatever the locale's currency text; a locale of more
    // than two fraction digits would round, and is refused instead.
    return SourceTravel{"{c}::numeric::text",
                        "CASE WHEN length(split_part({c}, '.', 2)) > 2 THEN error('money of more "
                        "than two fraction digits (' || {c} || ') does not fit DECIMAL(19,2)') "
                        "ELSE CAST({c} AS DECIMAL(19,2)) END"};
  }
  if (starts_with(type, "interval")) {
    // Months, days and microseconds, the fields of both databases' interval.
    return SourceTravel{
        "(extract(year FROM {c})::bigint * 12 + extract(month FROM {c})::bigint)::text || ' ' || "
        "extract(day FROM {c})::bigint::text || ' ' || (extract(hour FROM {c})::bigint * "
        "3600000000 + extract(minute FROM {c})::bigint * 60000000 + extract(microseconds FROM "
        "{c})::bigint)::text",
        "to_months(CAST(split_part({c}, ' ', 1) AS INTEGER)) + to_days(CAST(split_part({c}, ' ', "
        "2) AS INTEGER)) + to_microseconds(CAST(split_part({c}, ' ', 3) AS BIGINT))"};
  }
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

// The power of two 2^n as a SQLite expression that evaluates to it exactly:
// a whole number's digits (SQLite reads up to 19 digits as an integer, and a
// power of two converts to a real exactly) or, below one, one over such a
// number (a quotient that is itself a power of two is exact), and beyond 19
// digits a product of such numbers.
std::string sqlite_power_of_two(int n) {
  constexpr int kWidest = 62;
  if (n > kWidest)
    return "(" + sqlite_power_of_two(kWidest) + " * " + sqlite_power_of_two(n - kWidest) + ")";
  if (n < 0) return "(1.0 / " + sqlite_power_of_two(-n) + ")";
  return std::to_string(std::uint64_t{1} << n) + ".0";
}

// A real as text that DuckDB reads back as the same double. SQLite's own
// text of a real (printf, CAST) is not correctly rounded beyond a decimal
// exponent of about 22 (1e300 is written 9.9999999999999996e+299, which
// reads back one unit in the last place off), so a finite real other than
// zero travels as its binary parts, "<m>p<e>": a whole number m and an
// exponent e, the value being m * 2^(e - 52).
//
// A magnitude in [2^k, 2^(k+10)) has no bit below 2^(k-52), so the real
// times 2^(52-k) is a whole number below 2^62: m is that product (exact, a
// multiplication by a power of two) and e is k. Bands of ten binary
// exponents from 2^-60 to 2^60 cover the values of ordinary data with a
// few comparisons, the most common bands first. Any other magnitude
// (subnormals, the far exponents) is found by halving or doubling it into
// [1, 2) in a recursive query, steps of powers of two that are exact, which
// costs a subquery a value. Zeros and infinities travel as their text, a
// zero as -0.0 when `negative_zero`.
std::string sqlite_real_text(bool negative_zero) {
  constexpr std::array<int, 12> kBands = {0, 10, -10, 20, -20, 30, 40, 50, -30, -40, -50, -60};
  std::string banded = "CASE";
  for (int k : kBands) {
    banded += " WHEN abs({c}) >= " + sqlite_power_of_two(k) + " AND abs({c}) < " +
              sqlite_power_of_two(k + 10) + " THEN printf('%dp" + std::to_string(k) +
              "', CAST({c} * " + sqlite_power_of_two(52 - k) + " AS INTEGER))";
  }
  constexpr std::string_view kStep = "(4294967296.0 * 4294967296.0)";  // 2^64, exact
  const std::string step(kStep);
  return std::string("CASE WHEN {c} = 0 THEN ") +
         (negative_zero ? "'-0.0'" : "printf('%!.17g', {c})") +
         " WHEN abs({c}) = 9e999 THEN printf('%!.17g', {c}) ELSE coalesce(" + banded +
         " END, (WITH RECURSIVE "
         "quorix_real(quorix_v, quorix_e, quorix_s) AS (SELECT abs({c}), 0, {c} < 0 UNION ALL "
         "SELECT CASE WHEN quorix_v >= " +
         step + " THEN quorix_v / " + step + " WHEN quorix_v < 1.0 THEN quorix_v * " + step +
         " WHEN quorix_v >= 65536.0 THEN quorix_v / 65536.0 WHEN quorix_v >= 16.0 THEN "
         "quorix_v / 16.0 ELSE quorix_v / 2.0 END, quorix_e + CASE WHEN quorix_v >= " +
         step +
         " THEN 64 WHEN quorix_v < 1.0 THEN -64 WHEN quorix_v >= 65536.0 THEN 16 WHEN quorix_v "
         ">= 16.0 THEN 4 ELSE 1 END, quorix_s FROM quorix_real WHERE quorix_v >= 2.0 OR quorix_v "
         "< 1.0) SELECT printf('%dp%d', CASE WHEN quorix_s THEN -1 ELSE 1 END * CAST(quorix_v * "
         "4503599627370496.0 AS INTEGER), quorix_e) FROM quorix_real WHERE quorix_v >= 1.0 AND "
         "quorix_v < 2.0)) END";
}

// The double of a real that travelled as sqlite_real_text writes it, from
// the DuckDB text `value_sql`: its binary parts multiplied out (each step
// exact, the result being a double), or its text read.
std::string sqlite_real_back(std::string_view value_sql) {
  const std::string v(value_sql);
  return "CASE WHEN contains(" + v + ", 'p') THEN CAST(split_part(" + v +
         ", 'p', 1) AS BIGINT) * pow(2.0, -52) * pow(2.0, CAST(split_part(" + v +
         ", 'p', 2) AS INTEGER)) ELSE CAST(" + v + " AS DOUBLE) END";
}

// A column declared a REAL, a FLOAT or a DOUBLE: a real as
// sqlite_real_text writes it, any other value (text that is no number, which
// the affinity leaves as it is) as its text behind a 't', so that no text
// reads as a real's binary parts.
SourceTravel sqlite_float_travel() {
  return {"CASE WHEN typeof({c}) = 'real' THEN " + sqlite_real_text(false) +
              " ELSE 't' || CAST({c} AS TEXT) END",
          "CASE WHEN left({c}, 1) = 't' THEN CAST(substr({c}, 2) AS DOUBLE) ELSE " +
              sqlite_real_back("{c}") + " END"};
}

// A value of a column declared DECIMAL(p,s), which DuckDB casts from its
// text: a real as 17 significant digits, which the cast rounds to the
// declared scale.
constexpr std::string_view kSqliteDecimalText =
    "CASE WHEN typeof({c}) = 'real' THEN printf('%!.17g', {c}) ELSE CAST({c} AS TEXT) END";

// Each value led by its storage class (i, r, t, b) in the form that class
// travels in; storage_class_cast_back decides the column's type. SQLite
// writes a real -0.0 as 0.0: where the probe found no zero but -0.0 among
// the values, every real zero is written as -0.0; where it found both, the
// column is refused (nothing in SQLite's SQL tells them apart).
SourceTravel sqlite_classed(const RealZeros& zeros = {}) {
  if (zeros.negative && zeros.positive) {
    return SourceTravel{
        "", "", CastRule::StorageClasses,
        "holds the reals -0.0 and 0.0 side by side, which the engine cannot tell apart (SQLite "
        "writes both as 0.0); read the table through a view that makes them one, for instance "
        "with CASE WHEN typeof(col) = 'real' THEN col + 0.0 ELSE col END"};
  }
  const std::string real = sqlite_real_text(zeros.negative);
  return SourceTravel{
      "CASE typeof({c}) WHEN 'integer' THEN 'i' || CAST({c} AS TEXT) WHEN 'real' THEN 'r' || " +
          real + " WHEN 'text' THEN 't' || " + escape_text_sql("{c}", SqlFlavour::Sqlite) +
          " WHEN 'blob' THEN 'b' || hex({c}) END",
      "", CastRule::StorageClasses, ""};
}

// A SQLite column declared a date, a time, a timestamp or a boolean holds
// whatever it was given (NUMERIC affinity). Each value travels with its
// storage class (as sqlite_classed); the cast back keeps the values of the
// declared type's forms and refuses any other, naming what it holds. The
// forms are those SQLite's date and time functions write and read (ISO text:
// 'T' or a space between date and time, seconds and their fraction optional,
// a fraction of up to 6 digits and zeros after them, a time zone suffix
// only of UTC: 'Z', '+00:00') and, for a boolean, the integers 0 and 1 and the
// text 'true' and 'false' in any case. Numbers in a date column are refused:
// a Julian day and a Unix time look alike.
struct SqliteChecked {
  std::string_view declared;  // a part of the declared name, in this order
  std::string_view duckdb_type;
  std::string_view what;  // "date": the sentence "..., which is no date"
  std::string_view form;  // the text forms, as a full match
  std::string_view shown_form;
};
constexpr std::string_view kTimeForm = R"(\d{2}:\d{2}(:\d{2}(\.\d{0,5}[1-9]0*|\.0+)?)?)";
constexpr std::string_view kUtcSuffix = "(Z|[+-]00:00)";
const std::array<SqliteChecked, 5>& sqlite_checked_rows() {
  static const std::string timestamp_form = std::string(R"(\d{4}-\d{2}-\d{2}([T ])") +
                                            std::string(kTimeForm) + std::string(kUtcSuffix) +
                                            "?)?";
  static const std::array<SqliteChecked, 5> rows = {{
      {"BOOL", "BOOLEAN", "boolean", "", "0 or 1, 'true' or 'false'"},
      {"DATETIME", "TIMESTAMP", "timestamp", timestamp_form, "YYYY-MM-DD HH:MM:SS.SSSSSS, in UTC"},
      {"TIMESTAMP", "TIMESTAMP", "timestamp", timestamp_form, "YYYY-MM-DD HH:MM:SS.SSSSSS, in UTC"},
      {"DATE", "DATE", "date", R"(\d{4}-\d{2}-\d{2})", "YYYY-MM-DD"},
      {"TIME", "TIME", "time", kTimeForm, "HH:MM:SS.SSSSSS"},
  }};
  return rows;
}

// What a value that arrived led by its storage class looks like, for a
// refusal: "the text '...'" (its first 40 characters), "the integer 3",
// "the real 2.5", "the binary value X'01...'".
std::string sqlite_value_shown(std::string_view value_sql) {
  const std::string v(value_sql);
  const std::string text = unescape_text_sql("substr(" + v + ", 2)", SqlFlavour::Duckdb);
  return "CASE left(" + v + ", 1) WHEN 't' THEN 'the text ''' || left(" + text +
         ", 40) || CASE WHEN length(" + text +
         ") > 40 THEN '...' ELSE '' END || '''' WHEN 'i' "
         "THEN 'the integer ' || substr(" +
         v + ", 2) WHEN 'r' THEN 'the real ' || CAST(" + sqlite_real_back("substr(" + v + ", 2)") +
         " AS VARCHAR) ELSE 'the binary value X''' || left(substr(" + v +
         ", 2), 32) || CASE WHEN length(" + v + ") > 33 THEN '...' ELSE '' END || '''' END";
}

std::optional<SourceTravel> sqlite_checked(std::string_view type) {
  const auto& rows = sqlite_checked_rows();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [&](const SqliteChecked& r) { return contains(type, r.declared); });
  if (row == rows.end()) return std::nullopt;
  SourceTravel travel = sqlite_classed();
  const std::string value = "substr({c}, 2)";
  std::string kept;
  std::string cast;
  if (row->duckdb_type == "BOOLEAN") {
    kept = "(left({c}, 1) = 'i' AND " + value +
           " IN ('0', '1')) OR (left({c}, 1) = 't' AND lower(" + value + ") IN ('true', 'false'))";
    cast = "lower(" + value + ") IN ('1', 'true')";
  } else {
    // Escaped text matches the forms only when nothing in it was escaped.
    const std::string own = "regexp_replace(" + value + ", '" + std::string(kUtcSuffix) + "$', '')";
    const std::string type_sql(row->duckdb_type);
    kept = "left({c}, 1) = 't' AND regexp_full_match(" + value + ", '" + std::string(row->form) +
           "') AND try_cast(" + own + " AS " + type_sql + ") IS NOT NULL";
    cast = "CAST(" + own + " AS " + type_sql + ")";
  }
  travel.cast_back = "CASE WHEN {c} IS NULL THEN NULL WHEN " + kept + " THEN " + cast +
                     " ELSE error('holds ' || " + sqlite_value_shown("{c}") +
                     " || ', which is no " + std::string(row->what) + " (" +
                     replace_all(row->shown_form, "'", "''") +
                     "); read the table through a view that converts the column') END";
  travel.rule = CastRule::Type;
  return travel;
}

// SQLite's first rule of affinity: a declared type holding "INT" (INT8,
// SMALLINT, UNSIGNED BIG INT, and FLOATING POINT too) is of INTEGER affinity.
bool sqlite_integer_affinity(std::string_view type_name) {
  return contains(upper(type_name), "INT");
}

// By SQLite's rules of affinity, in their order.
std::optional<SourceTravel> sqlite_travel(std::string_view type_name, const RealZeros& zeros) {
  const std::string type = upper(type_name);
  // INTEGER affinity: each value with its storage class, so that a column
  // of integers is BIGINT whatever the engine would make of its name
  // (it reads SMALLINT, TINYINT, MEDIUMINT, INT8 as text), and one holding
  // another class is decided by storage_class_cast_back. The affinity makes
  // a real -0.0 the integer 0: no probe of the zeros.
  if (sqlite_integer_affinity(type)) return sqlite_classed();
  if (contains(type, "CHAR") || contains(type, "CLOB") || contains(type, "TEXT")) {
    return escaped("{c}", SqlFlavour::Sqlite);
  }
  if (contains(type, "BLOB")) {  // hex() of NULL is the empty text
    return SourceTravel{"CASE WHEN {c} IS NULL THEN NULL ELSE hex({c}) END", "unhex({c})"};
  }
  if (type.empty()) {  // values of any kind: they decide
    SourceTravel travel = sqlite_classed(zeros);
    // Of the columns whose values decide, only one of no declared type
    // keeps a real -0.0: NUMERIC affinity makes it the integer 0.
    travel.probes_real_zeros = true;
    return travel;
  }
  if (contains(type, "REAL") || contains(type, "FLOA") || contains(type, "DOUB")) {
    return sqlite_float_travel();
  }
  // NUMERIC affinity: a declared DECIMAL(p,s) is kept; dates, times and
  // booleans arrive as such or are refused (sqlite_checked); any other name
  // lets the values decide.
  if (starts_with(type, "DECIMAL") || starts_with(type, "NUMERIC")) {
    auto precision = precision_of(type);
    if (precision && precision->precision <= 38) {
      return SourceTravel{std::string(kSqliteDecimalText),
                          "CAST({c} AS " + decimal_type(*precision) + ")"};
    }
  }
  if (auto checked = sqlite_checked(type)) return checked;
  return sqlite_classed();
}

// DuckDB prints every value of its own types as text it reads back exactly:
// every column travels as that text, escaped where it may hold a backslash
// or a carriage return, and binary as hex, and is cast back to its own type.
// The integers and booleans too: the engine reads a DuckDB file through the
// DuckDB command line, types the columns by a description of the query it
// runs first, and when that description is lost (its reader misses the
// answer on a busy machine) writes every column as text; a column cast back
// from its mark never depends on it. The engine would also widen TINYINT and
// the unsigned integers (TINYINT to SMALLINT, UTINYINT and USMALLINT to
// INTEGER, UINTEGER to BIGINT).
std::optional<SourceTravel> duckdb_travel(std::string_view type_name) {
  const std::string type = upper(type_name);
  if (type == "VARCHAR") return escaped("{c}", SqlFlavour::Duckdb);
  if (type == "BLOB") return SourceTravel{"hex({c})", "unhex({c})"};
  std::string own(type_name);
  switch (duckdb_family(type_name)) {
    case TypeFamily::Float:
      return SourceTravel{float_text_sql("{c}", type), "CAST({c} AS " + own + ")"};
    case TypeFamily::Integer:
    case TypeFamily::Decimal:
    case TypeFamily::Boolean:
    case TypeFamily::Date:
    case TypeFamily::Time:
    case TypeFamily::Timestamp:
      return SourceTravel{holds_instants(type) ? instant_text("{c}") : "CAST({c} AS VARCHAR)",
                          "CAST({c} AS " + own + ")"};
    default:
      return escaped("CAST({c} AS VARCHAR)", SqlFlavour::Duckdb, own);
  }
}

// Element types that travel as their text and need no row of their own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPgPlainElements = {{
    {"smallint", "SMALLINT"},
    {"integer", "INTEGER"},
    {"bigint", "BIGINT"},
    {"boolean", "BOOLEAN"},
    {"uuid", "UUID"},
}};

// A PostgreSQL array: each element in its own type's travel form, the whole
// as JSON, back as a DuckDB list of the element's type. An array of more
// than one dimension, or not indexed from 1, has no list of the same value:
// it arrives as '!' and its dimensions, which the cast back refuses.
std::optional<SourceTravel> postgres_array_travel(std::string_view type_name) {
  const std::string element(type_name.substr(0, type_name.size() - 2));
  SourceTravel each;
  auto own = source_travel("postgres", element);
  auto precision = precision_of(element);
  auto plain = std::find_if(kPgPlainElements.begin(), kPgPlainElements.end(),
                            [&](const auto& row) { return row.first == element; });
  if (own && own->rule == CastRule::Type) {
    each = *own;
  } else if (own && starts_with(element, "numeric") && precision && precision->precision <= 38) {
    each = {"'~' || ({c}::text)", "CAST(substr({c}, 2) AS " + decimal_type(*precision) + ")"};
  } else if (!own && plain != kPgPlainElements.end()) {
    each = {"'~' || ({c}::text)", "CAST(substr({c}, 2) AS " + std::string(plain->second) + ")"};
  } else {
    SourceTravel refused;
    refused.refusal = "is an array of " + element +
                      ", which the engine does not carry exactly; read the table through a view "
                      "that casts the column (to text[], or numeric(p,s)[] for a numeric)";
    return refused;
  }
  std::string elements = "to_json(ARRAY(SELECT " +
                         replace_all(each.source_sql, "{c}", "quorix_e.v") +
                         " FROM unnest({c}) WITH ORDINALITY AS quorix_e(v, n) ORDER BY quorix_e.n))"
                         "::text";
  std::string source =
      "CASE WHEN array_ndims({c}) > 1 OR array_lower({c}, 1) <> 1 THEN '!' || "
      "array_dims({c}) WHEN {c} IS NOT NULL THEN " +
      escape_text_sql(elements, SqlFlavour::Postgres) + " END";
  std::string back =
      "CASE WHEN starts_with({c}, '!') THEN error('an array of dimensions ' || "
      "substr({c}, 2) || ', which no list holds (only arrays of one dimension "
      "from index 1 arrive)') ELSE list_transform(CAST(CAST(" +
      unescape_text_sql("{c}", SqlFlavour::Duckdb) + " AS JSON) AS VARCHAR[]), lambda quorix_x: " +
      replace_all(each.cast_back, "{c}", "quorix_x") + ") END";
  return SourceTravel{source, back};
}

}  // namespace

std::string_view cast_rule_name(CastRule rule) {
  switch (rule) {
    case CastRule::Type:
      return "";
    case CastRule::NumericValues:
      return "numeric";
    case CastRule::StorageClasses:
      return "storage classes";
  }
  return "";
}

std::optional<SourceTravel> source_travel(std::string_view adapter_type, std::string_view type_name,
                                          const RealZeros& zeros) {
  std::optional<SourceTravel> travel;
  if (adapter_type == "postgres") {
    travel =
        type_name.ends_with("[]") ? postgres_array_travel(type_name) : postgres_travel(type_name);
  }
  if (adapter_type == "sqlite") travel = sqlite_travel(type_name, zeros);
  if (adapter_type == "duckdb") travel = duckdb_travel(type_name);
  if (!travel || !travel->refusal.empty()) return travel;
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

std::string declared_decimal_cast(std::string_view column_sql, std::string_view type_name) {
  auto declared = precision_of(ascii_lower(type_name));
  if (!declared || declared->precision > 38) return {};
  return "CAST(" + std::string(column_sql) + " AS " + decimal_type(*declared) + ")";
}

NumericCast numeric_cast_back(std::string_view column_sql, std::string_view type_name,
                              const NumericValues& values) {
  const std::string column(column_sql);
  auto declared = precision_of(ascii_lower(type_name));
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

NumericCast storage_class_cast_back(std::string_view column_sql, const StorageClasses& classes,
                                    std::string_view type_name) {
  const std::string c(column_sql);
  const std::string value = "substr(" + c + ", 2)";
  const int count =
      int(classes.integer) + int(classes.real) + int(classes.text) + int(classes.blob);
  const bool integers = sqlite_integer_affinity(type_name);
  if (integers && !classes.real && !classes.text && !classes.blob) {
    return {"CAST(" + value + " AS BIGINT)", ""};
  }
  if (classes.blob && count > 1) {
    return {"",
            "holds binary values beside values of other storage classes (integer, real or "
            "text), which no one DuckDB type holds; read the table through a view that "
            "converts them, for instance with hex() or CAST(... AS TEXT)"};
  }
  if (classes.blob) return {"unhex(" + value + ")", ""};
  // Reals beside integers in an INTEGER column (what the affinity could
  // not make an integer) are text there, as any text would make them.
  if (classes.text || count == 0 || integers) {
    return {"CASE left(" + c + ", 1) WHEN 't' THEN " +
                unescape_text_sql(value, SqlFlavour::Duckdb) + " WHEN 'r' THEN " +
                float_text_sql(sqlite_real_back(value), "DOUBLE") + " ELSE " + value + " END",
            ""};
  }
  if (classes.real && classes.integer && classes.wide_integer) {
    return {"",
            "holds integers beyond 2^53 beside real values, which neither BIGINT nor DOUBLE "
            "holds exactly; read the table through a view that casts the column"};
  }
  if (classes.real) {
    return {"CASE WHEN left(" + c + ", 1) = 'r' THEN " + sqlite_real_back(value) + " ELSE CAST(" +
                value + " AS DOUBLE) END",
            ""};
  }
  return {"CAST(" + value + " AS BIGINT)", ""};
}

}  // namespace quorix::core

// ---------------------------------------------------------------- bucket objects

namespace quorix::core {

namespace {

// What an object's rules tell columns apart by.
enum class ObjectKind {
  Boolean,
  Decimal,
  Date,
  Timestamp,    // without time zone, of any precision but nanoseconds
  TimestampNs,  // TIMESTAMP_NS
  TimestampTz,
  TimeTz,
  Interval,
  WideInteger,  // UBIGINT, HUGEINT, UHUGEINT, VARINT: beyond BIGINT
  Real,         // FLOAT
  Double,
  Json,
  Text,
  Other,
};

ObjectKind object_kind(std::string_view duckdb_type) {
  const std::string type = upper(duckdb_type);
  switch (duckdb_family(type)) {
    case TypeFamily::Boolean:
      return ObjectKind::Boolean;
    case TypeFamily::Decimal:
      return ObjectKind::Decimal;
    case TypeFamily::Date:
      return ObjectKind::Date;
    case TypeFamily::Timestamp:
      if (type == "TIMESTAMP_NS") return ObjectKind::TimestampNs;
      if (holds_instants(type)) return ObjectKind::TimestampTz;
      return ObjectKind::Timestamp;
    case TypeFamily::Time:
      return type == "TIME" ? ObjectKind::Other : ObjectKind::TimeTz;
    case TypeFamily::Integer:
      return type == "UBIGINT" || type == "HUGEINT" || type == "UHUGEINT" || type == "VARINT"
                 ? ObjectKind::WideInteger
                 : ObjectKind::Other;
    case TypeFamily::Float:
      return type == "DOUBLE" ? ObjectKind::Double : ObjectKind::Real;
    case TypeFamily::Json:
      return ObjectKind::Json;
    case TypeFamily::Text:
      return ObjectKind::Text;
    default:
      return type == "INTERVAL" ? ObjectKind::Interval : ObjectKind::Other;
  }
}

// JSON and JSON lines are written by the same writer of the engine.
ObjectFormat rule_format(ObjectFormat format) {
  return format == ObjectFormat::JsonLines ? ObjectFormat::Json : format;
}

// One rule of an object format for a kind of column: the form it travels in
// (`travel`, "{c}" the quoted column), or a refusal of the values that meet
// `condition` (all of them when empty). In a condition "{t}" is the column's
// own type.
struct ObjectRule {
  ObjectFormat format;
  ObjectKind kind;
  std::string_view travel;
  std::string_view condition;
  std::string_view what;
  std::string_view remedy;
};

constexpr std::string_view kAsText = "CAST({c} AS VARCHAR)";
constexpr std::string_view kBeyondBigint = "{c} IS NOT NULL AND TRY_CAST({c} AS BIGINT) IS NULL";
constexpr std::string_view kNotFinite = "NOT isfinite({c})";
constexpr std::string_view kBracketed = "CAST({c} AS VARCHAR) LIKE '[%]'";
constexpr std::string_view kBracketedWhat =
    "JSON in square brackets ('[...]'), to which the Sling engine adds a blank";
constexpr std::string_view kNegativeZero = "{c} = 0 AND signbit({c})";
constexpr std::string_view kNegativeZeroWhat =
    "-0.0, which the Sling engine writes into a JSON object as -0, a number that reads back as "
    "the integer 0";
constexpr std::string_view kNegativeZeroRemedy =
    "make it 0.0 in the model (for instance with {c} + 0.0), or write the object as parquet or "
    "csv";

constexpr std::array<ObjectRule, 20> kObjectRules = {{
    // JSON and JSON lines
    {ObjectFormat::Json, ObjectKind::Boolean, "", "",
     "booleans, which the Sling engine writes into a JSON object as the strings \"true\" and "
     "\"false\"",
     "cast it in the model to an integer or to text, or write the object as parquet or csv"},
    {ObjectFormat::Json, ObjectKind::Decimal, "CAST({c} AS DOUBLE)", "", "", ""},
    {ObjectFormat::Json, ObjectKind::Decimal, "",
     "{c} IS NOT NULL AND TRY_CAST(CAST(CAST({c} AS DOUBLE) AS VARCHAR) AS {t}) IS DISTINCT FROM "
     "{c}",
     "a decimal that no JSON number of the Sling engine (a double) holds exactly",
     "round it in the model or cast it to text, or write the object as parquet or csv"},
    {ObjectFormat::Json, ObjectKind::Date, kAsText, "", "", ""},
    {ObjectFormat::Json, ObjectKind::Timestamp, kAsText, "", "", ""},
    {ObjectFormat::Json, ObjectKind::TimestampNs, kAsText, "", "", ""},
    {ObjectFormat::Json, ObjectKind::TimestampTz, kInstantText, "", "", ""},
    {ObjectFormat::Json, ObjectKind::Real, "", kNegativeZero, kNegativeZeroWhat,
     kNegativeZeroRemedy},
    {ObjectFormat::Json, ObjectKind::Double, "", kNegativeZero, kNegativeZeroWhat,
     kNegativeZeroRemedy},
    {ObjectFormat::Json, ObjectKind::WideInteger, "", kBeyondBigint,
     "an integer beyond BIGINT, which the Sling engine writes into a JSON object rounded",
     "cast it to text in the model, or write the object as csv"},
    {ObjectFormat::Json, ObjectKind::Json, "",
     "json_type({c}) NOT IN ('OBJECT', 'ARRAY', 'VARCHAR')",
     "a JSON number, true, false or null, which the Sling engine writes into a JSON object as a "
     "string (null as NULL)",
     "wrap it in the model (for instance to_json([{c}])) or cast the column to text, or write "
     "the object as parquet or csv"},
    // CSV
    {ObjectFormat::Csv, ObjectKind::Timestamp, kAsText, "", "", ""},
    {ObjectFormat::Csv, ObjectKind::WideInteger, kAsText, "", "", ""},
    {ObjectFormat::Csv, ObjectKind::Text, "", "CAST({c} AS VARCHAR) = ''",
     "the empty text, which the Sling engine writes into a CSV object as it writes NULL",
     "replace it in the model (for instance with NULLIF({c}, '')), or write the object as "
     "parquet or json"},
    {ObjectFormat::Csv, ObjectKind::Json, "", kBracketed, kBracketedWhat, "change it in the model"},
    {ObjectFormat::Parquet, ObjectKind::TimestampNs, "", "",
     "nanoseconds (TIMESTAMP_NS), which the Sling engine writes into a Parquet object as text",
     "cast it in the model to TIMESTAMP (microseconds) or to text, or write the object as csv or "
     "json"},
    {ObjectFormat::Parquet, ObjectKind::TimeTz, "", "",
     "times with time zone, which the Sling engine writes into a Parquet object as text",
     "cast it in the model to TIME or to text, or write the object as csv or json"},
    {ObjectFormat::Parquet, ObjectKind::Interval, "", "",
     "intervals, which the Sling engine writes into a Parquet object as text",
     "cast it in the model to text or to a number, or write the object as csv or json"},
    {ObjectFormat::Parquet, ObjectKind::WideInteger, "", kBeyondBigint,
     "an integer beyond BIGINT, which the Sling engine cannot write into a Parquet object",
     "cast it in the model to DECIMAL(38,0) or to text"},
    {ObjectFormat::Parquet, ObjectKind::Json, "", kBracketed, kBracketedWhat,
     "change it in the model"},
}};

// Infinite dates and timestamps turn a Parquet object's column into text:
// one rule for each kind that can hold them.
constexpr std::array<ObjectKind, 3> kInfiniteKinds = {ObjectKind::Date, ObjectKind::Timestamp,
                                                      ObjectKind::TimestampTz};

std::string with_placeholders(std::string_view text, std::string_view column_sql,
                              std::string_view type) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at, 3) == "{c}") {
      out += column_sql;
      at += 3;
    } else if (text.substr(at, 3) == "{t}") {
      out += type;
      at += 3;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The JSON kinds (json_type) an object's value of the family may have.
std::string_view json_kinds(TypeFamily family) {
  switch (family) {
    case TypeFamily::Integer:
      return "'BIGINT', 'UBIGINT'";
    case TypeFamily::Decimal:
    case TypeFamily::Float:
      return "'BIGINT', 'UBIGINT', 'DOUBLE'";
    case TypeFamily::Boolean:
      return "'BOOLEAN'";
    case TypeFamily::Json:
    case TypeFamily::Nested:
    case TypeFamily::Binary:
      return "";
    default:
      return "'VARCHAR'";
  }
}

}  // namespace

std::optional<ObjectFormat> object_format(std::string_view format) {
  if (format == "parquet") return ObjectFormat::Parquet;
  if (format == "csv") return ObjectFormat::Csv;
  if (format == "json") return ObjectFormat::Json;
  if (format == "jsonlines") return ObjectFormat::JsonLines;
  return std::nullopt;
}

std::string object_reader_sql(std::string_view object_files, ObjectFormat format) {
  const std::string files(object_files);
  switch (format) {
    case ObjectFormat::Parquet:
      return "read_parquet(" + files + ", hive_partitioning = false)";
    case ObjectFormat::Csv:
      return "read_csv(" + files +
             ", header = true, delim = ',', quote = '\"', escape = '\"', "
             "hive_partitioning = false)";
    case ObjectFormat::Json:
    case ObjectFormat::JsonLines:
      return "read_json(" + files + ", format = " +
             (format == ObjectFormat::JsonLines ? "'newline_delimited'" : "'array'") +
             ", maximum_object_size = 1073741824, hive_partitioning = false)";
  }
  return "";
}

std::vector<RefusedColumn> object_column_checks(const std::vector<ResultColumn>& columns,
                                                ObjectFormat format) {
  const ObjectFormat rules = rule_format(format);
  std::vector<RefusedColumn> out;
  for (const auto& column : columns) {
    const std::string q = quote_identifier(column.name);
    const ObjectKind kind = object_kind(column.type);
    for (const auto& rule : kObjectRules) {
      if (rule.format != rules || rule.kind != kind || rule.what.empty()) continue;
      out.push_back({column.name, with_placeholders(rule.condition, q, column.type),
                     std::string(rule.what), rule.remedy});
    }
    if (rules == ObjectFormat::Parquet &&
        std::find(kInfiniteKinds.begin(), kInfiniteKinds.end(), kind) != kInfiniteKinds.end()) {
      out.push_back({column.name, with_placeholders(kNotFinite, q, column.type),
                     "an infinite date or timestamp, which makes the Sling engine write the "
                     "column into a Parquet object as text",
                     "replace it in the model, or write the object as csv or json"});
    }
  }
  return out;
}

std::string object_travel_sql(const ResultColumn& column, ObjectFormat format) {
  const ObjectFormat rules = rule_format(format);
  const ObjectKind kind = object_kind(column.type);
  if (kind == ObjectKind::Double || kind == ObjectKind::Real) {
    // The engine writes a FLOAT into Parquet as the DOUBLE of its text (0.1
    // for 0.1f), another number: it gets the text of the FLOAT's own value
    // as a DOUBLE, the same number. Elsewhere a float is its own text.
    const std::string q = quote_identifier(column.name);
    return rules == ObjectFormat::Parquet && kind == ObjectKind::Real
               ? float_text_sql(cast(q, "DOUBLE"), "DOUBLE")
               : float_text_sql(q, column.type);
  }
  for (const auto& rule : kObjectRules) {
    if (rule.format != rules || rule.kind != kind || rule.travel.empty()) continue;
    return with_placeholders(rule.travel, quote_identifier(column.name), column.type);
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> object_declared_types(
    const std::vector<ResultColumn>& columns, std::optional<ObjectFormat> format) {
  const bool json = format && rule_format(*format) == ObjectFormat::Json;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& column : columns) {
    if (duckdb_family(column.type) == TypeFamily::Float) {
      out.emplace_back(column.name, "float");
    } else if (json && object_kind(column.type) == ObjectKind::TimestampTz) {
      out.emplace_back(column.name, "timestampz");
    }
  }
  return out;
}

std::string object_travel_statement(std::string_view result_path, std::string_view travel_path,
                                    const std::vector<ResultColumn>& columns,
                                    std::optional<ObjectFormat> format) {
  std::string list;
  bool changed = false;
  for (const auto& column : columns) {
    const std::string q = quote_identifier(column.name);
    // A warehouse that decodes nothing gets a float as a Parquet object does:
    // as a double, a FLOAT as the DOUBLE of its own value.
    std::string travel = format ? object_travel_sql(column, *format)
                         : duckdb_family(column.type) == TypeFamily::Float
                             ? object_travel_sql(column, ObjectFormat::Parquet)
                             : "";
    changed = changed || !travel.empty();
    if (!list.empty()) list += ", ";
    list += travel.empty() ? q : travel + " AS " + q;
  }
  if (!changed) return "";
  return "COPY (SELECT " + list + " FROM " + read_parquet_path(result_path) + ") TO " +
         quote_literal(travel_path) + " (FORMAT parquet)";
}

ObjectMeasures object_measures(std::string_view result_path, std::string_view object_files,
                               const std::vector<ResultColumn>& columns, ObjectFormat format) {
  const bool json = rule_format(format) == ObjectFormat::Json;
  const bool parquet = format == ObjectFormat::Parquet;
  // The float values themselves and the signs of their zeros, never their
  // text (DuckDB's text of a few doubles is another double): a sum of their
  // hashes, each cut to 31 bits so that the sum of up to 2^32 values stays
  // a count.
  auto digest = [](const std::string& value) {
    return "coalesce(sum(CASE WHEN " + value + " IS NOT NULL THEN hash(" + value + ", signbit(" +
           value + ")) >> 33 END), 0)";
  };
  ObjectMeasures out;
  std::string want = "count(*)", got = "count(*)", declared;
  out.labels.emplace_back("", "rows");
  auto measure = [&](const std::string& column, std::string result_sql, std::string object_sql,
                     std::string label) {
    want += ", " + result_sql;
    got += ", " + object_sql;
    out.labels.emplace_back(column, std::move(label));
  };
  for (const auto& column : columns) {
    const std::string q = quote_identifier(column.name);
    const TypeFamily family = duckdb_family(column.type);
    if (!declared.empty()) declared += ", ";
    declared += quote_literal(column.name) + ": " + (json ? "'JSON'" : "'VARCHAR'");
    // Read back, a JSON null is a value of the kind NULL.
    measure(
        column.name, "count(" + q + ")",
        json ? "count(CASE WHEN json_type(" + q + ") <> 'NULL' THEN 1 END)" : "count(" + q + ")",
        "non-null values");
    const bool text = family == TypeFamily::Text || (family == TypeFamily::Json && !json);
    if (text) {
      measure(column.name, "coalesce(sum(length(" + cast(q, "VARCHAR") + ")), 0)",
              "coalesce(sum(length(" + (json ? q + " ->> '$'" : cast(q, "VARCHAR")) + ")), 0)",
              "characters of text");
    }
    if (family == TypeFamily::Float) {
      // A CSV or JSON object holds a float's text, which reads back as the
      // same value of its type; a Parquet object a DOUBLE.
      const std::string type = parquet ? "DOUBLE" : upper(column.type);
      measure(column.name, digest(cast(q, type)), digest("TRY_CAST(" + q + " AS " + type + ")"),
              "digest of the values as " + type);
    }
    std::string_view kinds = json_kinds(family);
    if (json && !kinds.empty()) {
      measure(column.name, "0",
              "count(CASE WHEN json_type(" + q + ") NOT IN ('NULL', " + std::string(kinds) +
                  ") THEN 1 END)",
              "values of another kind than " + std::string(family_name(family)));
    }
  }
  out.result_query = "SELECT " + want + " FROM " + read_parquet_path(result_path);
  std::string reader =
      parquet ? read_parquet_sql(object_files)
      : json  ? "read_json(" + std::string(object_files) + ", " + std::string(kNoPartitionColumns) +
                   ", format = " +
                   (format == ObjectFormat::JsonLines ? "'newline_delimited'" : "'array'") +
                   ", columns = {" + declared + "}, maximum_object_size = 1073741824)"
             : "read_csv(" + std::string(object_files) + ", " + std::string(kNoPartitionColumns) +
                   ", header = true, delim = ',', quote = '\"', escape = '\"', columns = {" +
                   declared + "})";
  out.object_query = "SELECT " + got + " FROM " + reader;
  return out;
}

std::optional<std::string> s3_secret_statement(
    const std::vector<std::pair<std::string, std::string>>& env) {
  auto value = [&](std::string_view name) -> std::string {
    for (const auto& [key, text] : env) {
      if (key == name) return text;
    }
    return "";
  };
  const std::string key = value("AWS_ACCESS_KEY_ID"), secret = value("AWS_SECRET_ACCESS_KEY");
  if (key.empty() || secret.empty()) return std::nullopt;
  std::string out = "CREATE OR REPLACE SECRET quorix_object (TYPE s3, KEY_ID " +
                    quote_literal(key) + ", SECRET " + quote_literal(secret);
  if (const std::string token = value("AWS_SESSION_TOKEN"); !token.empty()) {
    out += ", SESSION_TOKEN " + quote_literal(token);
  }
  if (const std::string region = value("AWS_REGION"); !region.empty()) {
    out += ", REGION " + quote_literal(region);
  }
  std::string endpoint = value("AWS_ENDPOINT");
  if (!endpoint.empty()) {
    bool tls = !starts_with(endpoint, "http://");
    if (std::size_t scheme = endpoint.find("://"); scheme != std::string::npos) {
      endpoint.erase(0, scheme + 3);
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    out += ", ENDPOINT " + quote_literal(endpoint) + ", URL_STYLE 'path', USE_SSL " +
           (tls ? "true" : "false");
  }
  return out + ")";
}

}  // namespace quorix::core
