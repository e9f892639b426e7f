// Column names as SQL reads them on a target: a model config's keys and
// column lists, and the names a result's columns take in a target's table.
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/incremental_sql.hpp"
#include "quorix/core/sql_names.hpp"

namespace core = quorix::core;

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

}  // namespace

CHECK_CASE(a_config_name_is_read_as_the_target_reads_sql) {
  using N = core::NameCase;
  const std::vector<std::string> columns = {"id", "EventId", "Amt", "order id", "ID2"};
  struct Row {
    const char* text;
    N names;
    const char* want;  // the column, or "none"
  } rows[] = {
      {"\"EventId\"", N::FoldsLower, "EventId"},
      {"\"EventId\"", N::Insensitive, "EventId"},
      {"\"eventid\"", N::FoldsLower, "none"},  // quoted: its case kept
      {"\"eventid\"", N::Insensitive, "EventId"},
      {"ID", N::FoldsLower, "id"},
      {"ID", N::Insensitive, "id"},
      {"EventId", N::FoldsLower, "EventId"},  // unquoted, matched regardless of case
      {" id ", N::FoldsLower, "id"},
      {"\"order id\"", N::FoldsLower, "order id"},
      {"order id", N::FoldsLower, "order id"},
      {"\"a\"\"b\"", N::Insensitive, "none"},
      {"\"Amt\".x", N::Insensitive, "none"},
      {"gone", N::Insensitive, "none"},
  };
  for (const auto& row : rows) {
    check::equal(core::config_column(row.text, columns, row.names).value_or("none"), row.want,
                 row.text);
  }
  check::equal(core::read_config_name("\"a\"\"b\"").name, "a\"b", "a doubled quote");
  // A folded name first: a table may hold both `id` and `"ID"`.
  check::equal(core::config_column("ID", {"ID", "id"}, N::FoldsLower).value_or("none"), "id",
               "folded first");
  check::equal(core::config_column("\"ID\"", {"id", "ID"}, N::FoldsLower).value_or("none"), "ID",
               "quoted exactly");

  core::NamedColumns named = core::config_columns("unique_key", {"\"EventId\"", "ID"}, columns,
                                                  N::FoldsLower, "its new rows");
  check::equal(joined(named.names) + "|" + named.refusal, "EventId,id|", "a key list");
  named =
      core::config_columns("unique_key", {"id", "\"amt\""}, columns, N::FoldsLower, "its new rows");
  check::equal(joined(named.names) + "|" + named.refusal,
               "|unique_key '\"amt\"' names no column of its new rows (id, EventId, Amt, "
               "order id, ID2)",
               "a key that names no column");

  const std::vector<core::KeyedColumn> keyed = {{"id", "\"id\"", "\"ID\""},
                                                {"Amt", "\"Amt\"", "\"Amt\""}};
  core::KeyColumns keys = core::key_columns({"\"Amt\"", "Id"}, keyed, N::FoldsLower, "t");
  check::equal(keys.keys.size() == 2 ? keys.keys[0].in_table + keys.keys[1].in_new_rows : "none",
               "\"Amt\"\"ID\"", "the keyed columns the key names");
}

CHECK_CASE(a_result_takes_the_names_the_target_gives_its_columns) {
  using N = core::NameCase;
  const std::vector<std::string> result = {"id", "CODE", "Kind", "ProductCode", "Unit Price"};
  const std::string sql =
      "select id, code as CODE, \"Kind\", * -- ProductCode\n"
      "from t where x = 'Kind ProductCode' /* \"CODE\" */ and y = $$CODE$$ and z = 1e5";
  struct Row {
    const char* what;
    std::vector<std::string> existing;
    std::string sql;
    N names;
    const char* want;
  } rows[] = {
      {"a new table folds what the SQL writes unquoted",
       {},
       sql,
       N::FoldsLower,
       "id,code,Kind,ProductCode,Unit Price"},
      {"the SQL quotes it elsewhere",
       {},
       sql + " and \"CODE\" = 1",
       N::FoldsLower,
       "id,CODE,Kind,ProductCode,Unit Price"},
      {"an existing table's own names",
       {"ID", "code", "kind", "productcode"},
       sql,
       N::FoldsLower,
       "ID,code,kind,productcode,Unit Price"},
      {"no SQL keeps the names", {}, "", N::FoldsLower, "id,CODE,Kind,ProductCode,Unit Price"},
      {"a target that keeps case",
       {"code"},
       sql,
       N::Insensitive,
       "id,CODE,Kind,ProductCode,Unit Price"},
  };
  for (const auto& row : rows) {
    check::equal(joined(core::target_column_names(result, row.existing, row.sql, row.names)),
                 row.want, row.what);
  }
}
