// The kinds of values a transfer checks, and the text escape that carries
// carriage returns, backslashes and the engine's NULL marker through it.
#include "check.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/value_travel.hpp"

#include <optional>
#include <string>
#include <vector>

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

CHECK_CASE(seed_fields_of_one_shape_are_read_alike) {
  struct Row {
    const char* text;
    core::SeedShape shape;
    std::size_t places;
  };
  using S = core::SeedShape;
  const Row rows[] = {
      {"0", S::Number, 0},
      {"-12", S::Number, 0},
      {"007", S::Number, 0},
      {"3.50", S::Number, 2},
      {"-0.125", S::Number, 3},
      {"1,000", S::Other, 0},
      {"12,5", S::Other, 0},
      {" 1", S::Other, 0},
      {"1.", S::Other, 0},
      {".5", S::Other, 0},
      {"-", S::Other, 0},
      {"1e5", S::Other, 0},
      {"+1", S::Other, 0},
      {"2024-01-31", S::Date, 0},
      {"2024-02-29", S::Date, 0},
      {"2023-02-29", S::Other, 0},
      {"1900-02-29", S::Other, 0},
      {"2000-02-29", S::Date, 0},
      {"0000-01-01", S::Other, 0},
      {"2024-13-01", S::Other, 0},
      {"2024-1-01", S::Other, 0},
      {"2024-01-31 08:00:59", S::Timestamp, 0},
      {"2024-01-31 24:00:00", S::Other, 0},
      {"2024-01-31 23:59:60", S::Other, 0},
      {"2024-01-31T08:00:00", S::Other, 0},
      {"2024-01-31 08:00", S::Other, 0},
      {"", S::Other, 0},
      {"true", S::Other, 0},
  };
  for (const Row& row : rows) {
    core::SeedField field = core::seed_field(row.text);
    check::equal(std::to_string(static_cast<int>(field.shape)) + "/" + std::to_string(field.places),
                 std::to_string(static_cast<int>(row.shape)) + "/" + std::to_string(row.places),
                 std::string("shape and places of '") + row.text + "'");
  }
  for (const char* text : {"", " ", "null", " NULL ", "Null", "\tnull\n"}) {
    check::equal(core::seed_null_text(text) ? "null" : "text", "null",
                 std::string("'") + text + "'");
  }
  for (const char* text : {"\\N", "nul", "NULL x", "none"}) {
    check::equal(core::seed_null_text(text) ? "null" : "text", "text",
                 std::string("'") + text + "'");
  }
}

CHECK_CASE(a_seed_table_is_cast_from_its_text) {
  check::equal(core::seed_text_table("main.s__quorix_tmp"), "main.s__quorix_raw", "beside tmp");
  std::vector<core::SeedColumnCast> columns = {{"\"id\"", "integer", false},
                                               {"\"Note\"", "text", true}};
  check::equal(core::seed_cast_statement("\"main\".\"t\"", "\"main\".\"r\"", columns,
                                         core::SqlFlavour::Postgres),
               "CREATE TABLE \"main\".\"t\" AS SELECT CAST(c1 AS integer) AS \"id\", "
               "CAST(replace(replace(c2, '\\1', chr(13)), '\\0', '\\') AS text) AS \"Note\" "
               "FROM \"main\".\"r\"",
               "cast statement");
  try {
    core::seed_cast_statement("t", "r", columns, std::nullopt);
    throw check::Failure{"an escaped column without a SQL flavour was accepted"};
  } catch (const core::InvalidValue&) {
  }
  check::equal(core::csv_quoted("a \"b\",\n"), "\"a \"\"b\"\",\n\"", "quoted field");
}

CHECK_CASE(result_columns_travel_as_text_and_come_back_typed) {
  const std::vector<core::ResultColumn> columns = {
      {"t", "VARCHAR"}, {"b", "BLOB"}, {"l", "INTEGER[]"}, {"d", "DECIMAL(10,2)"}};
  check::equal(
      core::travel_copy_statement("/r.parquet", "/t.parquet", columns, core::SqlFlavour::Postgres),
      "COPY (SELECT '~' || replace(replace(CAST(\"t\" AS VARCHAR), '\\', '\\0'), chr(13), "
      "'\\1') AS \"t\", hex(\"b\") AS \"b\", '~' || replace(replace(CAST(to_json(\"l\") AS "
      "VARCHAR), '\\', '\\0'), chr(13), '\\1') AS \"l\", \"d\" "
      "FROM read_parquet('/r.parquet')) TO '/t.parquet' (FORMAT parquet)",
      "travel form (the decimal as it is)");
  const std::pair<const char*, bool> as_they_are[] = {
      {"BOOLEAN", true},        {"tinyint", true},    {"BIGINT", true},   {"UINTEGER", true},
      {"DECIMAL(38,10)", true}, {"UBIGINT", false},   {"HUGEINT", false}, {"DOUBLE", false},
      {"DATE", false},          {"TIMESTAMP", false}, {"VARCHAR", false}, {"INTEGER[]", false},
  };
  for (const auto& [type, expected] : as_they_are) {
    check::equal(core::travels_as_it_is(type) ? "as it is" : "encoded",
                 expected ? "as it is" : "encoded", type);
  }
  check::equal(
      core::decode_table_statement("s.x", "s.raw", columns, core::SqlFlavour::Postgres),
      "CREATE TABLE s.x AS SELECT CAST(replace(replace(substr(\"t\", 2), '\\1', chr(13)), "
      "'\\0', '\\') AS text) AS \"t\", decode(\"b\", 'hex') AS \"b\", "
      "CAST(replace(replace(substr(\"l\", 2), '\\1', chr(13)), '\\0', '\\') AS json) AS \"l\", "
      "CAST(\"d\" AS numeric(10,2)) AS \"d\" FROM s.raw",
      "decode in PostgreSQL");
  check::equal(core::measures_query("s.x", columns, core::SqlFlavour::Postgres),
               "SELECT count(\"t\"), coalesce(sum(length(CAST(\"t\" AS text))), 0), count(\"b\"), "
               "coalesce(sum(octet_length(\"b\")), 0), count(\"l\"), count(\"d\") FROM s.x",
               "measures");
  check::equal(std::to_string(core::measure_labels(columns).size()), "6", "a label per measure");
}

CHECK_CASE(target_types_keep_their_family) {
  struct Row {
    const char* duckdb;
    const char* postgres;
    const char* catalog;  // as information_schema names the PostgreSQL type
  };
  const Row rows[] = {
      {"VARCHAR", "text", "text"},
      {"DECIMAL(10,2)", "numeric(10,2)", "numeric"},
      {"HUGEINT", "numeric(39,0)", "numeric"},
      {"DOUBLE", "double precision", "double precision"},
      {"TIME", "time", "time without time zone"},
      {"TIMESTAMP_NS", "timestamp", "timestamp without time zone"},
      {"TIMESTAMP WITH TIME ZONE", "timestamp with time zone", "timestamp with time zone"},
      {"BLOB", "bytea", "bytea"},
      {"JSON", "json", "json"},
      {"STRUCT(a INTEGER)", "json", "json"},
      {"UUID", "uuid", "uuid"},
      {"ENUM('a', 'b')", "text", "text"},
      {"BOOLEAN", "boolean", "boolean"},
  };
  for (const Row& row : rows) {
    check::equal(core::target_column_type(row.duckdb, core::SqlFlavour::Postgres), row.postgres,
                 row.duckdb);
    check::equal(std::string(core::family_name(
                     core::target_family(row.catalog, core::SqlFlavour::Postgres))),
                 std::string(core::family_name(
                     core::expected_target_family(row.duckdb, core::SqlFlavour::Postgres))),
                 std::string("family of ") + row.duckdb);
    check::equal(core::target_column_type(row.duckdb, core::SqlFlavour::Duckdb), row.duckdb,
                 std::string("duckdb keeps ") + row.duckdb);
  }
}

CHECK_CASE(what_cannot_travel_is_refused_only_where_nothing_decodes) {
  const std::vector<core::ResultColumn> columns = {{"t", "VARCHAR"},
                                                   {"f", "DOUBLE"},
                                                   {"b", "BLOB"},
                                                   {"m", "MAP(VARCHAR, INTEGER)"},
                                                   {"ns", "TIMESTAMP_NS"}};
  auto described = [&](std::optional<core::SqlFlavour> flavour) {
    std::string out;
    for (const auto& check : core::refused_column_checks(columns, flavour)) {
      out += check.column + ":" + (check.condition.empty() ? "type" : "value") + " ";
    }
    return out;
  };
  check::equal(described(std::nullopt), "t:value t:value t:value f:value f:value b:type m:type ",
               "object");
  check::equal(described(core::SqlFlavour::Duckdb), "t:value ", "duckdb: only NUL");
  check::equal(described(core::SqlFlavour::Postgres), "t:value ns:value ",
               "postgres: NUL and nanoseconds");
  check::equal(described(core::SqlFlavour::Sqlite), described(std::nullopt), "sqlite decodes none");

  auto twins = core::case_twin_columns({{"id", "INTEGER"}, {"name", "VARCHAR"}, {"ID", "INTEGER"}});
  check::equal(twins ? twins->first + "/" + twins->second : "none", "id/ID", "case twins");
  check::equal(core::case_twin_columns(columns) ? "twins" : "none", "none", "no twins");
}

CHECK_CASE(merges_delete_matching_rows_then_insert) {
  auto sql = core::merge_statements("t", "n", {"\"id\"", "\"v\""}, {"\"id\""});
  check::equal(std::to_string(sql.size()), "2", "two statements");
  check::equal(sql[0],
               "DELETE FROM t AS _quorix_old WHERE EXISTS (SELECT 1 FROM n AS _quorix_new WHERE "
               "_quorix_old.\"id\" = _quorix_new.\"id\")",
               "delete");
  check::equal(sql[1], "INSERT INTO t (\"id\", \"v\") SELECT \"id\", \"v\" FROM n", "insert");
  check::equal(core::merge_statements("t", "n", {"\"id\""}, {}).size() == 1 ? "append" : "no",
               "append", "no key");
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
