// How values travel through the Sling engine. The engine reads every file it
// moves as CSV text: its reader turns CR LF into LF (and, after two carriage
// returns without a line feed between them, every one into a line break) and
// reads the text \N as NULL. A value the engine would change travels in a form
// it keeps and is turned back into its own value where SQL can run on it (the
// cache, or a warehouse's temporary table before the swap).
//
// This header holds what every road shares: the kinds of values a column
// holds (what a load's check compares) and the text escape, in the SQL of
// each database that decodes or encodes it. The rows of each source kind and
// target sit beside it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::core {

// The kind of a column's values, as a transfer's check compares them.
enum class TypeFamily {
  Text,
  Integer,
  Decimal,
  Float,
  Boolean,
  Date,
  Time,
  Timestamp,
  Binary,
  Nested,  // LIST, ARRAY, STRUCT, MAP, UNION
  Json,
  Other,
};

// "text", "integer", "decimal", "float", "boolean", "date", "time",
// "timestamp", "binary", "nested", "json", "other".
std::string_view family_name(TypeFamily family);

// The family of a DuckDB type as DESCRIBE prints it: "VARCHAR",
// "DECIMAL(10,2)", "TIMESTAMP WITH TIME ZONE", "INTEGER[]", "STRUCT(a
// INTEGER)", "MAP(VARCHAR, INTEGER)", "TIMESTAMP_NS", "UUID" (text), ...
TypeFamily duckdb_family(std::string_view duckdb_type);

// The SQL in which an escape is written or read.
enum class SqlFlavour { Duckdb, Postgres, Sqlite };

// The flavour of an adapter type that can run the escape ("duckdb",
// "postgres" and its family, "sqlite"), or nothing.
std::optional<SqlFlavour> sql_flavour(std::string_view adapter_type);

// Text on the way: each backslash becomes \0 and each carriage return \1, so
// that no value the engine reads holds a carriage return or reads as its NULL
// marker. `column_sql` is the column's expression, already quoted.
std::string escape_text_sql(std::string_view column_sql, SqlFlavour flavour);

// The text back from its escaped form (the inverse of escape_text_sql).
std::string unescape_text_sql(std::string_view column_sql, SqlFlavour flavour);

// The same escape on a value in C++ (for files the engine writes from values
// the engine's host holds, and for tests), and its inverse.
std::string escape_text(std::string_view text);
std::string unescape_text(std::string_view escaped);

// ---------------------------------------------------------------- seeds
//
// A seed is read as the framework's seed reads it: its type tester decides
// each column's type from the file's values. The values then travel as text
// (every field quoted and escaped, in columns c1..cN the engine is told to
// keep as text), and the temporary table is built from that text with each
// column cast to its type, under its own name, before the swap.

// What the framework's type tester makes of a field follows from its shape
// alone for the shapes most seeds hold: a plain number (-12, 3.50), a valid
// date (2024-01-31) and a valid timestamp (2024-01-31 08:00:59) are each
// read alike, so one of each kind stands for all the others of its column.
enum class SeedShape { Number, Date, Timestamp, Other };

struct SeedField {
  SeedShape shape = SeedShape::Other;
  std::size_t places = 0;  // digits after the point of a plain number
};

SeedField seed_field(std::string_view text);

// Whether the framework's reader takes the field for NULL: empty or "null"
// in any case, blanks around it ignored.
bool seed_null_text(std::string_view text);

// Whether the target's own seed loads the file's text as it is written
// rather than the values the framework's reader made of it: dbt-duckdb
// copies the file into the typed table, so that only an empty field is NULL
// and the warehouse parses every other one ("NULL" stays text, "1,000"
// fails an integer column). Other adapters insert the reader's values.
bool seed_values_as_written(std::string_view adapter_type);

// The table the engine loads a seed's text into, beside the temporary table
// of its full load and named like it ("<table>__quorix_raw").
std::string seed_text_table(std::string_view tmp_fqn);

// The name of column `index` (from 0) of the text table: c1, c2, ...
std::string seed_text_column(std::size_t index);

// One column of the temporary table built from the text table.
struct SeedColumnCast {
  std::string name_sql;  // the column's name as the target's seed quotes it
  std::string type;      // the type the framework's seed gives it
  bool decode = false;   // whether a value holds an escape to read back
};

// CREATE TABLE <table_sql> AS SELECT CAST(c1 AS <type>) AS <name>, ...
// FROM <text_table_sql>, with the escape read back (unescape_text_sql)
// in the columns that need it. `flavour` is required where a column
// decodes.
std::string seed_cast_statement(std::string_view table_sql, std::string_view text_table_sql,
                                const std::vector<SeedColumnCast>& columns,
                                std::optional<SqlFlavour> flavour);

// A CSV field in double quotes, each quote doubled.
std::string csv_quoted(std::string_view text);

}  // namespace quorix::core
