// DuckDB's types as its catalog prints them (DESCRIBE, a relation's dtypes,
// information_schema.columns.data_type), read into a tree and written back
// as a statement declares them: the one way the engine writes a result
// column's DuckDB type into SQL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::core {

struct DuckdbType {
  enum class Kind { Plain, Struct, Union, Map, Enum, List, Array };
  Kind kind = Kind::Plain;
  // Plain: the name with its parameters, as printed ("DECIMAL(10,2)",
  // "TIMESTAMP WITH TIME ZONE").
  std::string name;
  // Struct and Union: the names of the fields (members); Enum: the values.
  std::vector<std::string> labels;
  // Struct and Union: the fields' types; Map: key and value; List and
  // Array: the element.
  std::vector<DuckdbType> children;
  std::size_t size = 0;  // Array: its fixed number of elements
};

// The type DuckDB printed as `text` ("STRUCT(\"a b\" INTEGER, k VARCHAR)[]",
// "ENUM('x', 'it''s')", "INTEGER[3]", "MAP(VARCHAR, UNION(n UTINYINT, s
// VARCHAR))"), or nothing when it is no type a statement can declare: a
// STRUCT whose fields have no names (what DuckDB reads back from a Parquet
// file that holds a UNION), a plain name of other characters than letters,
// digits, blanks and underscores (with a parenthesised list of numbers).
std::optional<DuckdbType> parse_duckdb_type(std::string_view text);

// The type as a statement declares it: STRUCT and UNION with their field
// names, every one quoted; MAP(key, value); ENUM with its values as quoted
// literals; LIST as `T[]`, a fixed-size ARRAY as `T[3]`.
std::string duckdb_type_text(const DuckdbType& type);

// Whether `type`, or a type within it, is of `kind`.
bool holds_kind(const DuckdbType& type, DuckdbType::Kind kind);

}  // namespace quorix::core
