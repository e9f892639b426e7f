// DuckDB's printed types read into a tree and written back as a statement
// declares them, and what a result's types make of its travel.
#include "check.hpp"
#include "quorix/core/duckdb_types.hpp"
#include "quorix/core/value_travel.hpp"

#include <string>
#include <vector>

namespace core = quorix::core;

// Each printed type is parsed and written back. In every row a STRUCT or UNION field name comes
// back double-quoted. ENUM labels, DECIMAL arguments, array sizes and MAP arguments come back as
// they were read. A type that fails to parse becomes "(none)", so it fails the comparison instead
// of being dereferenced.
CHECK_CASE(duckdb_types_are_written_back_as_statements_declare_them) {
  // The two texts differ only where DuckDB printed a field name bare. For example "STRUCT(k
  // INTEGER, v VARCHAR)[]" has to gain quotes around k and v before a statement can declare it.
  struct Row {
    const char* printed;
    const char* declared;
  };
  const Row rows[] = {
      {"INTEGER", "INTEGER"},
      {"DECIMAL(10,2)", "DECIMAL(10,2)"},
      {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE"},
      {"INTEGER[]", "INTEGER[]"},
      {"INTEGER[3]", "INTEGER[3]"},
      {"INTEGER[2][3]", "INTEGER[2][3]"},
      {"VARCHAR[][]", "VARCHAR[][]"},
      {"MAP(VARCHAR, DECIMAL(10,2)[])", "MAP(VARCHAR, DECIMAL(10,2)[])"},
      {"ENUM('x', 'it''s', '\"q\"', 'a, b)')", "ENUM('x', 'it''s', '\"q\"', 'a, b)')"},
      {"STRUCT(k INTEGER, v VARCHAR)[]", "STRUCT(\"k\" INTEGER, \"v\" VARCHAR)[]"},
      {"STRUCT(\"a b\" INTEGER, \"x\"\"y\" VARCHAR, \"select\" INTEGER)",
       "STRUCT(\"a b\" INTEGER, \"x\"\"y\" VARCHAR, \"select\" INTEGER)"},
      {"STRUCT(t TIMESTAMP WITH TIME ZONE, d DECIMAL(18,3))",
       "STRUCT(\"t\" TIMESTAMP WITH TIME ZONE, \"d\" DECIMAL(18,3))"},
      {"UNION(n UTINYINT, i INTEGER, s VARCHAR)",
       "UNION(\"n\" UTINYINT, \"i\" INTEGER, \"s\" VARCHAR)"},
      {"STRUCT(arr INTEGER[2][2], m MAP(VARCHAR, ENUM('a', 'b')), \"u\" UNION(\"a b\" "
       "VARCHAR[]))",
       "STRUCT(\"arr\" INTEGER[2][2], \"m\" MAP(VARCHAR, ENUM('a', 'b')), \"u\" UNION(\"a b\" "
       "VARCHAR[]))"},
      {"MAP(STRUCT(a INTEGER), INTEGER[3])[]", "MAP(STRUCT(\"a\" INTEGER), INTEGER[3])[]"},
  };
  // The printed text is also the failure message, so a failing row names itself.
  for (const Row& row : rows) {
    auto type = core::parse_duckdb_type(row.printed);
    check::equal(type ? core::duckdb_type_text(*type) : "(none)", row.declared, row.printed);
  }
  // Not a type a statement can declare: fields without names (a UNION read
  // back from a Parquet file), broken or foreign text.
  const char* refused[] = {
      "STRUCT(UTINYINT, INTEGER, VARCHAR)",
      "STRUCT(\"\" INTEGER)",
      "STRUCT(a INTEGER",
      "ENUM('a)",
      "ENUM(a)",
      "INTEGER[0]",
      "INTEGER[",
      "INTEGER; DROP TABLE t",
      "VARCHAR(x)",
      "MAP(VARCHAR)",
      "",
  };
  // The parser must return nothing for each of these texts. The cases are fields with no names or
  // an empty name, an unclosed parenthesis or quote, an unquoted ENUM label, an array size of 0,
  // text trailing after the type, an argument to a type that takes none, and a MAP with one
  // argument.
  for (const char* text : refused) {
    check::equal(core::parse_duckdb_type(text) ? "read" : "refused", "refused", text);
  }
  // The UNION sits inside a list that is a STRUCT field, and holds_kind still finds it. An unsized
  // "[]" does not count as Kind::Array, so the second check expects "no". The dereference relies
  // on this text parsing.
  auto nested = core::parse_duckdb_type("STRUCT(l UNION(i INTEGER)[], e ENUM('a'))");
  using Kind = core::DuckdbType::Kind;
  check::equal(core::holds_kind(*nested, Kind::Union) ? "yes" : "no", "yes", "union within");
  check::equal(core::holds_kind(*nested, Kind::Array) ? "yes" : "no", "no", "no array");
}

// Types that a Parquet file would not keep are recorded in the file's KV_METADATA under
// quorix_type_N, where N is the column's zero-based place. Here e (1), "a b" (2) and u (3) are
// recorded. INTEGER at 0 and VARCHAR[] at 4 are left out.
CHECK_CASE(types_a_parquet_file_changes_leave_with_it) {
  const std::vector<core::ResultColumn> columns = {
      {"id", "INTEGER"},
      {"e", "ENUM('a', 'it''s')"},
      {"a b", "STRUCT(x INTEGER[3])"},
      {"u", "UNION(i INTEGER, b BLOB)"},
      {"l", "VARCHAR[]"},
  };
  // Each recorded type is written as an SQL string literal, so its quotes are doubled again. For
  // example 'a' becomes ''a'' and it''s becomes it''''s.
  check::equal(core::parquet_type_metadata(columns),
               "KV_METADATA {quorix_type_1: 'ENUM(''a'', ''it''''s'')', quorix_type_2: "
               "'STRUCT(x INTEGER[3])', quorix_type_3: 'UNION(i INTEGER, b BLOB)'}",
               "metadata of the changed types, by place");
  // When no type needs recording, the result is an empty string rather than an empty map.
  check::equal(core::parquet_type_metadata({{"id", "INTEGER"}}), "", "nothing changed");
  // The column is the number after the prefix. value_or(99) makes a refused key print 99, which
  // keeps the failure readable.
  check::equal(std::to_string(core::parquet_type_key_column("quorix_type_12").value_or(99)), "12",
               "key");
  // An empty suffix, a non-digit after the digits, a different prefix and a sign are all refused.
  for (const char* key : {"quorix_type_", "quorix_type_1x", "other_1", "quorix_type_-1"}) {
    check::equal(core::parquet_type_key_column(key) ? "column" : "none", "none", key);
  }
  // A UNION leaves as text naming its member by place, and comes back.
  check::equal(core::export_select_list({{"u", "UNION(i INTEGER, b BLOB)"}}),
               "CASE union_tag(\"u\") WHEN 'i' THEN '0' || coalesce(':' || "
               "CAST(union_extract(\"u\", 'i') AS VARCHAR), '') WHEN 'b' THEN '1' || "
               "coalesce(':' || hex(union_extract(\"u\", 'b')), '') END AS \"u\"",
               "union export");
  // The third field is the type the file actually holds. The export shown above writes a UNION as
  // its member's place, then ':' and the value, with BLOBs in hex. When the member's value is
  // NULL, coalesce drops the ':' part and only the place remains.
  std::vector<core::ResultColumn> stored = {{"id", "INTEGER", "INTEGER"},
                                            {"e", "ENUM('a')", "VARCHAR"},
                                            {"u", "UNION(i INTEGER, b BLOB)", "VARCHAR"}};
  // Only the columns whose stored type differs are rebuilt. The ENUM gets a plain CAST. The UNION
  // is decoded case by case: '0' alone means member i holding NULL, while "0:" means member i with
  // the value from character 3 onward (substr is 1-based). The BLOB member is passed through
  // unhex.
  check::equal(core::result_relation("/r.parquet", stored),
               "(SELECT \"id\", CAST(\"e\" AS ENUM('a')) AS \"e\", CASE WHEN \"u\" = '0' THEN "
               "CAST(union_value(\"i\" := CAST(NULL AS INTEGER)) AS UNION(\"i\" INTEGER, \"b\" "
               "BLOB)) WHEN starts_with(\"u\", '0:') THEN CAST(union_value(\"i\" := "
               "CAST(substr(\"u\", 3) AS INTEGER)) AS UNION(\"i\" INTEGER, \"b\" BLOB)) WHEN "
               "\"u\" = '1' THEN CAST(union_value(\"b\" := CAST(NULL AS BLOB)) AS UNION(\"i\" "
               "INTEGER, \"b\" BLOB)) WHEN starts_with(\"u\", '1:') THEN "
               "CAST(union_value(\"b\" := unhex(substr(\"u\", 3))) AS UNION(\"i\" INTEGER, "
               "\"b\" BLOB)) END AS \"u\" FROM read_parquet('/r.parquet', hive_partitioning = "
               "false))",
               "the result read with its own types");
  // The query is wrapped and its columns are selected by their result names. Keys are numbered by
  // place in the given column list, so E, the only column, gets quorix_type_0.
  check::equal(core::result_copy_statement("SELECT \"e\" AS \"E\" FROM r", "/w.parquet",
                                           {{"E", "ENUM('a')"}}),
               "COPY (SELECT \"E\" FROM (SELECT \"e\" AS \"E\" FROM r)) TO '/w.parquet' "
               "(FORMAT PARQUET, KV_METADATA {quorix_type_0: 'ENUM(''a'')'})",
               "a result written again keeps its own types");
  // With nothing to cast, the bare read_parquet call is returned, with no subquery around it.
  check::equal(core::result_relation("/r.parquet", {{"id", "INTEGER"}}),
               "read_parquet('/r.parquet', hive_partitioning = false)", "nothing to cast");
}

// refused_column_checks names, per SQL flavour, each column whose values could not be carried,
// together with the reason. The typed CREATE statement is still written for every column.
CHECK_CASE(types_a_target_cannot_hold_are_refused_naming_them) {
  const std::vector<core::ResultColumn> columns = {
      {"u", "UNION(i INTEGER, s VARCHAR)"},
      {"lu", "UNION(i INTEGER)[]"},
      {"raw", "STRUCT(UTINYINT, INTEGER)"},
      {"s", "STRUCT(\"a b\" ENUM('x'))"},
  };
  // The lambda joins the checks as "column: reason" lines, so one comparison covers both their
  // order and their wording.
  auto described = [&](core::SqlFlavour flavour) {
    std::string out;
    for (const auto& check : core::refused_column_checks(columns, flavour)) {
      out += check.column + ": " + check.what + "\n";
    }
    return out;
  };
  // DuckDB accepts the top-level UNION u and the quoted-name STRUCT s. It refuses lu, a UNION
  // nested inside a list, and raw, whose fields have no names.
  check::equal(described(core::SqlFlavour::Duckdb),
               "lu: a UNION within a LIST, ARRAY, STRUCT, MAP or UNION (UNION(i INTEGER)[]), "
               "whose values travel as their text, which does not say which member a value is "
               "of\nraw: values of a type no statement can declare (STRUCT(UTINYINT, INTEGER)): "
               "a STRUCT whose fields have no names, as DuckDB reads a UNION back from a Parquet "
               "file it did not write with its types\n",
               "duckdb");
  // PostgreSQL refuses every UNION, whether top-level or nested, as well as the unnamed STRUCT.
  // Only s passes.
  check::equal(described(core::SqlFlavour::Postgres),
               "u: values of a UNION type (UNION(i INTEGER, s VARCHAR)), which PostgreSQL has no "
               "type for (its json would read as a STRUCT of one field)\nlu: values of a UNION "
               "type (UNION(i INTEGER)[]), which PostgreSQL has no type for (its json would read "
               "as a STRUCT of one field)\nraw: values of a type no statement can declare "
               "(STRUCT(UTINYINT, INTEGER)): a STRUCT whose fields have no names, as DuckDB "
               "reads a UNION back from a Parquet file it did not write with its types\n",
               "postgres");
  // Field names are quoted in the declaration, but raw's unnamed STRUCT is written as it was
  // given.
  check::equal(core::create_typed_table_statement("t", columns, core::SqlFlavour::Duckdb),
               "CREATE TABLE t (\"u\" UNION(\"i\" INTEGER, \"s\" VARCHAR), \"lu\" "
               "UNION(\"i\" INTEGER)[], \"raw\" STRUCT(UTINYINT, INTEGER), \"s\" "
               "STRUCT(\"a b\" ENUM('x')))",
               "typed create");
}
