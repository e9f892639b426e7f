// How an incremental run's new rows enter a table by the model's unique
// key, written as the target's dbt adapter writes its delete+insert and
// merge strategies, with the settings those macros read beside the key:
// `incremental_predicates`, which limit the rows of the table that a
// delete or merge may touch, and `merge_update_columns` /
// `merge_exclude_columns`, which limit what a matched row updates. The
// target's table, the model's result in the cache and the pushdown on a
// warehouse all take their statements from here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/schema_change.hpp"
#include "quorix/core/sql_dialects.hpp"

namespace quorix::core {

// The settings of dbt-duckdb's merge beyond the column lists, which no road
// of the engine runs.
inline constexpr std::string_view kUnrunMergeSettings[] = {
    "merge_on_using_columns",       "merge_update_condition",  "merge_insert_condition",
    "merge_update_set_expressions", "merge_returning_columns", "merge_clauses"};

// What dbt's keyed strategies read from a model's config beside the key.
struct KeyedConfigs {
  bool merge = false;     // incremental_strategy 'merge': a MERGE; else delete+insert
  bool text_key = false;  // unique_key is one text, not a list (dbt-duckdb's other delete)
  std::vector<std::string> predicates;       // incremental_predicates (or dbt's `predicates`)
  std::vector<std::string> update_columns;   // merge_update_columns
  std::vector<std::string> exclude_columns;  // merge_exclude_columns
  // The first of kUnrunMergeSettings that the config sets; empty: none.
  std::string unrun_setting;

  // Whether a setting narrows what a keyed load touches: only the forms of
  // dbt's own adapters honour one.
  bool narrowed() const {
    return !predicates.empty() || (merge && (!update_columns.empty() || !exclude_columns.empty()));
  }
};

// The form of a target of `adapter_type`: its dialect row's, and dbt-duckdb's
// for a bucket object, whose rows are merged by the engine's DuckDB.
IncrementalForm incremental_form(std::string_view adapter_type);

// Why the engine cannot run a model's keyed settings on a target of
// `adapter_type` (a sentence naming the setting, for the model's refusal),
// or nothing. `keyed`: the run replaces rows by a unique key (a strategy
// other than append, and a key); settings that dbt reads only then are
// accepted otherwise, as dbt ignores them there.
std::optional<std::string> keyed_configs_refusal(const KeyedConfigs& configs,
                                                 std::string_view adapter_type, bool keyed);

// Whether the model's result in the cache (DuckDB) can follow a keyed load
// into a target of `adapter_type` by running the same statements: a
// predicate is the target's own SQL, run where dbt runs it, on the target,
// whose tables (`main.cutoff`) the cache does not hold or holds otherwise,
// so with predicates only a bucket object's result, which the cache's own
// DuckDB merges, is followed; a table's is copied from its target at the
// next run.
bool cache_follows_keyed_load(std::string_view adapter_type, const KeyedConfigs& configs);

// A column of a keyed load: its name in the table, and as the statements
// name it in the table and in the new rows (quoted by the caller).
struct KeyedColumn {
  std::string name;
  std::string in_table;
  std::string in_new_rows;
};

// The columns of a table that the new rows hold too, matched by name
// regardless of case (as DuckDB and unquoted SQL match names), in the
// table's order, each name written by `quote`.
std::vector<KeyedColumn> shared_columns(
    const std::vector<TableColumn>& table, const std::vector<TableColumn>& new_rows,
    const std::function<std::string(const std::string&)>& quote);

// The columns of `columns` (shared_columns) that a unique key's texts name,
// read as a target whose names follow `names` reads them
// (core::config_columns), or the refusal of a text that names none, naming
// the columns of `where`.
struct KeyColumns {
  std::vector<KeyedColumn> keys;
  std::string refusal;
};
KeyColumns key_columns(const std::vector<std::string>& unique_key,
                       const std::vector<KeyedColumn>& columns, NameCase names,
                       std::string_view where);

struct KeyedStatements {
  std::vector<std::string> sql;
  std::string refusal;  // when set, nothing runs: the sentence says why
};

// The statements that put the new rows (`new_rows`) into `table`, both
// rendered, as the form's adapter writes its strategy (`form` is not
// Generic): delete+insert deletes the rows of the table whose key a new row
// holds and that every predicate admits, then inserts the new rows; merge
// updates each row of the table that matches a new row by key and admits
// every predicate (every such row, where the key is not unique there) in
// the columns the lists leave, and inserts the new rows that match none.
// Predicates name the table DBT_INTERNAL_DEST in a merge and in
// dbt-postgres' delete, DBT_INCREMENTAL_TARGET in dbt-duckdb's delete by a
// list of keys (its delete by one key names none), as dbt's macros do.
// `keys` are the columns the unique key names (core::config_columns);
// merge_update_columns is read as a target whose names follow `names` reads
// it (core::config_column).
KeyedStatements keyed_load_statements(IncrementalForm form, std::string_view table,
                                      std::string_view new_rows,
                                      const std::vector<KeyedColumn>& columns,
                                      const std::vector<KeyedColumn>& keys,
                                      const KeyedConfigs& configs, NameCase names);

}  // namespace quorix::core
