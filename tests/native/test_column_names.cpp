// The column names a target keeps, and the first one it would change.
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/column_names.hpp"

namespace core = quorix::core;

namespace {

// "No refusal" becomes the word "kept", so each row expects either "kept" or a full message.
std::string refusal(const std::optional<std::string>& text) { return text ? *text : "kept"; }

}  // namespace

CHECK_CASE(overlong_column_names_on_warehouses_with_a_limit) {
  // 63 is the postgres limit used in the rows below; past_limit is 63 + 4 = 67 bytes, the count
  // the expected message gives.
  const std::string at_limit(63, 'a'), past_limit = std::string(63, 'a') + "_one";
  // A multi-byte character counts its bytes: 32 of them are 64 bytes.
  std::string wide;
  // Each escape pair is two bytes, so 32 pairs give 64 bytes, one over the postgres limit although
  // it is only 32 characters.
  for (int i = 0; i < 32; ++i) wide += "\xc3\xa9";
  struct Row {
    std::vector<std::string> columns;
    const char* type;
    std::string expected;
  };
  // The rows expect postgres to allow 63 bytes and redshift 127, so the 67-byte name passes on
  // redshift; duckdb and an unknown type accept even 5000 bytes.
  const Row rows[] = {
      {{"id", at_limit}, "postgres", "kept"},
      {{"id", past_limit},
       "postgres",
       "column name \"" + past_limit +
           "\" (67 bytes) is longer than the 63-byte identifier limit of postgres, which would "
           "cut it; rename the column in the model to at most 63 bytes"},
      {{wide},
       "postgres",
       "column name \"" + wide +
           "\" (64 bytes) is longer than the 63-byte identifier limit of postgres, which would "
           "cut it; rename the column in the model to at most 63 bytes"},
      {{past_limit}, "redshift", "kept"},
      {{std::string(128, 'x')},
       "redshift",
       "column name \"" + std::string(128, 'x') +
           "\" (128 bytes) is longer than the 127-byte identifier limit of redshift, which would "
           "cut it; rename the column in the model to at most 127 bytes"},
      {{std::string(5000, 'x')}, "duckdb", "kept"},
      {{std::string(5000, 'x')}, "no_such_type", "kept"},
  };
  for (const Row& row : rows) {
    // The adapter type labels a failure, so two failing postgres rows are told apart only by their
    // messages.
    check::equal(refusal(core::overlong_column(row.columns, row.type)), row.expected, row.type);
  }
}

CHECK_CASE(object_column_names_and_order) {
  struct Row {
    std::vector<std::string> columns;
    const char* format;
    const char* expected;
  };
  // For json and jsonlines the names must be in ascending byte order: "ID" (0x49) precedes
  // "amount" (0x61), which precedes "id" (0x69). For csv each name must be ASCII letters, digits
  // and "_", not starting with a digit. parquet accepts the names csv rejects.
  const Row rows[] = {
      {{"zeta", "Alpha_1", "_x", "ID"}, "csv", "kept"},
      {{"id", "a\\b"},
       "csv",
       "column name \"a\\b\" cannot stand in the header of a CSV object: the Sling engine writes "
       "only ASCII letters, digits and \"_\" there, not starting with a digit; rename the column "
       "in the model, or write the object as parquet"},
      {{"c,d"}, "csv", "rejected"},
      {{"9lives"}, "csv", "rejected"},
      {{"a b"}, "csv", "rejected"},
      {{"caf\xc3\xa9"}, "csv", "rejected"},
      {{"a\\b", "c,d", "9lives"}, "parquet", "kept"},
      {{"a\\b", "c,d", "id", "zeta"}, "json", "kept"},
      {{"ID", "amount", "id"}, "json", "kept"},  // byte order: upper case first
      {{"id", "amount"},
       "jsonlines",
       "column \"id\" comes before \"amount\", but the Sling engine writes the keys of a JSON "
       "object in the byte order of their names; order the model's columns by name, or write the "
       "object as csv or parquet"},
      {{"a", "b", "\xc3\xa9", "z"}, "json", "rejected"},  // a multi-byte letter sorts last
      {{"zeta", "alpha"}, "csv", "kept"},
  };
  for (const Row& row : rows) {
    std::string got = refusal(core::object_column_refusal(row.columns, row.format));
    // Any refusal text becomes "rejected", so those rows check only that some refusal occurs; a
    // "kept" result still fails them.
    if (std::string(row.expected) == "rejected" && got != "kept") got = "rejected";
    // Failures are labelled by the format and the first column.
    check::equal(got, row.expected, row.format + std::string(" ") + row.columns.front());
  }
}

CHECK_CASE(names_the_engine_folds_into_one_column) {
  struct Row {
    std::vector<std::string> columns;
    const char* expected;  // the two columns refused, or "kept"
  };
  // Each row gives only the quoted pair; the loop below wraps it in the full refusal, which names
  // the target type "s3".
  const Row rows[] = {
      {{"id", "ID"}, "\"id\" and \"ID\""},
      {{"n", "\xce\xa3x", "\xcf\x83x"}, "\"\xce\xa3x\" and \"\xcf\x83x\""},  // Σx, σx
      {{"\xc3\x84", "\xc3\xa4"}, "\"\xc3\x84\" and \"\xc3\xa4\""},           // Ä, ä
      {{"\xcf\x82", "\xcf\x83"}, "\"\xcf\x82\" and \"\xcf\x83\""},  // final and plain sigma
      {{"\xc4\xb0"
        "d",
        "id"},
       "\"\xc4\xb0"
       "d\" and \"id\""},                                           // İd lowers to id
      {{"\xe2\x84\xaa", "k"}, "\"\xe2\x84\xaa\" and \"k\""},        // Kelvin sign
      {{"\xd0\x96", "\xd0\xb6"}, "\"\xd0\x96\" and \"\xd0\xb6\""},  // Ж, ж
      {{"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
       "\"\xf0\x90\x90\x80\" and \"\xf0\x90\x90\xa8\""},  // Deseret, beyond 16 bits
      {{"\xc3\x9f", "ss"}, "kept"},                       // ß is no ss
      {{"\xc3\xa9", "e", "\xc3\x89t\xc3\xa9"}, "kept"},   // é, e, Été
      {{"\xe6\x97\xa5", "\xe6\x9c\xac"}, "kept"},         // no case at all
  };
  for (const Row& row : rows) {
    // Every row is checked against the target type "s3".
    std::string got = refusal(core::engine_case_twins(row.columns, "s3"));
    std::string expected = row.expected;
    if (expected != "kept") {
      expected = "columns " + expected +
                 " differ only in case, which the Sling engine does not tell apart writing to s3 "
                 "(it matches column names regardless of case, in every alphabet, and would "
                 "write the values of one under the other); rename one of them in the model";
    }
    check::equal(got, expected, row.columns.back());
  }
}

CHECK_CASE(csv_header_keeps_only_what_the_engine_leaves_alone) {
  // Only the empty name and two characters outside the csv set are probed here; the wider csv
  // rules are covered in object_column_names_and_order.
  check::equal(core::csv_header_keeps("") ? "kept" : "changed", "kept", "empty");
  check::equal(core::csv_header_keeps(" id") ? "kept" : "changed", "changed", "leading blank");
  check::equal(core::csv_header_keeps("id$") ? "kept" : "changed", "changed", "dollar");
}

CHECK_CASE(table_and_object_names_the_roads_cannot_write) {
  struct Row {
    const char* schema;
    const char* name;
    const char* expected;  // "kept", or the start of the refusal
  };
  // Expected texts are prefixes, so a row can pin the cause without the remedy. Backslashes,
  // hyphens, "$", "*", "/", "#", "?" and unmatched braces pass in table names; quotes, dots,
  // semicolons, blanks, control characters and braced words are refused, and in a table name only
  // the engine's own variables count.
  const Row tables[] = {
      {"main", "my-seed--x", "kept"},
      {"main", "Mixed_Case$x*/y#?%\xc3\xa9", "kept"},
      // dbt names one schema by a dotted name; the engine would read two.
      {"main_sch.x", "t",
       "its table main_sch.x.t is in the schema main_sch.x, which holds a dot, "
       "which the Sling engine reads as the end of a database's name"},
      {"", "t", "kept"},
      {"main", "o'hara", "its table main.o'hara holds a quote, which the Sling engine cannot take"},
      {"main", "a\"b", "its table main.a\"b holds a quote"},
      {"main", "..wh", "its table main...wh holds a dot"},
      {"main", "../pg", "its table main.../pg holds a dot"},
      {"main", "a\\b", "kept"},
      {"main", "a;b", "its table main.a;b holds a semicolon"},
      {"main", "a b", "its table main.a b holds a blank or a control character"},
      {"main", "a\tb", "its table main.a\tb holds a blank"},
      {"main_x y", "t", "its table main_x y.t is in the schema main_x y, which holds a blank"},
      {"a..b", "t", "its table a..b.t is in the schema a..b, which holds a dot,"},
      {".raw", "t", "its table .raw.t is in the schema .raw, which holds a dot,"},
      {"a.b.c", "t", "its table a.b.c.t is in the schema a.b.c, which holds a dot,"},
      // Braces: a table name is loaded under a scratch name without them,
      // but read in queries, where only the engine's variables expand; a
      // schema is part of every name the engine writes.
      {"main", "br{a}ce", "kept"},
      {"main", "a{}b{", "kept"},
      {"main", "h{target_schema}", "its table main.h{target_schema} holds {target_schema}, which"},
      {"main", "x{{stream_table}", "its table main.x{{stream_table} holds {stream_table}"},
      {"main", "d{YYYY}", "its table main.d{YYYY} holds {YYYY}"},
      {"main", "d{SLING_HOME_DIR}", "its table main.d{SLING_HOME_DIR} holds {SLING_HOME_DIR}"},
      {"s{x}", "t", "its table s{x}.t is in the schema s{x}, which holds {x}, which the Sling"},
      {"s{", "t", "kept"},
  };
  for (const Row& row : tables) {
    // "model" selects the remedy wording; the checks after the loop show that "seed" points to the
    // alias config instead.
    std::string got = refusal(core::table_name_refusal(row.schema, row.name, "model"));
    // Only the leading characters are compared: a refusal shorter than the prefix fails, and
    // "kept" matches only "kept".
    check::equal(got.substr(0, std::string(row.expected).size()), row.expected, row.name);
  }
  // Full texts here pin the remedy that each kind of node receives.
  check::equal(refusal(core::table_name_refusal("main", "o'hara", "model")),
               "its table main.o'hara holds a quote, which the Sling engine cannot take in a table "
               "name; give the model an alias without quotes (config(alias='...'))",
               "model remedy");
  // A dot in the name is reported as ending a schema's name, while a dot in the schema (rows
  // above) is reported as ending a database's name.
  check::equal(refusal(core::table_name_refusal("main", "a.b", "seed")),
               "its table main.a.b holds a dot, which the Sling engine reads as the end of a "
               "schema's name; give the seed an alias without dots (its alias config)",
               "seed remedy");

  // Object names follow other rules: dots, semicolons, blanks, slashes and non-ASCII bytes pass,
  // while quotes, backslashes, the wildcards *, ? and [ ] and any braced word are refused. Unlike
  // table names, "{a}" is refused here too.
  const Row objects[] = {
      {"", "..x--y;z #%\xc3\xa9/sub", "kept"},
      {"", "x' (FORMAT csv); --", "its object name x' (FORMAT csv); -- holds a quote"},
      {"", "a\\b", "its object name a\\b holds a backslash, which the Sling engine writes as a"},
      {"", "a*", "its object name a* holds a wildcard"},
      {"", "a?b", "its object name a?b holds a wildcard"},
      {"", "a[b]", "its object name a[b] holds a wildcard"},
      {"", "br{a}ce",
       "its object name br{a}ce holds {a}, which the Sling engine reads as a "
       "template variable of its own; give the seed an alias without braces"},
      {"", "a}b{", "kept"},
  };
  for (const Row& row : objects) {
    // object_name_refusal takes no schema, so the rows' empty schema field goes unused.
    std::string got = refusal(core::object_name_refusal(row.name, "seed"));
    check::equal(got.substr(0, std::string(row.expected).size()), row.expected, row.name);
  }
}
