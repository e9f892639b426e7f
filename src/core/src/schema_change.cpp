/*
 * Finds how the columns of a model's new rows differ from an existing table's, and turns that
 * difference into steps under the on_schema_change setting. compare_columns (names ignoring case,
 * types by family) or postgres_difference (exact names, rendered type text) fill a
 * SchemaDifference. plan_schema_change then turns it into a failure message, columns to leave out,
 * or columns to add, drop and retype. Builders render ALTER TABLE text for those steps. For string
 * columns on the target that are shorter than the new rows need, string_widening chooses between
 * rebuilding them with widen_column_statements, doing nothing, or refusing with widening_refusal;
 * after_widening gives the column list a rebuild leaves.
 */
#include "quorix/core/schema_change.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace quorix::core {

namespace {

// Only ASCII letters change; other bytes pass through, including UTF-8 bytes.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Matching ignores ASCII case; among columns differing only in case, the first listed is returned.
const TableColumn* find_column(const std::vector<TableColumn>& columns, std::string_view name) {
  std::string wanted = lower(name);
  for (const auto& column : columns) {
    if (lower(column.name) == wanted) return &column;
  }
  return nullptr;
}

std::string name_list(const std::vector<TableColumn>& columns) {
  std::string text;
  for (const auto& column : columns) text += (text.empty() ? "" : ", ") + column.name;
  return text;
}

// Sections are joined with "; " and empty ones are skipped. retyped and previous_types are
// parallel, so entry i pairs with entry i, giving for example "c (INTEGER to VARCHAR)".
std::string describe(const SchemaDifference& difference) {
  std::string text;
  auto part = [&](std::string_view label, const std::string& list) {
    if (list.empty()) return;
    text += std::string(text.empty() ? "" : "; ") + std::string(label) + list;
  };
  part("columns new in the model: ", name_list(difference.added));
  part("columns no longer in the model: ", name_list(difference.removed));
  std::string retyped;
  for (size_t i = 0; i < difference.retyped.size(); ++i) {
    retyped += (i ? ", " : "") + difference.retyped[i].name + " (" + difference.previous_types[i] +
               " to " + difference.retyped[i].type + ")";
  }
  part("columns of another type: ", retyped);
  return text;
}

}  // namespace

std::optional<OnSchemaChange> on_schema_change_of(std::string_view value) {
  // An empty value means ignore. An unknown value gives nullopt, for which
  // on_schema_change_refusal words the error.
  if (value.empty() || value == "ignore") return OnSchemaChange::ignore;
  if (value == "fail") return OnSchemaChange::fail;
  if (value == "append_new_columns") return OnSchemaChange::append_new_columns;
  if (value == "sync_all_columns") return OnSchemaChange::sync_all_columns;
  return std::nullopt;
}

// ignore, and any value outside the named enumerators, fall through to "ignore".
std::string_view on_schema_change_name(OnSchemaChange setting) {
  switch (setting) {
    case OnSchemaChange::fail:
      return "fail";
    case OnSchemaChange::append_new_columns:
      return "append_new_columns";
    case OnSchemaChange::sync_all_columns:
      return "sync_all_columns";
    case OnSchemaChange::ignore:
      break;
  }
  return "ignore";
}

std::string on_schema_change_refusal(std::string_view model, std::string_view value) {
  return "Invalid value for on_schema_change of model '" + std::string(model) + "': '" +
         std::string(value) +
         "'; use one of 'ignore', 'fail', 'append_new_columns' or 'sync_all_columns'";
}

SchemaDifference compare_columns(const std::vector<TableColumn>& new_rows,
                                 const std::vector<TableColumn>& table) {
  SchemaDifference difference;
  for (const auto& column : new_rows) {
    const TableColumn* existing = find_column(table, column.name);
    if (!existing) {
      difference.added.push_back(column);
    } else if (existing->family != column.family) {
      difference.retyped.push_back({existing->name, column.type, column.family});
      difference.previous_types.push_back(existing->type);
    }
  }
  // A table column is removed when no new-rows column matches it, ignoring case.
  for (const auto& column : table) {
    if (!find_column(new_rows, column.name)) difference.removed.push_back(column);
  }
  return difference;
}

SchemaSteps plan_schema_change(OnSchemaChange setting, const SchemaDifference& difference,
                               std::string_view model, std::string_view where) {
  SchemaSteps steps;
  // When the difference reports no change, every setting gets empty steps.
  if (!difference.changed()) return steps;
  std::string head = "The new rows of model '" + std::string(model) +
                     "' do not have the columns of " + std::string(where);
  const char* remedy =
      "; set on_schema_change to 'append_new_columns' or 'sync_all_columns', or rebuild the "
      "model with --full-refresh";
  switch (setting) {
    case OnSchemaChange::fail:
      steps.failure = head + " (on_schema_change: 'fail'): " + describe(difference) + remedy;
      return steps;
    case OnSchemaChange::ignore:
      // ignore fails only on removed columns, which stay in the table unfilled. Added columns are
      // left out of the rows written, and retyped ones pass.
      if (!difference.removed.empty()) {
        steps.failure = head +
                        ": columns no longer in the model: " + name_list(difference.removed) +
                        ", which on_schema_change 'ignore' keeps in the table and the new rows "
                        "cannot fill" +
                        remedy;
        return steps;
      }
      for (const auto& column : difference.added) steps.leave_out.push_back(column.name);
      return steps;
    case OnSchemaChange::append_new_columns:
      // append_new_columns only adds: removed columns stay and type changes are not acted on.
      steps.add = difference.added;
      return steps;
    case OnSchemaChange::sync_all_columns:
      steps.add = difference.added;
      for (const auto& column : difference.removed) steps.drop.push_back(column.name);
      steps.retype = difference.retyped;
      return steps;
  }
  // Reached only for a value that is none of the enumerators.
  return steps;
}

// The type is lower-cased, and any "(...)" part and trailing spaces are cut, before the alias
// lookup. "character varying(20)" becomes "character varying" and maps to VARCHAR, while
// "CHAR(10)" becomes "char" and falls to the Text prefix test. Other types go to duckdb_family as
// given.
TypeFamily warehouse_family(std::string_view type) {
  std::string name = lower(type);
  // The spellings of information_schema that DuckDB's names do not cover.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kAliases = {{
      {"character varying", "VARCHAR"},
      {"character", "VARCHAR"},
      {"text", "VARCHAR"},
      {"bpchar", "VARCHAR"},
      {"string", "VARCHAR"},
      {"double precision", "DOUBLE"},
      {"real", "FLOAT"},
      {"float4", "FLOAT"},
      {"float8", "DOUBLE"},
      {"int", "INTEGER"},
      {"int2", "SMALLINT"},
      {"int4", "INTEGER"},
      {"int8", "BIGINT"},
      {"bool", "BOOLEAN"},
      {"bytea", "BLOB"},
      {"jsonb", "JSON"},
  }};
  std::string base = name.substr(0, name.find('('));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const auto& [alias, duckdb_name] : kAliases) {
    if (base == alias) return duckdb_family(duckdb_name);
  }
  if (base.starts_with("varchar") || base.starts_with("char")) return TypeFamily::Text;
  return duckdb_family(type);
}

std::string table_columns_query(std::string_view schema, std::string_view table) {
  // Without a schema, the table's current schema is compared. Names match ignoring case, and
  // ordinal order keeps the table's column order.
  std::string schema_test =
      schema.empty() ? std::string("current_schema()") : "lower(" + quote_literal(schema) + ")";
  return "SELECT column_name, data_type, character_maximum_length, numeric_precision, "
         "numeric_scale FROM information_schema.columns "
         "WHERE lower(table_name) "
         "= lower(" +
         quote_literal(table) + ") AND lower(table_schema) = " + schema_test +
         " ORDER BY ordinal_position";
}

std::string target_column_type(std::string_view duckdb_type) {
  std::string_view base = duckdb_type.substr(0, duckdb_type.find('('));
  std::string type(column_type_for(base));
  // Only DECIMAL keeps its suffix: "DECIMAL(18,2)" maps DECIMAL and appends "(18,2)", while
  // "VARCHAR(10)" loses its length.
  if (base == "DECIMAL" && base.size() < duckdb_type.size()) {
    type += duckdb_type.substr(base.size());
  }
  return type;
}

std::string add_column_statement(std::string_view table, std::string_view column,
                                 std::string_view type) {
  return "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
         std::string(type);
}

std::string drop_column_statement(std::string_view table, std::string_view column) {
  return "ALTER TABLE " + std::string(table) + " DROP COLUMN " + std::string(column);
}

std::string retype_failure(std::string_view model, std::string_view column, std::string_view type,
                           std::string_view where, std::string_view cause) {
  return "The column '" + std::string(column) + "' of " + std::string(where) + " (model '" +
         std::string(model) + "') cannot change its type to " + std::string(type) +
         " as on_schema_change 'sync_all_columns' asks: " + std::string(cause);
}

std::string alter_column_type_statement(std::string_view table, std::string_view column,
                                        std::string_view type) {
  // The USING CAST converts each stored value to the new type while the column is altered.
  return "ALTER TABLE " + std::string(table) + " ALTER COLUMN " + std::string(column) + " TYPE " +
         std::string(type) + " USING CAST(" + std::string(column) + " AS " + std::string(type) +
         ")";
}

namespace {

// dbt's Column.string_size(): the declared length of a string type, 256
// for text or a string without one; nothing for another type.
std::optional<std::int64_t> string_size(const TableColumn& column) {
  // Only these four lower-cased names count as strings. text, or a string with no declared length,
  // counts as 256, so "varchar" with char_size 40 gives 40.
  std::string type = lower(column.type);
  if (type != "text" && type != "character varying" && type != "character" && type != "varchar") {
    return std::nullopt;
  }
  if (type == "text" || !column.char_size) return 256;
  return *column.char_size;
}

}  // namespace

std::string postgres_column_type(const TableColumn& column) {
  std::string type = lower(column.type);
  // text and length-less character varying keep their own spelling and never gain a length. Other
  // strings become "character varying(n)": "varchar" with no size gives "character varying(256)".
  if (type == "text" || (type == "character varying" && !column.char_size)) return column.type;
  if (auto size = string_size(column)) return "character varying(" + std::to_string(*size) + ")";
  // numeric or decimal gets "(p,s)" only when both precision and scale are known; otherwise the
  // bare name is kept.
  if ((type == "numeric" || type == "decimal") && column.numeric_precision &&
      column.numeric_scale) {
    return column.type + "(" + std::to_string(*column.numeric_precision) + "," +
           std::to_string(*column.numeric_scale) + ")";
  }
  return column.type;
}

SchemaDifference postgres_difference(const std::vector<TableColumn>& new_rows,
                                     const std::vector<TableColumn>& table) {
  // Unlike find_column, names must match exactly, case included.
  auto named = [](const std::vector<TableColumn>& columns,
                  const std::string& name) -> const TableColumn* {
    for (const auto& column : columns) {
      if (column.name == name) return &column;
    }
    return nullptr;
  };
  SchemaDifference difference;
  for (const auto& column : new_rows) {
    const TableColumn* existing = named(table, column.name);
    if (!existing) {
      difference.added.push_back({column.name, postgres_column_type(column), column.family});
      continue;
    }
    std::string type = postgres_column_type(column);
    std::string previous = postgres_column_type(*existing);
    auto size = string_size(column);
    auto table_size = string_size(*existing);
    // A target string column already longer than the new rows need is not retyped, so a
    // varchar(100) column receiving varchar(50) rows keeps its length.
    bool table_longer = size && table_size && *table_size > *size;
    if (type != previous && !table_longer) {
      difference.retyped.push_back({existing->name, type, column.family});
      difference.previous_types.push_back(previous);
    }
  }
  for (const auto& column : table) {
    if (!named(new_rows, column.name)) difference.removed.push_back(column);
  }
  return difference;
}

// Widened columns leave their old position and are appended as character varying with the new
// length, matching the rebuild that re-adds the column at the end.
std::vector<TableColumn> after_widening(const std::vector<TableColumn>& table,
                                        const std::vector<WidenedColumn>& widened) {
  std::vector<TableColumn> columns;
  for (const auto& column : table) {
    bool moved = std::any_of(widened.begin(), widened.end(),
                             [&](const WidenedColumn& w) { return w.name == column.name; });
    if (!moved) columns.push_back(column);
  }
  for (const auto& column : widened) {
    TableColumn now{column.name, "character varying", TypeFamily::Text};
    now.char_size = column.size;
    columns.push_back(std::move(now));
  }
  return columns;
}

// For each new-rows string column, every table column with exactly its name and a shorter string
// size is widened. A character varying of char_size 10 receiving text becomes {name, "character
// varying(10)", "character varying(256)", 256}.
std::vector<WidenedColumn> widened_string_columns(const std::vector<TableColumn>& new_rows,
                                                  const std::vector<TableColumn>& table) {
  std::vector<WidenedColumn> widened;
  for (const auto& reference : new_rows) {
    auto wanted = string_size(reference);
    if (!wanted) continue;
    for (const auto& column : table) {
      if (column.name != reference.name) continue;
      auto size = string_size(column);
      if (size && *wanted > *size) {
        std::string previous = column.type;
        if (column.char_size) previous += "(" + std::to_string(*column.char_size) + ")";
        widened.push_back(
            {column.name, previous, "character varying(" + std::to_string(*wanted) + ")", *wanted});
      }
    }
  }
  return widened;
}

StringWidening string_widening(std::string_view adapter_type) {
  std::optional<SqlFlavour> flavour = sql_flavour(adapter_type);
  // The PostgreSQL flavour alters, another known flavour does nothing, and an adapter with no
  // flavour is refused.
  if (flavour == SqlFlavour::Postgres) return StringWidening::alter;
  if (flavour) return StringWidening::none;
  return StringWidening::refuse;
}

std::string widening_refusal(std::string_view model, const WidenedColumn& column,
                             std::string_view table) {
  return "model '" + std::string(model) + "': column '" + column.name + "' of " +
         std::string(table) + " is " + column.previous +
         ", shorter than its new rows' text, and dbt would widen it to " + column.type +
         ", which the engine does not do on this target; widen the column on the target first";
}

std::vector<std::string> widen_column_statements(std::string_view table, std::string_view column,
                                                 std::string_view scratch, std::string_view type) {
  std::string t(table), c(column), s(scratch);
  // The order matters: the scratch column must be filled before the original is dropped, or its
  // values would be lost, and the rename can only come once the original's name is free. CASCADE
  // also drops objects that depend on the old column.
  return {"ALTER TABLE " + t + " ADD COLUMN " + s + " " + std::string(type),
          "UPDATE " + t + " SET " + s + " = " + c,
          "ALTER TABLE " + t + " DROP COLUMN " + c + " CASCADE",
          "ALTER TABLE " + t + " RENAME COLUMN " + s + " TO " + c};
}

}  // namespace quorix::core
