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
      {"3.50", S::Number, 1},
      {"-0.125", S::Number, 3},
      {"-0.0", S::Number, 0},
      {"1.000", S::Number, 0},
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
                                         core::SqlFlavour::Duckdb),
               "CREATE TABLE \"main\".\"t\" AS SELECT CAST(\"id\" AS integer) AS \"id\", "
               "CAST(replace(replace(\"Note\", '\\1', chr(13)), '\\0', '\\') AS text) AS "
               "\"Note\" FROM (SELECT c1 AS \"id\", c2 AS \"Note\" FROM \"main\".\"r\") AS "
               "_quorix_seed_text",
               "cast statement");
  // PostgreSQL: the values are inserted, a number as a numeric, text without
  // the length its column's type takes it by assignment.
  std::vector<core::SeedColumnCast> assigned = {
      {.name_sql = "n", .type = "integer", .number = true},
      {.name_sql = "code", .type = "character varying(2)"},
      {.name_sql = "c", .type = "char(3)"},
      {.name_sql = "d", .type = "numeric(5,2)"}};
  check::equal(core::seed_cast_statement("t", "r", assigned, core::SqlFlavour::Postgres),
               "CREATE TABLE t (n integer, code character varying(2), c char(3), d "
               "numeric(5,2)); INSERT INTO t SELECT CAST(n AS numeric) AS n, CAST(code AS "
               "varchar) AS code, CAST(c AS bpchar) AS c, CAST(d AS numeric(5,2)) AS d FROM "
               "(SELECT c1 AS n, c2 AS code, c3 AS c, c4 AS d FROM r) AS _quorix_seed_text",
               "assigned in PostgreSQL");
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
      "'\\1') AS c1, hex(\"b\") AS c2, '~' || replace(replace(CAST(to_json(\"l\") AS "
      "VARCHAR), '\\', '\\0'), chr(13), '\\1') AS c3, \"d\" AS c4 "
      "FROM read_parquet('/r.parquet', hive_partitioning = false)) TO '/t.parquet' "
      "(FORMAT parquet)",
      "travel form (the decimal as it is, every column by its place)");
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
      "CREATE TABLE s.x AS SELECT CAST(replace(replace(substr(c1, 2), '\\1', chr(13)), "
      "'\\0', '\\') AS text) AS \"t\", decode(c2, 'hex') AS \"b\", "
      "CAST(replace(replace(substr(c3, 2), '\\1', chr(13)), '\\0', '\\') AS json) AS \"l\", "
      "CAST(c4 AS numeric(10,2)) AS \"d\" FROM s.raw",
      "decode in PostgreSQL: each column read by its place, named back");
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
    const std::string declared = row.duckdb == std::string("STRUCT(a INTEGER)")
                                     ? "STRUCT(\"a\" INTEGER)"
                                     : std::string(row.duckdb);
    check::equal(core::target_column_type(row.duckdb, core::SqlFlavour::Duckdb), declared,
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
  check::equal(described(std::nullopt),
               "t:value t:value t:value t:value f:value f:value b:type m:type ", "object");
  check::equal(described(core::SqlFlavour::Duckdb), "t:value ", "duckdb: only NUL");
  check::equal(described(core::SqlFlavour::Postgres), "t:value ns:value ",
               "postgres: NUL and nanoseconds");
  check::equal(described(core::SqlFlavour::Sqlite), described(std::nullopt), "sqlite decodes none");

  auto twins = core::case_twin_columns({{"id", "INTEGER"}, {"name", "VARCHAR"}, {"ID", "INTEGER"}});
  check::equal(twins ? twins->first + "/" + twins->second : "none", "id/ID", "case twins");
  check::equal(core::case_twin_columns(columns) ? "twins" : "none", "none", "no twins");
}

// What each object format carries of a result column: as it is, in another
// form the engine writes as the value's own, or refused (by type or value).
CHECK_CASE(object_formats_carry_or_refuse_each_kind_of_column) {
  struct Row {
    const char* type;
    const char* parquet;  // "" as it is, "type"/"value" refused, else the travel form
    const char* csv;
    const char* json;
  };
  const char* as_text = "CAST(\"c\" AS VARCHAR)";
  // An instant in JSON as its UTC text, whatever the session's zone.
  const char* in_utc =
      "CASE WHEN isfinite(\"c\") THEN CAST(timezone('UTC', \"c\") AS VARCHAR) || '+00' ELSE "
      "CAST(\"c\" AS VARCHAR) END";
  const Row rows[] = {
      {"BIGINT", "", "", ""},
      {"DOUBLE", "text", "text", "text value"},
      {"FLOAT", "text as DOUBLE", "text", "text value"},
      {"BOOLEAN", "", "", "type"},
      {"DECIMAL(10,2)", "", "", "CAST(\"c\" AS DOUBLE) value"},
      {"DATE", "value", "", as_text},
      {"TIMESTAMP", "value", as_text, as_text},
      {"TIMESTAMP_MS", "value", as_text, as_text},
      {"TIMESTAMP WITH TIME ZONE", "value", "", in_utc},
      {"TIMESTAMP_NS", "type", "", as_text},
      {"TIME", "", "", ""},
      {"TIME WITH TIME ZONE", "type", "", ""},
      {"INTERVAL", "type", "", ""},
      {"UBIGINT", "value", as_text, "value"},
      {"VARCHAR", "", "value", ""},
      {"UUID", "", "value", ""},
      {"JSON", "value", "value", "value"},
  };
  auto described = [](const core::ResultColumn& column, core::ObjectFormat format) {
    std::string out = core::object_travel_sql(column, format);
    // A float travels as the exact text of its own value, or of its DOUBLE.
    if (out == core::float_text_sql("\"c\"", column.type)) out = "text";
    if (out == core::float_text_sql("CAST(\"c\" AS DOUBLE)", "DOUBLE")) out = "text as DOUBLE";
    for (const auto& check : core::object_column_checks({column}, format)) {
      out += std::string(out.empty() ? "" : " ") + (check.condition.empty() ? "type" : "value");
    }
    return out;
  };
  for (const Row& row : rows) {
    core::ResultColumn column{"c", row.type};
    check::equal(described(column, core::ObjectFormat::Parquet), row.parquet,
                 std::string("parquet ") + row.type);
    check::equal(described(column, core::ObjectFormat::Csv), row.csv,
                 std::string("csv ") + row.type);
    check::equal(described(column, core::ObjectFormat::Json), row.json,
                 std::string("json ") + row.type);
    check::equal(described(column, core::ObjectFormat::JsonLines), row.json,
                 std::string("jsonlines ") + row.type);
  }
  // What the engine is told the text it reads holds: floats everywhere, a
  // JSON object's instants too.
  const std::vector<core::ResultColumn> declared = {
      {"f", "DOUBLE"}, {"t", "TIMESTAMP WITH TIME ZONE"}, {"s", "VARCHAR"}};
  auto declared_as = [&](std::optional<core::ObjectFormat> format) {
    std::string out;
    for (const auto& [name, type] : core::object_declared_types(declared, format)) {
      out += (out.empty() ? "" : ", ") + name + " " + type;
    }
    return out;
  };
  check::equal(declared_as(core::ObjectFormat::JsonLines), "f float, t timestampz", "jsonlines");
  check::equal(declared_as(core::ObjectFormat::Json), "f float, t timestampz", "json");
  check::equal(declared_as(core::ObjectFormat::Csv), "f float", "csv");
  check::equal(declared_as(std::nullopt), "f float", "a warehouse that decodes nothing");
  check::equal(core::object_format("jsonlines") == core::ObjectFormat::JsonLines ? "y" : "n", "y",
               "jsonlines");
  check::equal(core::object_format("delta") ? "y" : "n", "n", "delta has no rules");
  check::equal(core::object_travel_statement("r.parquet", "t.parquet", {{"id", "BIGINT"}},
                                             core::ObjectFormat::Json),
               "", "nothing to change: no travel file");
  check::equal(
      core::object_travel_statement("r.parquet", "t.parquet", {{"id", "BIGINT"}, {"d", "DATE"}},
                                    core::ObjectFormat::Json),
      "COPY (SELECT \"id\", CAST(\"d\" AS VARCHAR) AS \"d\" FROM "
      "read_parquet('r.parquet', hive_partitioning = false)) TO 't.parquet' (FORMAT parquet)",
      "travel statement");
  check::equal(core::object_travel_statement("r.parquet", "t.parquet",
                                             {{"id", "BIGINT"}, {"d", "DATE"}}, std::nullopt),
               "", "a warehouse that decodes nothing: no float, no travel file");
  check::equal(core::object_travel_statement("r.parquet", "t.parquet",
                                             {{"id", "BIGINT"}, {"f", "FLOAT"}}, std::nullopt),
               "COPY (SELECT \"id\", " + core::float_text_sql("CAST(\"f\" AS DOUBLE)", "DOUBLE") +
                   " AS \"f\" FROM read_parquet('r.parquet', hive_partitioning = false)) TO "
                   "'t.parquet' (FORMAT parquet)",
               "a warehouse that decodes nothing: a FLOAT as its DOUBLE's text");
}

// A float is compared by its values: as its own type in a CSV or JSON
// object, whose text reads back as that type, and as DOUBLE in Parquet.
CHECK_CASE(an_objects_floats_are_compared_by_their_values) {
  const std::vector<core::ResultColumn> columns = {{"id", "BIGINT"}, {"f", "FLOAT"}};
  struct Row {
    core::ObjectFormat format;
    const char* reader;
    const char* type;
  };
  const Row rows[] = {
      {core::ObjectFormat::Parquet, "FROM read_parquet('o/*.parquet', hive_partitioning = false)",
       "DOUBLE"},
      {core::ObjectFormat::Csv,
       "FROM read_csv('o/*.parquet', hive_partitioning = false, header = true", "FLOAT"},
      {core::ObjectFormat::Json,
       "FROM read_json('o/*.parquet', hive_partitioning = false, format = 'array'", "FLOAT"},
  };
  for (const Row& row : rows) {
    auto measures = core::object_measures("r.parquet", "'o/*.parquet'", columns, row.format);
    const std::string type = row.type;
    std::string labels;
    for (const auto& [column, label] : measures.labels) labels += column + ": " + label + "; ";
    check::equal(
        labels.find("f: digest of the values as " + type) != std::string::npos ? "yes" : labels,
        "yes", type);
    for (const std::string& part :
         {std::string("hash(CAST(\"f\" AS ") + type + "), signbit(CAST(\"f\" AS " + type +
              "))) >> 33",
          std::string("FROM read_parquet('r.parquet', hive_partitioning = false)")}) {
      check::equal(measures.result_query.find(part) != std::string::npos ? "yes" : "no", "yes",
                   part);
    }
    for (const std::string& part : {std::string("hash(TRY_CAST(\"f\" AS ") + type +
                                        "), signbit(TRY_CAST(\"f\" AS " + type + "))) >> 33",
                                    std::string(row.reader)}) {
      check::equal(measures.object_query.find(part) != std::string::npos ? "yes" : "no", "yes",
                   part);
    }
  }
}

CHECK_CASE(an_s3_object_is_read_back_with_the_engines_credentials) {
  check::equal(core::s3_secret_statement({{"AWS_ACCESS_KEY_ID", "k"},
                                          {"AWS_SECRET_ACCESS_KEY", "it's"},
                                          {"AWS_REGION", "eu-west-1"},
                                          {"AWS_ENDPOINT", "http://127.0.0.1:9000/"}})
                   .value_or("none"),
               "CREATE OR REPLACE SECRET quorix_object (TYPE s3, KEY_ID 'k', SECRET 'it''s', "
               "REGION 'eu-west-1', ENDPOINT '127.0.0.1:9000', URL_STYLE 'path', USE_SSL false)",
               "moto");
  check::equal(
      core::s3_secret_statement(
          {{"AWS_ACCESS_KEY_ID", "k"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}})
          .value_or("none"),
      "CREATE OR REPLACE SECRET quorix_object (TYPE s3, KEY_ID 'k', SECRET 's', "
      "SESSION_TOKEN 't')",
      "AWS");
  check::equal(core::s3_secret_statement({{"AWS_REGION", "eu-west-1"}}).value_or("none"), "none",
               "no keys: not read back");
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
      {"postgres", "character(5)", "replace(replace({c}::text, '\\', '\\0'), chr(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"postgres", "bpchar", "replace(replace({c}::text, '\\', '\\0'), chr(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"postgres", "jsonb", "replace(replace({c}::text, '\\', '\\0'), chr(13), '\\1')",
       "CAST(replace(replace({c}, '\\1', chr(13)), '\\0', '\\') AS JSON)"},
      {"postgres", "double precision", "{c}::text", "CAST({c} AS DOUBLE)"},
      {"postgres", "real", "{c}::text", "CAST({c} AS FLOAT)"},
      {"postgres", "numeric(10,2)", "{c}::text", ""},
      {"postgres", "numeric", "{c}::text", ""},
      {"postgres", "bytea", "encode({c}, 'hex')", "unhex({c})"},
      {"postgres", "money", "{c}::numeric::text",
       "CASE WHEN length(split_part({c}, '.', 2)) > 2 THEN error('money of more than two fraction "
       "digits (' || {c} || ') does not fit DECIMAL(19,2)') ELSE CAST({c} AS DECIMAL(19,2)) END"},
      {"postgres", "interval day to second(3)",
       "(extract(year FROM {c})::bigint * 12 + extract(month FROM {c})::bigint)::text || ' ' || "
       "extract(day FROM {c})::bigint::text || ' ' || (extract(hour FROM {c})::bigint * 3600000000 "
       "+ extract(minute FROM {c})::bigint * 60000000 + extract(microseconds FROM "
       "{c})::bigint)::text",
       "to_months(CAST(split_part({c}, ' ', 1) AS INTEGER)) + to_days(CAST(split_part({c}, ' ', 2) "
       "AS INTEGER)) + to_microseconds(CAST(split_part({c}, ' ', 3) AS BIGINT))"},
      {"postgres", "time(3) without time zone", "{c}::text", "CAST({c} AS TIME)"},
      {"postgres", "time with time zone", "({c} AT TIME ZONE 'UTC')::text", "CAST({c} AS TIMETZ)"},
      {"sqlite", "varchar(10)", "replace(replace({c}, '\\', '\\0'), char(13), '\\1')",
       "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')"},
      {"sqlite", "BLOB", "CASE WHEN {c} IS NULL THEN NULL ELSE hex({c}) END", "unhex({c})"},
      {"sqlite", "decimal(10, 2)",
       "CASE WHEN typeof({c}) = 'real' THEN printf('%!.17g', {c}) ELSE CAST({c} AS TEXT) END",
       "CAST({c} AS DECIMAL(10,2))"},
      {"duckdb", "BIGINT", "CAST({c} AS VARCHAR)", "CAST({c} AS BIGINT)"},
      {"duckdb", "SMALLINT", "CAST({c} AS VARCHAR)", "CAST({c} AS SMALLINT)"},
      {"duckdb", "BOOLEAN", "CAST({c} AS VARCHAR)", "CAST({c} AS BOOLEAN)"},
      {"duckdb", "TINYINT", "CAST({c} AS VARCHAR)", "CAST({c} AS TINYINT)"},
      {"duckdb", "UTINYINT", "CAST({c} AS VARCHAR)", "CAST({c} AS UTINYINT)"},
      {"duckdb", "USMALLINT", "CAST({c} AS VARCHAR)", "CAST({c} AS USMALLINT)"},
      {"duckdb", "UINTEGER", "CAST({c} AS VARCHAR)", "CAST({c} AS UINTEGER)"},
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
  // DuckDB's own text of a few doubles is another double: a DuckDB source's
  // floats travel as printf's digits.
  for (std::string type : {"DOUBLE", "FLOAT"}) {
    auto travel = core::source_travel("duckdb", type);
    check::equal(travel ? travel->source_sql : "", marked(core::float_text_sql("{c}", type)),
                 "duckdb " + type);
    check::equal(travel ? travel->cast_back : "", unmarked("CAST({c} AS " + type + ")"),
                 "duckdb " + type);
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

CHECK_CASE(the_values_decide_or_refuse_where_the_type_does_not) {
  struct Row {
    const char* kind;
    const char* type;
    core::CastRule rule;
    const char* refusal_start;  // "" : none
  };
  const Row rows[] = {
      {"postgres", "numeric(10,2)", core::CastRule::NumericValues, ""},
      {"postgres", "text", core::CastRule::Type, ""},
      {"postgres", "integer[]", core::CastRule::Type, ""},
      {"postgres", "character varying(5)[]", core::CastRule::Type, ""},
      {"postgres", "numeric(6,2)[]", core::CastRule::Type, ""},
      {"postgres", "numeric[]", core::CastRule::Type, "is an array of numeric, which the engine"},
      {"postgres", "point[]", core::CastRule::Type, "is an array of point, which the engine"},
      {"sqlite", "", core::CastRule::StorageClasses, ""},
      {"sqlite", "INTEGER", core::CastRule::StorageClasses, ""},
      {"sqlite", "unsigned big int", core::CastRule::StorageClasses, ""},
      {"sqlite", "NUMERIC", core::CastRule::StorageClasses, ""},
      {"sqlite", "DECIMAL(50,2)", core::CastRule::StorageClasses, ""},
      {"sqlite", "JSON", core::CastRule::StorageClasses, ""},
  };
  for (const Row& row : rows) {
    auto travel = core::source_travel(row.kind, row.type);
    std::string what = std::string(row.kind) + " " + row.type;
    check::equal(travel ? "travels" : "as it is", "travels", what);
    if (!travel) continue;
    check::equal(std::string(core::cast_rule_name(travel->rule)),
                 std::string(core::cast_rule_name(row.rule)), what);
    check::equal(travel->refusal.substr(0, std::string_view(row.refusal_start).size()),
                 row.refusal_start, what);
    // A refused column has no way through the engine.
    check::equal(travel->refusal.empty() || travel->source_sql.empty() ? "ok" : "both", "ok", what);
  }
  // An array's elements travel each in its own type's form; the cast back
  // refuses an array no list holds.
  auto dates = core::source_travel("postgres", "date[]");
  check::equal(dates->source_sql.find("array_ndims({c}) > 1 OR array_lower({c}, 1) <> 1") !=
                           std::string::npos &&
                       dates->source_sql.find("isfinite(quorix_e.v)") != std::string::npos &&
                       dates->cast_back.find("error('an array of dimensions '") != std::string::npos
                   ? "yes"
                   : "no",
               "yes", "date[]");
}

// A SQLite column declared a date, a time or a boolean travels with its
// values' storage classes and is cast back to the declared type, refusing a
// value of no form of it.
CHECK_CASE(a_sqlite_date_time_or_boolean_column_arrives_as_its_type_or_is_refused) {
  struct Row {
    const char* type;
    const char* cast_to;  // in the cast back
    const char* what;
  };
  const Row rows[] = {
      {"DATE", "AS DATE)", "which is no date (YYYY-MM-DD)"},
      {"datetime", "AS TIMESTAMP)", "which is no timestamp"},
      {"TIMESTAMP", "AS TIMESTAMP)", "which is no timestamp"},
      {"TIME", "AS TIME)", "which is no time (HH:MM:SS.SSSSSS)"},
      {"BOOLEAN", "IN ('1', 'true')", "which is no boolean (0 or 1, ''true'' or ''false'')"},
      {"bool", "IN ('1', 'true')", "which is no boolean"},
  };
  auto classed = core::source_travel("sqlite", "");
  for (const Row& row : rows) {
    auto travel = core::source_travel("sqlite", row.type);
    check::equal(travel ? travel->source_sql : "", classed->source_sql, row.type);
    if (!travel) continue;
    check::equal(std::string(core::cast_rule_name(travel->rule)), "", row.type);
    for (const char* part :
         {row.cast_to, row.what, "error('holds ' || CASE left(", "'the integer '"}) {
      check::equal(travel->cast_back.find(part) != std::string::npos ? "yes" : "no", "yes",
                   std::string(row.type) + ": " + part);
    }
  }
}

// SQLite writes a real -0.0 as 0.0: the signs of a column's real zeros,
// probed outside the engine, decide how its reals travel.
CHECK_CASE(a_sqlite_real_zero_keeps_its_sign_or_is_refused) {
  struct Row {
    const char* type;
    core::RealZeros zeros;
    bool probed;
    const char* real;  // how a real travels
    const char* refusal_start;
  };
  const Row rows[] = {
      {"", {false, false}, true, "'r' || CASE WHEN {c} = 0 THEN printf('%!.17g', {c})", ""},
      {"", {false, true}, true, "'r' || CASE WHEN {c} = 0 THEN printf('%!.17g', {c})", ""},
      {"", {true, false}, true, "'r' || CASE WHEN {c} = 0 THEN '-0.0'", ""},
      {"", {true, true}, true, "", "holds the reals -0.0 and 0.0 side by side"},
      // Any affinity turns -0.0 into the integer 0: nothing to probe.
      {"NUMERIC", {true, false}, false, "'r' || CASE WHEN {c} = 0 THEN printf('%!.17g', {c})", ""},
      {"DATE", {}, false, "'r' || CASE WHEN {c} = 0 THEN printf('%!.17g', {c})", ""},
  };
  for (const Row& row : rows) {
    auto travel = core::source_travel("sqlite", row.type, row.zeros);
    std::string what = std::string("'") + row.type + "' " + std::to_string(row.zeros.negative) +
                       std::to_string(row.zeros.positive);
    check::equal(travel->probes_real_zeros ? "probed" : "not", row.probed ? "probed" : "not", what);
    check::equal(
        std::string(row.real).empty() || travel->source_sql.find(row.real) != std::string::npos
            ? "yes"
            : "no",
        "yes", what + ": " + row.real);
    check::equal(travel->refusal.substr(0, std::string_view(row.refusal_start).size()),
                 row.refusal_start, what);
  }
}

CHECK_CASE(a_sqlite_column_is_cast_back_by_the_storage_classes_of_its_values) {
  struct Row {
    core::StorageClasses classes;
    const char* cast;
    const char* refusal_start;
    const char* type = "";  // declared
  };
  // A real's binary parts multiplied out.
  const std::string real =
      "CASE WHEN contains(substr(c, 2), 'p') THEN CAST(split_part(substr(c, 2), 'p', 1) AS "
      "BIGINT) * pow(2.0, -52) * pow(2.0, CAST(split_part(substr(c, 2), 'p', 2) AS INTEGER)) "
      "ELSE CAST(substr(c, 2) AS DOUBLE) END";
  const std::string text_cast =
      "CASE left(c, 1) WHEN 't' THEN replace(replace(substr(c, 2), '\\1', chr(13)), '\\0', "
      "'\\') WHEN 'r' THEN " +
      core::float_text_sql(real, "DOUBLE") + " ELSE substr(c, 2) END";
  const std::string real_cast =
      "CASE WHEN left(c, 1) = 'r' THEN " + real + " ELSE CAST(substr(c, 2) AS DOUBLE) END";
  const Row rows[] = {
      {{true, false, false, false, true}, "CAST(substr(c, 2) AS BIGINT)", ""},
      {{false, true, false, false, false}, real_cast.c_str(), ""},
      {{true, true, false, false, false}, real_cast.c_str(), ""},
      {{true, true, false, false, true}, "", "holds integers beyond 2^53 beside real values"},
      {{false, false, false, true, false}, "unhex(substr(c, 2))", ""},
      {{false, false, true, true, false}, "", "holds binary values beside values of other"},
      {{false, false, false, false, false}, text_cast.c_str(), ""},
      {{true, true, true, false, true}, text_cast.c_str(), ""},
      // INTEGER affinity: BIGINT, even empty; what it could not make an
      // integer makes the column text.
      {{false, false, false, false, false}, "CAST(substr(c, 2) AS BIGINT)", "", "SMALLINT"},
      {{true, true, false, false, false}, text_cast.c_str(), "", "int8"},
      {{true, false, false, true, false}, "", "holds binary values beside", "INT"},
  };
  for (const Row& row : rows) {
    core::NumericCast cast = core::storage_class_cast_back("c", row.classes, row.type);
    check::equal(cast.cast, row.cast, row.cast);
    check::equal(cast.refusal.substr(0, std::string_view(row.refusal_start).size()),
                 row.refusal_start, row.refusal_start);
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

CHECK_CASE(intervals_a_parquet_file_would_change_are_checked_before_the_export) {
  auto checks = core::export_column_checks(
      {{"a", "INTERVAL"}, {"b", "VARCHAR"}, {"c", "INTERVAL[]"}, {"d", "STRUCT(i INTEGER)"}});
  std::string columns;
  for (const auto& check : checks) columns += check.column;
  check::equal(columns, "ac", "checked columns");
  check::equal(checks[0].condition.find("% 1000 <> 0") != std::string::npos &&
                       checks[1].condition.starts_with("list_bool_or(list_transform(\"c\"")
                   ? "yes"
                   : "no",
               "yes", "conditions");
}
