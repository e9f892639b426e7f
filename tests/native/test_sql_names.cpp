// Column names as SQL reads them on a target: a model config's keys and
// column lists, and the names a result's columns take in a target's table.
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/incremental_sql.hpp"
#include "quorix/core/sql_names.hpp"

namespace core = quorix::core;

namespace {

// Joins names with commas and no trailing one; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

}  // namespace

// A quoted name matches its exact case under FoldsLower but any case under Insensitive, and an
// unquoted one matches any case. Outer spaces are trimmed and a name with a space may go unquoted,
// while a doubled quote or a dotted name matches nothing here.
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
  // A doubled quote inside quotes reads as one quote, so "a""b" gives a"b.
  check::equal(core::read_config_name("\"a\"\"b\"").name, "a\"b", "a doubled quote");
  // A folded name first: a table may hold both `id` and `"ID"`.
  check::equal(core::config_column("ID", {"ID", "id"}, N::FoldsLower).value_or("none"), "id",
               "folded first");
  // The quoted ID passes over the earlier id and takes only the exact spelling.
  check::equal(core::config_column("\"ID\"", {"id", "ID"}, N::FoldsLower).value_or("none"), "ID",
               "quoted exactly");

  // On success the names come back in key order, each spelled as in the columns, with an empty
  // refusal.
  core::NamedColumns named = core::config_columns("unique_key", {"\"EventId\"", "ID"}, columns,
                                                  N::FoldsLower, "its new rows");
  check::equal(joined(named.names) + "|" + named.refusal, "EventId,id|", "a key list");
  named =
      core::config_columns("unique_key", {"id", "\"amt\""}, columns, N::FoldsLower, "its new rows");
  // A key that fails leaves no names; the refusal gives the config key, the name as written and
  // every column it was checked against.
  check::equal(joined(named.names) + "|" + named.refusal,
               "|unique_key '\"amt\"' names no column of its new rows (id, EventId, Amt, "
               "order id, ID2)",
               "a key that names no column");

  const std::vector<core::KeyedColumn> keyed = {{"id", "\"id\"", "\"ID\""},
                                                {"Amt", "\"Amt\"", "\"Amt\""}};
  // Keys keep the list's order: "Amt" takes the Amt entry and Id finds the id entry under folding.
  // The check reads the in-table and in-new-rows forms those entries carry.
  core::KeyColumns keys = core::key_columns({"\"Amt\"", "Id"}, keyed, N::FoldsLower, "t");
  check::equal(keys.keys.size() == 2 ? keys.keys[0].in_table + keys.keys[1].in_new_rows : "none",
               "\"Amt\"\"ID\"", "the keyed columns the key names");
}

// A new table takes the SQL names, and the star's unknown slot keeps the result's ProductCode.
// Under FoldsLower an existing table gives each column its own spelling. With no SQL names, or a
// case-keeping target, the result names stay.
CHECK_CASE(a_result_takes_the_names_the_target_gives_its_columns) {
  using N = core::NameCase;
  using Names = std::vector<std::optional<std::string>>;
  // ?column? is the name PostgreSQL gives an unnamed select item such as the literal 1.
  const std::vector<std::string> result = {"id", "OrderId", "Kind", "ProductCode", "1"};
  // What the select list names (`id, "OrderId" as OrderId, "Kind", *, 1`):
  // the star's column unknown.
  const Names named = {"id", "orderid", "Kind", std::nullopt, "?column?"};
  struct Row {
    const char* what;
    std::vector<std::string> existing;
    Names sql_names;
    N names;
    const char* want;
  } rows[] = {
      {"a new table takes the names the SQL gives",
       {},
       named,
       N::FoldsLower,
       "id,orderid,Kind,ProductCode,?column?"},
      {"an existing table's own names",
       {"ID", "OrderId", "kind", "productcode", "?column?"},
       named,
       N::FoldsLower,
       "ID,OrderId,kind,productcode,?column?"},
      {"no SQL keeps the names", {}, {}, N::FoldsLower, "id,OrderId,Kind,ProductCode,1"},
      {"a target that keeps case",
       {"orderid"},
       named,
       N::Insensitive,
       "id,OrderId,Kind,ProductCode,1"},
  };
  for (const auto& row : rows) {
    check::equal(joined(core::target_column_names(result, row.existing, row.sql_names, row.names)),
                 row.want, row.what);
  }
}

// Names before a star fill columns from the left, names after it fill from the right, and the star
// covers the rest. A starless list that misses the count, two stars, or more names than columns
// leave every column unknown.
CHECK_CASE(a_select_list_names_the_columns_around_its_stars) {
  using O = core::OutputName;
  const O star{std::nullopt, true};
  auto placed = [](const std::vector<O>& items, std::size_t count) {
    std::string out;
    for (const auto& name : core::place_output_names(items, count)) {
      out += (out.empty() ? "" : ",") + name.value_or("-");
    }
    return out;
  };
  check::equal(placed({{"a"}, {"b"}}, 2), "a,b", "one name a column");
  check::equal(placed({{"a"}, {"b"}}, 3), "-,-,-", "a list that does not fit");
  check::equal(placed({{"a"}, star, {"z"}}, 4), "a,-,-,z", "a star between names");
  check::equal(placed({star, {"m"}, star}, 3), "-,-,-", "names between stars");
  check::equal(placed({{"a"}, star, {"y"}, {"z"}}, 2), "-,-", "more names than columns");
  check::equal(placed({star}, 0), "", "a star of nothing");

  const std::vector<std::string> columns = {"1", "2", "x"};
  // Two columns that PostgreSQL would both name ?column? yield a message naming them; distinct
  // target names yield nothing.
  check::equal(core::shared_target_name(columns, {"?column?", "?column?", "x"}).value_or("none"),
               "columns \"1\" and \"2\" both take the name \"?column?\" in the target's table, "
               "as PostgreSQL names them, and a table holds one column of a name; give them "
               "aliases of their own in the model",
               "two columns of one name");
  check::equal(core::shared_target_name(columns, columns).value_or("none"), "none", "apart");
}
