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

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorix::core
