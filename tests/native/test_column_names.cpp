// The column names a target keeps, and the first one it would change.
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/column_names.hpp"

namespace core = quorix::core;

namespace {

std::string refusal(const std::optional<std::string>& text) { return text ? *text : "kept"; }

}  // namespace

CHECK_CASE(overlong_column_names_on_warehouses_with_a_limit) {
  const std::string at_limit(63, 'a'), past_limit = std::string(63, 'a') + "_one";
  // A multi-byte character counts its bytes: 32 of them are 64 bytes.
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "\xc3\xa9";
  struct Row {
    std::vector<std::string> columns;
    const char* type;
    std::string expected;
  };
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
    check::equal(refusal(core::overlong_column(row.columns, row.type)), row.expected, row.type);
  }
}

CHECK_CASE(object_column_names_and_order) {
  struct Row {
    std::vector<std::string> columns;
    const char* format;
    const char* expected;
  };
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
    if (std::string(row.expected) == "rejected" && got != "kept") got = "rejected";
    check::equal(got, row.expected, row.format + std::string(" ") + row.columns.front());
  }
}

CHECK_CASE(csv_header_keeps_only_what_the_engine_leaves_alone) {
  check::equal(core::csv_header_keeps("") ? "kept" : "changed", "kept", "empty");
  check::equal(core::csv_header_keeps(" id") ? "kept" : "changed", "changed", "leading blank");
  check::equal(core::csv_header_keeps("id$") ? "kept" : "changed", "changed", "dollar");
}
