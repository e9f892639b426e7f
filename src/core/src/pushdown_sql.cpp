#include "quorix/core/pushdown_sql.hpp"

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace quorix::core {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool sql_server_like(std::string_view adapter_type) {
  return contains(adapter_type, "sqlserver") || contains(adapter_type, "fabric");
}

}  // namespace

PushdownDrop pushdown_drop(std::string_view adapter_type, std::string_view table) {
  std::string name(table);
  if (contains(adapter_type, "oracle")) return {"DROP TABLE " + name + " PURGE", true};
  if (sql_server_like(adapter_type)) {
    return {"IF OBJECT_ID(" + quote_literal(table) + ", 'U') IS NOT NULL DROP TABLE " + name,
            false};
  }
  return {drop_table_statement(adapter_type, table), true};
}

std::string pushdown_create(std::string_view adapter_type, std::string_view table,
                            std::string_view sql) {
  std::string name(table), query(sql);
  if (sql_server_like(adapter_type)) {
    return "SELECT * INTO " + name + " FROM (\n" + query + "\n) AS _quorix_subq";
  }
  return "CREATE TABLE " + name + " AS (\n" + query + "\n)";
}

std::string pushdown_row_count(std::string_view table) {
  return "SELECT COUNT(*) FROM " + std::string(table);
}

}  // namespace quorix::core
