#include "quorix/core/pushdown_sql.hpp"

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace quorix::core {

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

}  // namespace quorix::core
