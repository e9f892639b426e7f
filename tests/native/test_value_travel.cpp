// The kinds of values a transfer checks, and the text escape that carries
// carriage returns, backslashes and the engine's NULL marker through it.
#include "check.hpp"
#include "quorix/core/value_travel.hpp"

namespace core = quorix::core;

CHECK_CASE(duckdb_types_fall_into_their_families) {
  struct Row {
    const char* type;
    const char* family;
  };
  const Row rows[] = {
      {"VARCHAR", "text"},
      {"UUID", "text"},
      {"INTEGER", "integer"},
      {"HUGEINT", "integer"},
      {"UBIGINT", "integer"},
      {"DECIMAL(10,2)", "decimal"},
      {"DOUBLE", "float"},
      {"FLOAT", "float"},
      {"BOOLEAN", "boolean"},
      {"DATE", "date"},
      {"TIME", "time"},
      {"TIME WITH TIME ZONE", "time"},
      {"TIMESTAMP", "timestamp"},
      {"TIMESTAMP_NS", "timestamp"},
      {"TIMESTAMP WITH TIME ZONE", "timestamp"},
      {"BLOB", "binary"},
      {"INTEGER[]", "nested"},
      {"VARCHAR[3]", "nested"},
      {"STRUCT(a INTEGER, b VARCHAR)", "nested"},
      {"MAP(VARCHAR, INTEGER)", "nested"},
      {"JSON", "json"},
      {"INTERVAL", "other"},
      {"timestamp", "timestamp"},
  };
  for (const Row& row : rows) {
    check::equal(std::string(core::family_name(core::duckdb_family(row.type))), row.family,
                 row.type);
  }
}

CHECK_CASE(the_text_escape_reads_back_exactly) {
  const char* values[] = {"",    "plain", "\\N",  "a\r\nb", "\r\r",     "\\",
                          "\\0", "\\1",   "\\01", "\\\r",   "x\\0\\1y", "\\\\N"};
  for (const char* value : values) {
    std::string escaped = core::escape_text(value);
    check::equal(core::unescape_text(escaped), value, std::string("round trip of ") + value);
    if (escaped.find('\r') != std::string::npos || escaped == "\\N") {
      throw check::Failure{std::string("escaped form keeps what the engine changes: ") + value};
    }
  }
  check::equal(core::escape_text_sql("\"c\"", core::SqlFlavour::Duckdb),
               "replace(replace(\"c\", '\\', '\\0'), chr(13), '\\1')", "duckdb escape");
  check::equal(core::unescape_text_sql("\"c\"", core::SqlFlavour::Sqlite),
               "replace(replace(\"c\", '\\1', char(13)), '\\0', '\\')", "sqlite unescape");
  check::equal(core::sql_flavour("redshift").has_value() ? "yes" : "no", "no", "redshift");
}

// Which source columns travel in another form, and how they come back.
CHECK_CASE(source_columns_travel_by_kind_and_type) {
  struct Row {
    const char* kind;
    const char* type;
    const char* source_sql;  // "" : as it is
    const char* cast_back;
  };
  const Row rows[] = {
      {"postgres", "integer", "", ""},
      {"postgres", "uuid", "", ""},
      {"postgres", "text", "replace(replace({c}::text, '\\', '\\0'), chr(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"postgres", "character varying(20)",
       "replace(replace({c}::text, '\\', '\\0'), chr(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"postgres", "character(5)",
       "replace(replace(rpad({c}::text, 5), '\\', '\\0'), chr(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"postgres", "jsonb", "replace(replace({c}::text, '\\', '\\0'), chr(13), '\\1')",
       "CAST(replace(replace({c}, '\\1', chr(13)), '\\0', '\\') AS JSON)"},
      {"postgres", "double precision", "{c}::text", "CAST({c} AS DOUBLE)"},
      {"postgres", "real", "{c}::text", "CAST({c} AS FLOAT)"},
      {"postgres", "numeric(10,2)", "{c}::text", ""},
      {"postgres", "numeric", "{c}::text", ""},
      {"postgres", "bytea", "encode({c}, 'hex')", "unhex({c})"},
      {"postgres", "time(3) without time zone", "{c}::text", "CAST({c} AS TIME)"},
      {"postgres", "time with time zone", "({c} AT TIME ZONE 'UTC')::text", "CAST({c} AS TIMETZ)"},
      {"sqlite", "INTEGER", "", ""},
      {"sqlite", "", "", ""},
      {"sqlite", "NUMERIC", "", ""},
      {"sqlite", "varchar(10)", "replace(replace({c}, '\\', '\\0'), char(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"sqlite", "BLOB", "CASE WHEN {c} IS NULL THEN NULL ELSE hex({c}) END", "unhex({c})"},
      {"sqlite", "DOUBLE PRECISION",
       "CASE WHEN typeof({c}) = 'real' THEN printf('%!.17g', {c}) ELSE CAST({c} AS TEXT) END",
       "CAST({c} AS DOUBLE)"},
      {"sqlite", "decimal(10, 2)",
       "CASE WHEN typeof({c}) = 'real' THEN printf('%!.17g', {c}) ELSE CAST({c} AS TEXT) END",
       "CAST({c} AS DECIMAL(10,2))"},
      {"duckdb", "BIGINT", "", ""},
      {"duckdb", "BOOLEAN", "", ""},
      {"duckdb", "HUGEINT", "CAST({c} AS VARCHAR)", "CAST({c} AS HUGEINT)"},
      {"duckdb", "UBIGINT", "CAST({c} AS VARCHAR)", "CAST({c} AS UBIGINT)"},
      {"duckdb", "DECIMAL(10,2)", "CAST({c} AS VARCHAR)", "CAST({c} AS DECIMAL(10,2))"},
      {"duckdb", "TIMESTAMP_NS", "CAST({c} AS VARCHAR)", "CAST({c} AS TIMESTAMP_NS)"},
      {"duckdb", "BLOB", "hex({c})", "unhex({c})"},
      {"duckdb", "VARCHAR", "replace(replace({c}, '\\', '\\0'), chr(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"duckdb", "STRUCT(a INTEGER, \"b c\" VARCHAR[])",
       "replace(replace(CAST({c} AS VARCHAR), '\\', '\\0'), chr(13), '\\1')",
       "CAST(replace(replace({c}, '\\1', chr(13)), '\\0', '\\') AS STRUCT(a INTEGER, \"b c\" "
       "VARCHAR[]))"},
      {"mysql", "text", "", ""},
  };
  // A value that travels leads with a mark, which the cast back drops.
  auto marked = [](std::string inner) { return inner.empty() ? inner : "'~' || (" + inner + ")"; };
  auto unmarked = [](std::string cast) {
    for (std::size_t at = cast.find("{c}"); at != std::string::npos;
         at = cast.find("{c}", at + 14)) {
      cast.replace(at, 3, "substr({c}, 2)");
    }
    return cast;
  };
  for (const Row& row : rows) {
    auto travel = core::source_travel(row.kind, row.type);
    std::string what = std::string(row.kind) + " " + row.type;
    check::equal(travel ? travel->source_sql : "", marked(row.source_sql), what);
    check::equal(travel ? travel->cast_back : "", unmarked(row.cast_back), what);
  }
  // Dates and timestamps travel as numbers of days or microseconds; infinity
  // as its name.
  for (const char* type : {"date", "timestamp without time zone", "timestamp with time zone"}) {
    auto travel = core::source_travel("postgres", type);
    check::equal(travel && travel->source_sql.find("isfinite") != std::string::npos &&
                         travel->cast_back.find("'-infinity'") != std::string::npos
                     ? "yes"
                     : "no",
                 "yes", type);
  }
}

CHECK_CASE(a_numeric_is_cast_back_to_a_type_that_holds_its_values) {
  struct Row {
    const char* type;
    core::NumericValues values;
    const char* cast;
    const char* refusal;
  };
  const Row rows[] = {
      {"numeric(10,2)", {false, 0, 0, 0}, "CAST(c AS DECIMAL(10,2))", ""},  // empty
      {"numeric(10,2)", {true, 8, 2, 10}, "CAST(c AS DOUBLE)", ""},
      {"numeric(38,0)",
       {true, 20, 0, 20},
       "",
       "holds NaN or Infinity beside values of up to 20 digits, which neither DECIMAL(38,0) nor "
       "DOUBLE holds exactly"},
      {"numeric", {false, 30, 8, 38}, "CAST(c AS DECIMAL(38,8))", ""},
      {"numeric", {false, 0, 0, 0}, "CAST(c AS DECIMAL(38,0))", ""},
      {"numeric(50,10)", {false, 40, 1, 12}, "CAST(c AS DOUBLE)", ""},
      {"numeric",
       {true, 10, 7, 17},
       "",
       "holds NaN or Infinity beside values of up to 17 digits, which neither DECIMAL(38) nor "
       "DOUBLE holds exactly"},
      {"numeric",
       {false, 45, 0, 45},
       "",
       "holds values of up to 45 digits, which neither DECIMAL(38) nor DOUBLE holds exactly"},
  };
  for (const Row& row : rows) {
    core::NumericCast cast = core::numeric_cast_back("c", row.type, row.values);
    check::equal(cast.cast, row.cast, row.type);
    check::equal(cast.refusal, row.refusal, row.type);
  }
}
