#include "check.hpp"
#include "quorix/core/relation_text.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace core = quorix::core;

CHECK_CASE(relation_text_forms_in_standard_order) {
  auto forms = core::relation_text_forms("db", "raw", "orders");
  std::string joined;
  for (const auto& f : forms) joined += f + "|";
  check::equal(joined, "\"db\".\"raw\".\"orders\"|db.raw.orders|\"raw\".\"orders\"|raw.orders|",
               "all four");
  check::equal(std::to_string(core::relation_text_forms("", "raw", "t").size()), "2", "no db");
  check::equal(std::to_string(core::relation_text_forms("db", "", "t").size()), "0", "no schema");
}

CHECK_CASE(whole_names_are_replaced_only_where_they_stand_whole) {
  struct Row {
    const char* sql;
    const char* name;
    const char* out;
  };
  const Row rows[] = {
      {"from raw.orders o", "raw.orders", "from X o"},
      {"from raw.orders_archive", "raw.orders", "from raw.orders_archive"},
      {"from raw.orders2, raw.orders$x", "raw.orders", "from raw.orders2, raw.orders$x"},
      {"from db.raw.orders", "raw.orders", "from db.raw.orders"},
      {"from \"db\".\"raw\".\"orders\"", "\"raw\".\"orders\"", "from \"db\".\"raw\".\"orders\""},
      {"from \"raw\".\"orders\" join raw.orders", "\"raw\".\"orders\"", "from X join raw.orders"},
      {"from \"raw\".\"orders\"\"x\"", "\"raw\".\"orders\"", "from \"raw\".\"orders\"\"x\""},
      {"select raw.orders.id from raw.orders", "raw.orders", "select X.id from X"},
      {"select 'raw.orders', 'it''s raw.orders' from raw.orders", "raw.orders",
       "select 'raw.orders', 'it''s raw.orders' from X"},
      {"-- raw.orders\nfrom raw.orders /* raw.orders */", "raw.orders",
       "-- raw.orders\nfrom X /* raw.orders */"},
      {"select \"raw.orders\" from (raw.orders)", "raw.orders", "select \"raw.orders\" from (X)"},
      {"from räw.orders, w.orders", "w.orders", "from räw.orders, X"},
      {"raw.orders", "raw.orders", "X"},
      {"from 'unterminated raw.orders", "raw.orders", "from 'unterminated raw.orders"},
      {"from RAW.ORDERS", "raw.orders", "from RAW.ORDERS"},
  };
  for (const auto& row : rows) {
    check::equal(core::replace_whole_names(row.sql, row.name, "X"), row.out, row.sql);
  }
  check::equal(core::replace_whole_names("abc", "", "X"), "abc", "empty name");
}

CHECK_CASE(full_load_names_sit_beside_the_target) {
  struct Row {
    const char* target;
    const char* tmp_fqn;
    const char* bak_fqn;
    const char* table;
  };
  const Row rows[] = {
      {"analytics.orders", "analytics.orders__quorix_tmp", "analytics.orders__quorix_bak",
       "orders"},
      {"orders", "orders__quorix_tmp", "orders__quorix_bak", "orders"},
      {"wh.analytics.orders", "wh.analytics.orders__quorix_tmp", "wh.analytics.orders__quorix_bak",
       "orders"},
  };
  for (const auto& row : rows) {
    auto names = core::full_load_names(row.target);
    check::equal(names.tmp_fqn, row.tmp_fqn, row.target);
    check::equal(names.bak_fqn, row.bak_fqn, row.target);
    check::equal(names.table_name, row.table, row.target);
    check::equal(names.bak_name, std::string(row.table) + "__quorix_bak", row.target);
  }
}

CHECK_CASE(create_table_from_duckdb_types) {
  check::equal(core::create_table_statement("s.t", {{"id", "BIGINT"},
                                                    {"name", "VARCHAR"},
                                                    {"ts", "TIMESTAMP WITH TIME ZONE"},
                                                    {"payload", "BLOB"},
                                                    {" \t", "INTEGER"},
                                                    {"a\"b", "TINYINT"},
                                                    {"h", "HUGEINT"},
                                                    {"d", "DOUBLE"},
                                                    {"u", "UUID"},
                                                    {"dec", "DECIMAL(18,3)"}}),
               "CREATE TABLE s.t (\"id\" BIGINT, \"name\" TEXT, \"ts\" TIMESTAMP, \"payload\" "
               "BYTEA, \"a\"\"b\" SMALLINT, \"h\" BIGINT, \"d\" DOUBLE PRECISION, \"u\" TEXT, "
               "\"dec\" TEXT)",
               "create");
  check::equal(core::create_table_statement("t", {{"  ", "INTEGER"}}), "", "nothing left");
  check::equal(core::parquet_schema_probe("/x/it's.parquet"),
               "SELECT * FROM read_parquet('/x/it''s.parquet') LIMIT 0", "probe");
}
