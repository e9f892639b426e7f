// The pure side of the retract task: the per-dialect drop statements, the
// downstream-first order of the selected models, and the pieces of its
// progress lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::core {

// Whether a drop takes the objects that depend on the dropped one along
// (the dialect's CASCADE, as dbt's own drops do) or drops it alone, which
// the server refuses while a view reads it: without CASCADE where the
// dialect's CASCADE would drop views (CascadeViews), with it elsewhere.
enum class DropScope { WithDependents, Alone };

// The drop statement of `table` ("TABLE" or "VIEW" as `obj_type`) for the
// adapter type (exact, case-sensitive). Both texts are written as given,
// except that Oracle's statement sits inside a string literal, where a
// quote of the name is doubled. Oracle's block is the same in either scope:
// its views are never dropped along, only left invalid.
std::string drop_statement(std::string_view adapter_type, std::string_view table,
                           std::string_view obj_type, DropScope scope = DropScope::WithDependents);

// The query that lists what depends on `table` (the name as the drop
// statement writes it) on the target: rows of kind ("view", "materialized
// view", or "rule" for a rule that writes into the table), schema and name
// of the view or of the rule's relation, and the rule's name (empty for a
// view); empty text where the engine does not list them (CascadeViews
// other than PgDepend).
std::string dependents_query(std::string_view adapter_type, std::string_view table);

struct Dependent {
  std::string kind;
  std::string schema;
  std::string name;
  std::string rule;  // a rule's own name; its relation is `schema`.`name`
};

// Why a model that others read (or write into) is not dropped: the first
// of them by kind and name ("view s.v", "rule r on s.t"), and how a
// retract takes them along (`model`+ selects the model's descendants in
// the project), or, where a rule is among them, that they go first.
std::string dependents_refusal(std::string_view model, const std::vector<Dependent>& dependents);

// The road a model was built on, as far as retract can tell: the
// framework's own materialisation (the home pushdown) or one of the
// engine's roads (remote pushdown, extraction, Python models).
enum class BuildRoad { Framework, Engine, Unknown };

// The kind of object ("TABLE" or "VIEW") that a model left on its target,
// or an empty view when the road or the target's catalog must tell. The
// engine's roads build tables whatever the materialisation. The framework
// builds a view for "view", a table for "table" and "incremental", and
// nothing for "ephemeral" (dropping a table that is not there does no
// harm); any other materialisation is the project's or the adapter's own.
std::string_view built_kind(std::string_view materialization, BuildRoad road);

// The kind the materialisation declares: "VIEW" for "view", else "TABLE".
std::string_view declared_kind(std::string_view materialization);

// The query that asks the target's catalog what `schema`.`name` is (rows
// of table schema, table name and table type), or empty text when the
// dialect's catalog has no such table. The PostgreSQL family's
// materialized views are among the rows. Names compare without regard to
// case (warehouses fold unquoted names); an empty schema matches any.
std::string catalog_kind_query(std::string_view adapter_type, std::string_view schema,
                               std::string_view name);

struct CatalogEntry {
  std::string schema;
  std::string name;
  std::string type;  // the catalog's table type
};

// What the catalog's rows say the object is: "TABLE", "VIEW" or
// "MATERIALIZED VIEW" (the PostgreSQL family's) for the row
// that matches the names exactly, else for the only row; empty when no row
// or several rows match, or the row is of another type.
std::string_view kind_in_catalog(const std::vector<CatalogEntry>& rows, std::string_view schema,
                                 std::string_view name);

// One selected model: its id and the ids it depends on (anything outside
// the selection is ignored).
struct ModelDeps {
  std::string id;
  std::vector<std::string> depends_on;
};

// Dependents before their dependencies. A cycle among the models gives them
// in the order given, unordered.
std::vector<std::string> downstream_first(const std::vector<ModelDeps>& models);

// Seconds in fixed-point notation with one decimal, rounded to nearest.
std::string tenths(double seconds);

// The dots between a progress line's subject and its status: 50 less the
// name's length and that of the last blank-separated word of `display`, at
// least one. Lengths count code points.
std::string progress_dots(std::string_view name, std::string_view display);

}  // namespace quorix::core
