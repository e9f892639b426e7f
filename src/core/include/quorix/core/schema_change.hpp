// What an incremental run does when its new rows no longer have the columns
// of the table they enter (the model's `on_schema_change`, as dbt reads it):
// "ignore" (the default) leaves new columns out, "fail" stops the run,
// "append_new_columns" adds new columns to the table, "sync_all_columns" also
// drops the columns the new rows lack and changes the type of a column whose
// kind of value changed. One decision, taken the same way for the model's
// result in the cache and for its table on the target, so that the two keep
// the same columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/value_travel.hpp"

namespace quorix::core {

enum class OnSchemaChange { ignore, fail, append_new_columns, sync_all_columns };

// The setting's value; an unset one (empty text) is "ignore". Nothing for any
// other text.
std::optional<OnSchemaChange> on_schema_change_of(std::string_view value);

// The setting's text as the model's config writes it.
std::string_view on_schema_change_name(OnSchemaChange setting);

// The refusal of a value that is none of the four, naming the model and the
// setting.
std::string on_schema_change_refusal(std::string_view model, std::string_view value);

// A column of the new rows or of the table: its name and its type as the
// database holding it spells it, with that type's kind of value.
struct TableColumn {
  std::string name;
  std::string type;
  TypeFamily family = TypeFamily::Other;
  // The character length a string type declares (information_schema's
  // character_maximum_length), when it declares one.
  std::optional<std::int64_t> char_size = std::nullopt;
  // A numeric type's declared precision and scale (information_schema's
  // numeric_precision and numeric_scale), when it declares them.
  std::optional<std::int64_t> numeric_precision = std::nullopt;
  std::optional<std::int64_t> numeric_scale = std::nullopt;
};

// The difference between the new rows' columns and the table's. Names match
// regardless of ASCII case (DuckDB's identifiers and the warehouses' unquoted
// ones do); a type changed when its kind of value did (INTEGER to BIGINT is
// no change, INTEGER to VARCHAR is).
struct SchemaDifference {
  std::vector<TableColumn> added;    // the new rows' columns the table lacks
  std::vector<TableColumn> removed;  // the table's columns the new rows lack
  // The table's column (its name) whose kind of value changed, with the new
  // rows' type.
  std::vector<TableColumn> retyped;
  std::vector<std::string> previous_types;  // the table's type of each retyped column
  bool changed() const { return !added.empty() || !removed.empty() || !retyped.empty(); }
};

SchemaDifference compare_columns(const std::vector<TableColumn>& new_rows,
                                 const std::vector<TableColumn>& table);

// The type dbt-postgres gives a column read from information_schema (its
// Column's data_type): `text` and a `character varying` without a length
// as they are, another string type as "character varying(<size>)" (size as
// in widened_string_columns), `numeric` with its precision and scale when
// it declares them, any other type as information_schema spells it.
std::string postgres_column_type(const TableColumn& column);

// The difference dbt-postgres's check_for_schema_changes finds between the
// new rows' columns and the table's, both read from information_schema:
// names match exactly; a column of both is retyped (to the new rows'
// postgres_column_type) when the two types differ, unless both are strings
// and the table's is the longer. Retyped columns carry dbt's type texts, in
// the new rows' order.
SchemaDifference postgres_difference(const std::vector<TableColumn>& new_rows,
                                     const std::vector<TableColumn>& table);

// The steps that bring the table and the new rows together before the rows
// enter, or the failure that stops the run first.
struct SchemaSteps {
  std::vector<TableColumn> add;        // to the table (new rows' names and types)
  std::vector<std::string> drop;       // from the table
  std::vector<TableColumn> retype;     // the table's column to the new rows' type
  std::vector<std::string> leave_out;  // the new rows' columns that do not enter
  std::string failure;                 // not empty: the run stops with this text
  bool any() const {
    return !add.empty() || !drop.empty() || !retype.empty() || !leave_out.empty();
  }
};

// What the setting does with the difference, for the model's new rows into
// `where` (a name for the failure text). "ignore" fails only when the table
// has a column the new rows lack (dbt's insert of the table's columns fails
// there too); "append_new_columns" leaves such a column to NULL in the new
// rows.
SchemaSteps plan_schema_change(OnSchemaChange setting, const SchemaDifference& difference,
                               std::string_view model, std::string_view where);

// The kind of value of a warehouse column type as its information_schema
// spells it (PostgreSQL's "character varying", "double precision",
// "timestamp without time zone", DuckDB's own names, ...).
TypeFamily warehouse_family(std::string_view type);

// One row per column of the table `table` in the schema `schema` (the
// current schema when empty), in order: its name and its data type, read
// from information_schema, names matched regardless of case.
std::string table_columns_query(std::string_view schema, std::string_view table);

// The column type a warehouse table gets for a DuckDB type (that of a table
// created from a result, DECIMAL keeping its precision and scale).
std::string target_column_type(std::string_view duckdb_type);

// ALTER TABLE statements; `table` as the target renders it, `column` quoted.
std::string add_column_statement(std::string_view table, std::string_view column,
                                 std::string_view type);
std::string drop_column_statement(std::string_view table, std::string_view column);
// The failure of a type change that sync_all_columns makes: the model, the
// column, its new type and where (the table, or "its previous result"),
// then the database's own words.
std::string retype_failure(std::string_view model, std::string_view column, std::string_view type,
                           std::string_view where, std::string_view cause);

std::string alter_column_type_statement(std::string_view table, std::string_view column,
                                        std::string_view type);

// String columns widened as dbt's expand_target_column_types widens them
// before an incremental run's rows enter its table: a column of the table
// and of the new rows under the same name, both of a string type, whose
// size in the new rows is greater (a size is the declared length, else 256,
// `text` always 256) becomes "character varying(<new size>)". The new rows
// of the engine's own road are DuckDB text (VARCHAR), which has no length.
struct WidenedColumn {
  std::string name;       // the table's column
  std::string previous;   // its type before
  std::string type;       // its type after
  std::int64_t size = 0;  // its length after
};
std::vector<WidenedColumn> widened_string_columns(const std::vector<TableColumn>& new_rows,
                                                  const std::vector<TableColumn>& table);

// The table's columns as the widening leaves them, as information_schema
// reads them then: each widened column "character varying" of its new
// length, moved last (widen_column_statements), in the widening's order.
std::vector<TableColumn> after_widening(const std::vector<TableColumn>& table,
                                        const std::vector<WidenedColumn>& widened);

// What a target's load does with such a column: dbt-postgres (dbt-core's
// SQL adapter) alters it, dbt-duckdb never widens (DuckDB strings have no
// length, nor have SQLite's), and the engine refuses, before any work, a
// load into another warehouse that would need it.
enum class StringWidening { none, alter, refuse };
StringWidening string_widening(std::string_view adapter_type);

// The refusal of a widening that the target's road does not make, naming
// the model, the column and the table.
std::string widening_refusal(std::string_view model, const WidenedColumn& column,
                             std::string_view table);

// The statements of dbt's alter_column_type for one column (`column`
// quoted, `scratch` the quoted name of a column the table lacks): a column
// of the new type added, the values copied into it, the column dropped
// (CASCADE, as dbt drops it) and the new one renamed to its name. The
// column ends up last, as dbt leaves it. dbt-postgres changes a column's
// type so, whether it widens a string or sync_all_columns retypes it.
std::vector<std::string> widen_column_statements(std::string_view table, std::string_view column,
                                                 std::string_view scratch, std::string_view type);

// The scratch column's name during a widening.
inline constexpr std::string_view kWideningColumn = "__quorix_widened";

}  // namespace quorix::core
