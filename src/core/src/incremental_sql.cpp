#include "quorix/core/incremental_sql.hpp"

#include <algorithm>

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/sql_names.hpp"
#include "quorix/core/text.hpp"

namespace quorix::core {

std::vector<KeyedColumn> shared_columns(
    const std::vector<TableColumn>& table, const std::vector<TableColumn>& new_rows,
    const std::function<std::string(const std::string&)>& quote) {
  std::vector<KeyedColumn> columns;
  for (const auto& column : table) {
    for (const auto& other : new_rows) {
      if (ascii_lower(other.name) != ascii_lower(column.name)) continue;
      columns.push_back({column.name, quote(column.name), quote(other.name)});
      break;
    }
  }
  return columns;
}

KeyColumns key_columns(const std::vector<std::string>& unique_key,
                       const std::vector<KeyedColumn>& columns, NameCase names,
                       std::string_view where) {
  std::vector<std::string> listed;
  for (const auto& column : columns) listed.push_back(column.name);
  NamedColumns named = config_columns("unique_key", unique_key, listed, names, where);
  KeyColumns out;
  out.refusal = std::move(named.refusal);
  for (const auto& name : named.names) {
    out.keys.push_back(
        *std::find_if(columns.begin(), columns.end(),
                      [&](const KeyedColumn& column) { return column.name == name; }));
  }
  return out;
}

IncrementalForm incremental_form(std::string_view adapter_type) {
  if (is_bucket_type(adapter_type)) return IncrementalForm::Duckdb;
  return dialect_of(adapter_type).incremental;
}

std::optional<std::string> keyed_configs_refusal(const KeyedConfigs& configs,
                                                 std::string_view adapter_type, bool keyed) {
  if (configs.merge && !configs.update_columns.empty() && !configs.exclude_columns.empty()) {
    return "merge_update_columns and merge_exclude_columns are both set, which dbt refuses "
           "(\"Model cannot specify merge_update_columns and merge_exclude_columns. Please "
           "update model to use only one config\")";
  }
  if (configs.merge && !configs.unrun_setting.empty()) {
    return configs.unrun_setting +
           " is set, a setting of dbt-duckdb's merge that the engine does not run; remove it, "
           "or write what it does into the model's SQL";
  }
  if (!keyed || !configs.narrowed() || incremental_form(adapter_type) != IncrementalForm::Generic) {
    return std::nullopt;
  }
  std::string setting = !configs.predicates.empty()       ? "incremental_predicates"
                        : !configs.update_columns.empty() ? "merge_update_columns"
                                                          : "merge_exclude_columns";
  return setting + " is set, which the engine honours on DuckDB and PostgreSQL targets and in " +
         "bucket objects, not on a " + std::string(adapter_type) + " target";
}

bool cache_follows_keyed_load(std::string_view adapter_type, const KeyedConfigs& configs) {
  return configs.predicates.empty() || is_bucket_type(adapter_type);
}

namespace {

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The columns a matched row updates, as dbt's get_merge_update_columns
// chooses them: those merge_update_columns names (SQL text, read as the
// target reads a name: config_column), else all but those
// merge_exclude_columns names (compared in lower case, as dbt compares
// them), else all.
std::vector<const KeyedColumn*> update_columns(const std::vector<KeyedColumn>& columns,
                                               const KeyedConfigs& configs, NameCase names,
                                               std::string& refusal) {
  std::vector<const KeyedColumn*> chosen;
  if (!configs.update_columns.empty()) {
    std::vector<std::string> listed;
    for (const auto& column : columns) listed.push_back(column.name);
    NamedColumns named = config_columns("merge_update_columns", configs.update_columns, listed,
                                        names, "its new rows");
    refusal = named.refusal;
    for (const auto& name : named.names) {
      chosen.push_back(
          &*std::find_if(columns.begin(), columns.end(),
                         [&](const KeyedColumn& column) { return column.name == name; }));
    }
    return chosen;
  }
  for (const auto& column : columns) {
    bool excluded =
        std::any_of(configs.exclude_columns.begin(), configs.exclude_columns.end(),
                    [&](const std::string& name) { return same_name(column.name, name); });
    if (!excluded) chosen.push_back(&column);
  }
  if (chosen.empty())
    refusal = "merge_exclude_columns leaves no column for a matched row to update";
  return chosen;
}

// Each predicate on a line of its own, after `joint`: a predicate that ends
// in a "--" comment leaves the rest of the statement alone.
std::string predicate_lines(const KeyedConfigs& configs, std::string_view joint) {
  std::string text;
  for (const auto& predicate : configs.predicates) {
    text += "\n" + std::string(joint) + "\n" + predicate + "\n";
  }
  return text;
}

std::string insert_statement(std::string_view table, std::string_view new_rows,
                             const std::vector<KeyedColumn>& columns) {
  std::string in_table, in_new_rows;
  for (const auto& column : columns) {
    in_table += (in_table.empty() ? "" : ", ") + column.in_table;
    in_new_rows += (in_new_rows.empty() ? "" : ", ") + column.in_new_rows;
  }
  return "INSERT INTO " + std::string(table) + " (" + in_table + ") SELECT " + in_new_rows +
         " FROM " + std::string(new_rows);
}

// dbt-core's delete (dbt-postgres): the rows of the table whose key is among
// the new rows' keys. Its `(k1, k2) IN (SELECT DISTINCT ...)` is written as
// the EXISTS that means the same where NULL never matches, which the cache's
// DuckDB (whose row values compare NULLs as equal) reads alike.
std::string dbt_default_delete(std::string_view table, std::string_view new_rows,
                               const std::vector<KeyedColumn>& keys, const KeyedConfigs& configs) {
  std::string match;
  for (const auto& key : keys) {
    match += (match.empty() ? "" : " AND ") + ("DBT_INTERNAL_SOURCE." + key.in_new_rows) +
             " = DBT_INTERNAL_DEST." + key.in_table;
  }
  return "DELETE FROM " + std::string(table) +
         " AS DBT_INTERNAL_DEST WHERE EXISTS (SELECT 1 FROM " + std::string(new_rows) +
         " AS DBT_INTERNAL_SOURCE WHERE " + match + ")" + predicate_lines(configs, "AND");
}

// dbt-duckdb's delete: by a list of keys a join of the table, named
// DBT_INCREMENTAL_TARGET, with the new rows, the predicates inside its
// condition; by one key an IN over the new rows' keys, the table unnamed.
std::string duckdb_delete(std::string_view table, std::string_view new_rows,
                          const std::vector<KeyedColumn>& keys, const KeyedConfigs& configs) {
  if (configs.text_key && keys.size() == 1) {
    return "DELETE FROM " + std::string(table) + " WHERE (" + keys[0].in_table + ") IN (SELECT (" +
           keys[0].in_new_rows + ") FROM " + std::string(new_rows) + ")" +
           predicate_lines(configs, "AND");
  }
  std::string match;
  for (const auto& key : keys) {
    match += (match.empty() ? "" : " AND ") + ("__quorix_new_rows." + key.in_new_rows) +
             " = DBT_INCREMENTAL_TARGET." + key.in_table;
  }
  return "DELETE FROM " + std::string(table) + " AS DBT_INCREMENTAL_TARGET USING " +
         std::string(new_rows) + " AS __quorix_new_rows WHERE (" + match +
         predicate_lines(configs, "AND") + ")";
}

// The MERGE of dbt-core and dbt-duckdb alike: the key and the predicates
// decide which rows of the table a new row matches.
KeyedStatements merge_statement(std::string_view table, std::string_view new_rows,
                                const std::vector<KeyedColumn>& columns,
                                const std::vector<KeyedColumn>& keys, const KeyedConfigs& configs,
                                NameCase names) {
  KeyedStatements out;
  std::vector<const KeyedColumn*> updated = update_columns(columns, configs, names, out.refusal);
  if (!out.refusal.empty()) return out;
  std::string on;
  for (const auto& key : keys) {
    on += (on.empty() ? "(" : " AND (") + ("DBT_INTERNAL_SOURCE." + key.in_new_rows) +
          " = DBT_INTERNAL_DEST." + key.in_table + ")";
  }
  for (const auto& predicate : configs.predicates) on += " AND (\n" + predicate + "\n)";
  std::string set, in_table, values;
  for (const KeyedColumn* column : updated) {
    set += (set.empty() ? "" : ", ") + column->in_table + " = DBT_INTERNAL_SOURCE." +
           column->in_new_rows;
  }
  for (const auto& column : columns) {
    in_table += (in_table.empty() ? "" : ", ") + column.in_table;
    values += (values.empty() ? "" : ", ") + ("DBT_INTERNAL_SOURCE." + column.in_new_rows);
  }
  out.sql.push_back("MERGE INTO " + std::string(table) + " AS DBT_INTERNAL_DEST USING " +
                    std::string(new_rows) + " AS DBT_INTERNAL_SOURCE ON " + on +
                    "\nWHEN MATCHED THEN UPDATE SET " + set + "\nWHEN NOT MATCHED THEN INSERT (" +
                    in_table + ") VALUES (" + values + ")");
  return out;
}

}  // namespace

KeyedStatements keyed_load_statements(IncrementalForm form, std::string_view table,
                                      std::string_view new_rows,
                                      const std::vector<KeyedColumn>& columns,
                                      const std::vector<KeyedColumn>& keys,
                                      const KeyedConfigs& configs, NameCase names) {
  if (keys.empty()) return {{insert_statement(table, new_rows, columns)}, {}};
  if (configs.merge) return merge_statement(table, new_rows, columns, keys, configs, names);
  std::string remove = form == IncrementalForm::Duckdb
                           ? duckdb_delete(table, new_rows, keys, configs)
                           : dbt_default_delete(table, new_rows, keys, configs);
  return {{remove, insert_statement(table, new_rows, columns)}, {}};
}

}  // namespace quorix::core
