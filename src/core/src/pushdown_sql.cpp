#include "quorix/core/pushdown_sql.hpp"

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace quorix::core {

bool is_data_error(std::string_view adapter_type, std::string_view sqlstate) {
  if (!dialect_of(adapter_type).sqlstate || sqlstate.size() != 5) return false;
  std::string_view sqlstate_class = sqlstate.substr(0, 2);
  return sqlstate_class == "22" || sqlstate_class == "23";
}

PushdownDrop pushdown_drop(std::string_view adapter_type, std::string_view table) {
  std::string name(table);
  switch (dialect_of(adapter_type).drop) {
    case DropForm::Oracle:
      return {"DROP TABLE " + name + " PURGE", true};
    case DropForm::ObjectIdTest:
      return {"IF OBJECT_ID(" + quote_literal(table) + ", 'U') IS NOT NULL DROP TABLE " + name,
              false};
    case DropForm::IfExists:
      break;
  }
  return {drop_table_statement(adapter_type, table), true};
}

std::string pushdown_create(std::string_view adapter_type, std::string_view table,
                            std::string_view sql) {
  std::string name(table), query(sql);
  if (dialect_of(adapter_type).create == CreateForm::SelectInto) {
    return "SELECT * INTO " + name + " FROM (\n" + query + "\n) AS _quorix_subq";
  }
  return "CREATE TABLE " + name + " AS (\n" + query + "\n)";
}

std::string pushdown_row_count(std::string_view table) {
  return "SELECT COUNT(*) FROM " + std::string(table);
}

namespace {

// The table's and the new rows' column lists.
std::pair<std::string, std::string> joined(const ColumnPairs& columns) {
  std::pair<std::string, std::string> lists;
  for (const auto& [in_table, in_new_rows] : columns) {
    const char* comma = lists.first.empty() ? "" : ", ";
    lists.first += comma + in_table;
    lists.second += comma + in_new_rows;
  }
  return lists;
}

}  // namespace

std::string delete_matching_keys(std::string_view table, std::string_view new_rows,
                                 const ColumnPairs& keys) {
  auto [in_table, in_new_rows] = joined(keys);
  return "DELETE FROM " + std::string(table) + " WHERE (" + in_table + ") IN (SELECT DISTINCT " +
         in_new_rows + " FROM " + std::string(new_rows) + ")";
}

std::string insert_new_rows(std::string_view table, std::string_view new_rows,
                            const ColumnPairs& columns) {
  auto [in_table, in_new_rows] = joined(columns);
  return "INSERT INTO " + std::string(table) + " (" + in_table + ") SELECT " + in_new_rows +
         " FROM " + std::string(new_rows);
}

std::string schema_exists_query(std::string_view schema) {
  return "SELECT 1 FROM information_schema.schemata WHERE schema_name = " + quote_literal(schema);
}

}  // namespace quorix::core
