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

// --- Source columns --------------------------------------------------------
//
// How a source's column leaves it and what the cache makes of it again, by
// source kind and the column's declared type: a column the engine would
// change (text it reads as NULL or whose carriage returns it rewrites,
// binary it reads as text, NaN and infinities it reads as NULL, infinite and
// BC dates that turn the column into text, JSON it pads, DuckDB's nested,
// 128-bit and unsigned 64-bit integers and nanosecond timestamps) travels as
// text in a form the engine keeps, and the cache casts it back to the
// column's own type.

namespace quorix::core {

// A column's way through the engine: the expression the source computes in
// its own SQL, and the DuckDB expression over what arrived that gives the
// value back. "{c}" stands for the quoted column in both. Each value that
// travels so leads with a mark ('~'), which the cast back drops. An empty
// cast back means that the values decide it (a numeric: numeric_cast_back,
// over unmarked_sql of the column).
struct SourceTravel {
  std::string source_sql;
  std::string cast_back;
};

// The way of a column of `type_name` (as the source names it: PostgreSQL's
// format_type, SQLite's declared type, DuckDB's DESCRIBE) from a source of
// `adapter_type`; nothing when the column travels as it is.
std::optional<SourceTravel> source_travel(std::string_view adapter_type,
                                          std::string_view type_name);

// What arrived in a column that travelled in another form, without its mark.
std::string unmarked_sql(std::string_view column_sql);

// What the cache read from the text of a numeric column that arrived.
struct NumericValues {
  bool specials = false;  // NaN, Infinity or -Infinity among them
  int whole = 0;          // most digits before the point
  int scale = 0;          // most digits after it
  int significant = 0;    // most significant digits of a finite value
};

// The cast back of a numeric column that travelled as text: its own
// DECIMAL(p,s) when it declares one of DuckDB's and holds no NaN or
// infinity; an unbounded one a DECIMAL of 38 digits when every value fits;
// otherwise a DOUBLE when every value has at most 15 significant digits.
// `refusal` is set when no DuckDB type holds the values exactly.
struct NumericCast {
  std::string cast;
  std::string refusal;
};
NumericCast numeric_cast_back(std::string_view column_sql, std::string_view type_name,
                              const NumericValues& values);

}  // namespace quorix::core
