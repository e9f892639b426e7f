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
