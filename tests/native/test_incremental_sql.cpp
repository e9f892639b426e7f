// The keyed loads as dbt's adapters write them, and the settings the
// engine refuses by target; the rows they give are compared with plain dbt
// in tests/cli/test_keyed_strategies.py.
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/incremental_sql.hpp"

namespace core = quorix::core;

namespace {

// Each column gives its name, then its quoted text for the target, then its quoted text in the new
// rows. "Status" and "status" differ on purpose, so the expected SQL shows which side each text
// comes from.
const std::vector<core::KeyedColumn> kColumns = {
    {"id", "\"id\"", "\"id\""}, {"Status", "\"Status\"", "\"status\""}, {"at", "\"at\"", "\"at\""}};
const std::vector<core::KeyedColumn> kKey = {kColumns[0]};

// A refusal replaces the statements. Otherwise the statements are joined by " ; ", so one
// comparison also checks their order.
std::string joined(const core::KeyedStatements& statements) {
  if (!statements.refusal.empty()) return "refused: " + statements.refusal;
  std::string text;
  for (const auto& sql : statements.sql) text += (text.empty() ? "" : " ; ") + sql;
  return text;
}

// Builds a KeyedConfigs value, leaving every other setting at its default.
core::KeyedConfigs configs(bool merge, std::vector<std::string> predicates,
                           std::vector<std::string> update = {},
                           std::vector<std::string> exclude = {}, bool text_key = false) {
  core::KeyedConfigs c;
  c.merge = merge;
  c.text_key = text_key;
  c.predicates = std::move(predicates);
  c.update_columns = std::move(update);
  c.exclude_columns = std::move(exclude);
  return c;
}

}  // namespace

// Each predicate is added after "\nAND\n" and followed by a newline. A trailing "-- c" therefore
// ends on its own line and cannot comment out the closing parenthesis. Setting text_key switches
// dbt-duckdb's delete from USING to an IN subquery. Excluding STATUS and at leaves only id to
// update, and excluding all three columns is refused.
CHECK_CASE(keyed_loads_are_written_as_each_adapter_writes_its_strategy) {
  using F = core::IncrementalForm;
  const std::string insert =
      "INSERT INTO t (\"id\", \"Status\", \"at\") SELECT \"id\", "
      "\"status\", \"at\" FROM n";
  struct Row {
    const char* what;
    F form;
    core::KeyedConfigs configs;
    std::string want;
  } rows[] = {
      {"dbt-duckdb delete by a list of keys", F::Duckdb, configs(false, {"p -- c"}),
       "DELETE FROM t AS DBT_INCREMENTAL_TARGET USING n AS __quorix_new_rows WHERE "
       "(__quorix_new_rows.\"id\" = DBT_INCREMENTAL_TARGET.\"id\"\nAND\np -- c\n) ; " +
           insert},
      {"dbt-duckdb delete by one key", F::Duckdb, configs(false, {"p"}, {}, {}, true),
       "DELETE FROM t WHERE (\"id\") IN (SELECT (\"id\") FROM n)\nAND\np\n ; " + insert},
      {"dbt-postgres delete", F::DbtDefault, configs(false, {"p", "q"}),
       "DELETE FROM t AS DBT_INTERNAL_DEST WHERE EXISTS (SELECT 1 FROM n AS DBT_INTERNAL_SOURCE "
       "WHERE DBT_INTERNAL_SOURCE.\"id\" = DBT_INTERNAL_DEST.\"id\")\nAND\np\n\nAND\nq\n ; " +
           insert},
      {"merge, one column updated (named regardless of case)", F::DbtDefault,
       configs(true, {"p"}, {"status"}),
       "MERGE INTO t AS DBT_INTERNAL_DEST USING n AS DBT_INTERNAL_SOURCE ON "
       "(DBT_INTERNAL_SOURCE.\"id\" = DBT_INTERNAL_DEST.\"id\") AND (\np\n)\nWHEN MATCHED THEN "
       "UPDATE SET \"Status\" = DBT_INTERNAL_SOURCE.\"status\"\nWHEN NOT MATCHED THEN INSERT "
       "(\"id\", \"Status\", \"at\") VALUES (DBT_INTERNAL_SOURCE.\"id\", "
       "DBT_INTERNAL_SOURCE.\"status\", DBT_INTERNAL_SOURCE.\"at\")"},
      {"merge, columns excluded", F::Duckdb, configs(true, {}, {}, {"STATUS", "at"}),
       "MERGE INTO t AS DBT_INTERNAL_DEST USING n AS DBT_INTERNAL_SOURCE ON "
       "(DBT_INTERNAL_SOURCE.\"id\" = DBT_INTERNAL_DEST.\"id\")\nWHEN MATCHED THEN UPDATE SET "
       "\"id\" = DBT_INTERNAL_SOURCE.\"id\"\nWHEN NOT MATCHED THEN INSERT (\"id\", \"Status\", "
       "\"at\") VALUES (DBT_INTERNAL_SOURCE.\"id\", DBT_INTERNAL_SOURCE.\"status\", "
       "DBT_INTERNAL_SOURCE.\"at\")"},
      {"an update column that is none", F::Duckdb, configs(true, {}, {"gone"}),
       "refused: merge_update_columns 'gone' names no column of its new rows (id, Status, at)"},
      {"every column excluded", F::Duckdb, configs(true, {}, {}, {"id", "status", "at"}),
       "refused: merge_exclude_columns leaves no column for a matched row to update"},
  };
  for (const auto& row : rows) {
    check::equal(joined(core::keyed_load_statements(row.form, "t", "n", kColumns, kKey, row.configs,
                                                    core::NameCase::Insensitive)),
                 row.want, row.what);
  }
  // With no key column, the merge setting and the predicates are dropped and only the INSERT
  // remains.
  check::equal(
      joined(core::keyed_load_statements(F::Duckdb, "t", "n", kColumns, {}, configs(true, {"p"}),
                                         core::NameCase::Insensitive)),
      insert, "no key: the rows are added");
  // merge_update_columns is SQL: quoted, a name keeps its case where the
  // target tells case apart.
  struct Named {
    const char* update;
    core::NameCase names;
    std::string want;  // the SET clause, or the refusal
  } named[] = {
      {"\"Status\"", core::NameCase::FoldsLower, "\"Status\" = DBT_INTERNAL_SOURCE.\"status\""},
      {"STATUS", core::NameCase::FoldsLower, "\"Status\" = DBT_INTERNAL_SOURCE.\"status\""},
      {"\"status\"", core::NameCase::Insensitive, "\"Status\" = DBT_INTERNAL_SOURCE.\"status\""},
      {"\"status\"", core::NameCase::FoldsLower,
       "refused: merge_update_columns '\"status\"' names no column of its new rows (id, Status, "
       "at)"},
  };
  // 11 is the length of "UPDATE SET ", so the kept text runs from just after it up to the next
  // newline. A refusal contains no "UPDATE SET " and is compared whole. A quoted name has to match
  // the case exactly under FoldsLower, but not under Insensitive.
  for (const auto& row : named) {
    std::string got = joined(core::keyed_load_statements(
        F::DbtDefault, "t", "n", kColumns, kKey, configs(true, {}, {row.update}), row.names));
    size_t set = got.find("UPDATE SET ");
    if (set != std::string::npos) got = got.substr(set + 11, got.find('\n', set) - set - 11);
    check::equal(got, row.want, row.update);
  }
}

// The refusal text begins with the setting it names. Predicates are refused on SQLite only when
// there is a key. A merge's column list is refused there, but a delete+insert's is not. Giving
// both lists is refused even without a key, and merge_update_columns is named first.
CHECK_CASE(keyed_settings_are_refused_where_no_road_runs_them) {
  core::KeyedConfigs unrun = configs(true, {});
  unrun.unrun_setting = "merge_clauses";
  struct Row {
    const char* what;
    core::KeyedConfigs configs;
    const char* type;
    bool keyed;
    std::string want;  // the setting the refusal names first, or "none"
  } rows[] = {
      {"predicates on PostgreSQL", configs(false, {"p"}), "postgres", true, "none"},
      {"predicates in a bucket object", configs(false, {"p"}), "s3", true, "none"},
      {"predicates on SQLite", configs(false, {"p"}), "sqlite", true, "incremental_predicates"},
      {"predicates without a key", configs(false, {"p"}), "sqlite", false, "none"},
      {"a delete+insert's column list", configs(false, {}, {"a"}), "sqlite", true, "none"},
      {"a merge's column list on SQLite", configs(true, {}, {}, {"a"}), "sqlite", true,
       "merge_exclude_columns"},
      {"both column lists", configs(true, {}, {"a"}, {"b"}), "duckdb", false,
       "merge_update_columns"},
      {"dbt-duckdb's other merge settings", unrun, "duckdb", true, "merge_clauses"},
  };
  for (const auto& row : rows) {
    auto refusal = core::keyed_configs_refusal(row.configs, row.type, row.keyed);
    // The text up to the first space is the setting's name, or the whole text if it has no space.
    check::equal(refusal ? refusal->substr(0, refusal->find(' ')) : "none", row.want, row.what);
  }
  // Predicates run on the target alone: only the cache's own merge of a
  // bucket object's rows runs them in the cache.
  struct Followed {
    const char* type;
    bool predicates;
    bool want;
  } followed[] = {{"postgres", true, false},
                  {"duckdb", true, false},
                  {"s3", true, true},
                  {"postgres", false, true},
                  {"duckdb", false, true}};
  // With predicates, the PostgreSQL and DuckDB targets are copied again, while s3 follows. Without
  // predicates, every type in the table follows.
  for (const auto& row : followed) {
    bool follows = core::cache_follows_keyed_load(
        row.type, configs(false, row.predicates ? std::vector<std::string>{"p"}
                                                : std::vector<std::string>{}));
    check::equal(follows ? "follows" : "copied again", row.want ? "follows" : "copied again",
                 row.type);
  }
}
