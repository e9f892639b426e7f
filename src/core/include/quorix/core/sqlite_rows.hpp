// A result's rows written into a table of a SQLite file through Python's
// sqlite3 module, where no dbt adapter for SQLite is installed: DuckDB reads
// the result and gives each value in a form the module binds as it is (an
// integer, a double bit for bit, text, bytes, NULL), so that what arrives is
// what the result holds. The Sling engine's own SQLite loads (the sqlite3
// command's CSV import) turn NULL text into empty text and reals far from 1
// into their neighbours.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/value_travel.hpp"

namespace quorix::core {

// One result column in the file's table.
struct SqliteColumn {
  std::string declared;  // its type in the table (SQLite's affinity reads it)
  std::string value;     // DuckDB expression over the result row: the value bound
  // A DuckDB condition that finds a value the file cannot hold as it is (an
  // integer beyond 64 bits, a decimal whose double is another number at
  // its scale), or empty.
  std::string out_of_range;
};

// The column's form: integers (a whole DECIMAL too), doubles, text, bytes
// and booleans bound as they are, a FLOAT as its double, another DECIMAL as
// its double (SQLite keeps numbers so), dates and times as their ISO text,
// any other type (lists, structs, JSON, intervals) as its DuckDB text.
SqliteColumn sqlite_column(const ResultColumn& column);

// The statements of one load into `table` (as rendered) from the result
// file `parquet_path`.
struct SqliteLoad {
  std::string create;  // CREATE TABLE with the columns' declared types
  std::string select;  // DuckDB: the values, in the columns' order
  std::string insert;  // sqlite3: INSERT ... VALUES (?, ...)
  std::string check;   // DuckDB: one count per column with an out-of-range test, or empty
  std::vector<ResultColumn> checked;  // the columns `check` counts, in order
};
SqliteLoad sqlite_load(std::string_view table, const std::vector<ResultColumn>& columns,
                       std::string_view parquet_path);

// The refusal of a column holding a value out of range (`table` names the
// model's table).
std::string sqlite_value_refusal(const ResultColumn& column, std::string_view table);

}  // namespace quorix::core
