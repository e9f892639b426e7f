#include "quorix/core/pushdown_sql.hpp"

#include <algorithm>
#include <array>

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

// The SQLSTATE classes of data errors, per adapter type whose driver reports
// SQLSTATEs (psycopg2's pgcode, the Snowflake connector's sqlstate).
struct DataErrorClasses {
  std::string_view adapter_type;
  std::array<std::string_view, 2> classes;
};

constexpr std::array<DataErrorClasses, 2> kDataErrorClasses = {{
    {"postgres", {"22", "23"}},
    {"snowflake", {"22", "23"}},
}};

}  // namespace

bool is_data_error(std::string_view adapter_type, std::string_view sqlstate) {
  if (sqlstate.size() != 5) return false;
  for (const auto& entry : kDataErrorClasses) {
    if (entry.adapter_type != adapter_type) continue;
    return std::find(entry.classes.begin(), entry.classes.end(), sqlstate.substr(0, 2)) !=
           entry.classes.end();
  }
  return false;
}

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
