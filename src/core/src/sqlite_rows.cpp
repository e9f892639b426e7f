#include "quorix/core/sqlite_rows.hpp"

#include <array>
#include <cstdlib>

#include "quorix/core/cache_sql.hpp"

namespace quorix::core {

namespace {

// Types whose values Python's sqlite3 module binds as DuckDB gives them.
constexpr std::array<std::string_view, 11> kBoundAsTheyAre = {
    "BIGINT",   "INTEGER", "SMALLINT", "TINYINT", "UTINYINT", "USMALLINT",
    "UINTEGER", "BOOLEAN", "DOUBLE",   "VARCHAR", "BLOB"};

// Integers wider than SQLite's 64 bits: bound as they are where they fit.
constexpr std::array<std::string_view, 4> kWideIntegers = {"HUGEINT", "UBIGINT", "UHUGEINT",
                                                           "VARINT"};

// Types whose DuckDB text is their value in a SQLite file (dates and times
// as ISO text, as SQLite's own date functions read them).
constexpr std::array<std::string_view, 6> kAsText = {
    "DATE", "TIME", "TIMESTAMP", "TIMESTAMP WITH TIME ZONE", "TIMESTAMP_NS", "UUID"};

template <typename List>
bool among(const List& list, std::string_view type) {
  for (std::string_view entry : list) {
    if (entry == type) return true;
  }
  return false;
}

}  // namespace

SqliteColumn sqlite_column(const ResultColumn& column) {
  std::string quoted = quote_identifier(column.name);
  const std::string& type = column.type;
  if (type == "FLOAT") return SqliteColumn{"FLOAT", "CAST(" + quoted + " AS DOUBLE)", ""};
  if (among(kBoundAsTheyAre, type)) return SqliteColumn{type, quoted, ""};
  if (among(kWideIntegers, type)) {
    return SqliteColumn{"BIGINT", "CAST(" + quoted + " AS BIGINT)",
                        quoted + " NOT BETWEEN -9223372036854775808 AND 9223372036854775807"};
  }
  if (type.starts_with("DECIMAL")) {
    // DECIMAL(p,s): a whole number as an integer, where it fits; another as
    // the double SQLite keeps it in, where that double is the same number
    // at the column's scale.
    std::size_t comma = type.find(',');
    int scale = comma == std::string::npos ? 0 : std::atoi(type.c_str() + comma + 1);
    if (scale == 0) {
      return SqliteColumn{type, "CAST(" + quoted + " AS BIGINT)",
                          quoted + " NOT BETWEEN -9223372036854775808 AND 9223372036854775807"};
    }
    std::string as_double = "CAST(" + quoted + " AS DOUBLE)";
    return SqliteColumn{type, as_double,
                        "TRY_CAST(" + as_double + " AS " + type + ") IS DISTINCT FROM " + quoted};
  }
  if (among(kAsText, type)) return SqliteColumn{type, "CAST(" + quoted + " AS VARCHAR)", ""};
  // Lists, structs, maps, JSON, intervals, enums: their DuckDB text.
  return SqliteColumn{"TEXT", "CAST(" + quoted + " AS VARCHAR)", ""};
}

SqliteLoad sqlite_load(std::string_view table, const std::vector<ResultColumn>& columns,
                       std::string_view parquet_path) {
  SqliteLoad load;
  std::string definitions, values, marks, counts;
  for (const auto& column : columns) {
    SqliteColumn form = sqlite_column(column);
    std::string separator = definitions.empty() ? "" : ", ";
    definitions += separator + quote_identifier(column.name) + " " + form.declared;
    values += separator + form.value;
    marks += separator + "?";
    if (!form.out_of_range.empty()) {
      counts += std::string(counts.empty() ? "" : ", ") + "count(*) FILTER (WHERE " +
                form.out_of_range + ")";
      load.checked.push_back(column);
    }
  }
  std::string source = " FROM " + read_parquet_path(parquet_path);
  load.create = "CREATE TABLE " + std::string(table) + " (" + definitions + ")";
  load.select = "SELECT " + values + source;
  load.insert = "INSERT INTO " + std::string(table) + " VALUES (" + marks + ")";
  if (!counts.empty()) load.check = "SELECT " + counts + source;
  return load;
}

std::string sqlite_value_refusal(const ResultColumn& column, std::string_view table) {
  std::string held = column.type.starts_with("DECIMAL") &&
                             column.type.find(',') != std::string::npos &&
                             std::atoi(column.type.c_str() + column.type.find(',') + 1) > 0
                         ? "a number that a SQLite file keeps only as another double"
                         : "an integer beyond the 64 bits of a SQLite file's integers";
  return "column '" + column.name + "' (" + column.type + ") holds " + held +
         ", which would not reach " + std::string(table) +
         " as it is; cast it to text or to double in the model";
}

}  // namespace quorix::core
