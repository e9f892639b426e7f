// How a result's columns are written into a SQLite file through Python's
// sqlite3 module: the declared type, the value bound, and the values the
// file would hold only changed.
#include <string>

#include "check.hpp"
#include "quorix/core/sqlite_rows.hpp"

namespace core = quorix::core;

CHECK_CASE(sqlite_column_forms) {
  struct Row {
    const char* type;
    const char* declared;
    const char* value;
    const char* out_of_range;
  };
  const Row rows[] = {
      {"BIGINT", "BIGINT", "\"c\"", ""},
      {"DOUBLE", "DOUBLE", "\"c\"", ""},
      {"FLOAT", "FLOAT", "CAST(\"c\" AS DOUBLE)", ""},
      {"VARCHAR", "VARCHAR", "\"c\"", ""},
      {"HUGEINT", "BIGINT", "CAST(\"c\" AS BIGINT)",
       "\"c\" NOT BETWEEN -9223372036854775808 AND 9223372036854775807"},
      {"DECIMAL(38,0)", "DECIMAL(38,0)", "CAST(\"c\" AS BIGINT)",
       "\"c\" NOT BETWEEN -9223372036854775808 AND 9223372036854775807"},
      {"DECIMAL(10,2)", "DECIMAL(10,2)", "CAST(\"c\" AS DOUBLE)",
       "TRY_CAST(CAST(\"c\" AS DOUBLE) AS DECIMAL(10,2)) IS DISTINCT FROM \"c\""},
      {"TIMESTAMP WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", "CAST(\"c\" AS VARCHAR)", ""},
      {"INTEGER[]", "TEXT", "CAST(\"c\" AS VARCHAR)", ""},
  };
  for (const auto& row : rows) {
    core::SqliteColumn form = core::sqlite_column({"c", row.type});
    check::equal(form.declared, row.declared, row.type);
    check::equal(form.value, row.value, row.type);
    check::equal(form.out_of_range, row.out_of_range, row.type);
  }
  core::SqliteLoad load =
      core::sqlite_load("main.\"t\"", {{"a", "BIGINT"}, {"b", "HUGEINT"}}, "/r.parquet");
  check::equal(load.create, "CREATE TABLE main.\"t\" (\"a\" BIGINT, \"b\" BIGINT)", "create");
  check::equal(load.insert, "INSERT INTO main.\"t\" VALUES (?, ?)", "insert");
  check::equal(std::to_string(load.checked.size()), "1", "one column checked");
}
