/*
 * Produces the SQL and messages used to retract models: per-dialect drop statements, a
 * PostgreSQL-family query for views and rules that depend on a table, a catalog query and its
 * reading into a relation kind, an order that drops dependents before what they read, and
 * progress-line text. The Dialect returned by dialect_of(adapter_type) picks the branch in each
 * builder, and an empty string signals that a dialect has no such query.
 */
#include "quorix/core/retract_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/watermark_literals.hpp"

namespace quorix::core {

namespace {

// Closes the quoted EXECUTE IMMEDIATE text opened by drop_statement, then swallows only the error
// whose SQLCODE is -942 and re-raises any other.
constexpr std::string_view kOracleIgnoreMissing =
    "'; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 THEN RAISE; END IF; END;";

// Doubles each single quote so the table text can sit inside the quoted Oracle literal: O'x
// becomes O''x.
std::string literal_body(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Counts one code point per utf8_next step over the text.
size_t code_points(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) utf8_next(text, pos);
  return count;
}

}  // namespace

std::string drop_statement(std::string_view adapter_type, std::string_view table,
                           std::string_view obj_type, DropScope scope) {
  const Dialect& dialect = dialect_of(adapter_type);
  if (dialect.retract == RetractForm::OracleBlock) {
    std::string what = obj_type == "TABLE" ? "DROP TABLE " : "DROP VIEW ";
    std::string tail = obj_type == "TABLE" ? " CASCADE CONSTRAINTS PURGE" : " CASCADE CONSTRAINTS";
    return "BEGIN EXECUTE IMMEDIATE '" + what + literal_body(table) + tail +
           std::string(kOracleIgnoreMissing);
  }
  std::string sql = "DROP " + std::string(obj_type) + " IF EXISTS " + std::string(table);
  // CASCADE is added when the dialect supports it, unless the scope is Alone on a dialect whose
  // cascade_views is not Kept. On a Kept dialect it is added even for Alone.
  bool alone = scope == DropScope::Alone && dialect.cascade_views != CascadeViews::Kept;
  if (dialect.cascade && !alone) sql += " CASCADE";
  return sql;
}

std::string dependents_query(std::string_view adapter_type, std::string_view table) {
  // For a dialect other than PgDepend, the empty result tells the caller there is nothing to ask.
  // Rows are kind, schema, name and a rule name that is empty for views, sorted by schema and then
  // name.
  if (dialect_of(adapter_type).cascade_views != CascadeViews::PgDepend) return {};
  // A view depends on what it reads through its rewrite rule (`_RETURN`);
  // the rule of a view also depends on the view itself, which is not its
  // dependent. Any other rule (one that writes into the table) is a rule of
  // its relation, named as such.
  return "SELECT DISTINCT CASE WHEN r.rulename <> '_RETURN' THEN 'rule' "
         "WHEN v.relkind = 'm' THEN 'materialized view' ELSE 'view' END, "
         "n.nspname, v.relname, CASE WHEN r.rulename <> '_RETURN' THEN r.rulename ELSE '' END "
         "FROM pg_catalog.pg_depend d "
         "JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid "
         "JOIN pg_catalog.pg_class v ON v.oid = r.ev_class "
         "JOIN pg_catalog.pg_namespace n ON n.oid = v.relnamespace "
         "WHERE d.classid = 'pg_catalog.pg_rewrite'::regclass "
         "AND d.refclassid = 'pg_catalog.pg_class'::regclass AND d.refobjid = to_regclass('" +
         quote_literal_text(adapter_type, table) + "') AND v.oid <> d.refobjid ORDER BY 2, 3";
}

std::string dependents_refusal(std::string_view model, const std::vector<Dependent>& dependents) {
  // At most three dependents are named, each as "kind [rule on ]schema.name"; with five dependents
  // the text ends in " and 2 more".
  constexpr size_t kNamed = 3;
  std::string names;
  for (size_t i = 0; i < dependents.size() && i < kNamed; ++i) {
    const Dependent& one = dependents[i];
    names += (i ? ", " : "") + one.kind + " " + (one.rule.empty() ? "" : one.rule + " on ") +
             one.schema + "." + one.name;
  }
  if (dependents.size() > kNamed) {
    names += " and " + std::to_string(dependents.size() - kNamed) + " more";
  }
  // A rule that writes into the model is no model: a selection never takes
  // it along.
  bool rules = std::any_of(dependents.begin(), dependents.end(),
                           [](const Dependent& one) { return !one.rule.empty(); });
  if (rules) return "not dropped, depended on by " + names + ": drop them first";
  return "not dropped, read by " + names + ": retract them with it (-s " + std::string(model) +
         "+) or drop them first";
}

// Engine builds are always tables, as are table, incremental and ephemeral models. Only a view
// built on the Framework road is a VIEW. Anything else gives empty.
std::string_view built_kind(std::string_view materialization, BuildRoad road) {
  if (materialization == "table" || materialization == "incremental" ||
      materialization == "ephemeral" || road == BuildRoad::Engine) {
    return "TABLE";
  }
  if (road == BuildRoad::Framework && materialization == "view") return "VIEW";
  return {};
}

std::string_view declared_kind(std::string_view materialization) {
  return materialization == "view" ? "VIEW" : "TABLE";
}

std::string catalog_kind_query(std::string_view adapter_type, std::string_view schema,
                               std::string_view name) {
  // Both sides of each comparison are lower-cased, so the match ignores case, and the schema test
  // is left out when no schema is given.
  if (!dialect_of(adapter_type).information_schema) return {};
  auto literal = [&](std::string_view text) {
    return "lower('" + quote_literal_text(adapter_type, text) + "')";
  };
  auto where = [&](std::string_view schema_column, std::string_view name_column) {
    std::string condition = " WHERE lower(" + std::string(name_column) + ") = " + literal(name);
    if (!schema.empty()) {
      condition += " AND lower(" + std::string(schema_column) + ") = " + literal(schema);
    }
    return condition;
  };
  std::string sql = "SELECT table_schema, table_name, table_type FROM information_schema.tables" +
                    where("table_schema", "table_name");
  // information_schema leaves materialized views out; the PostgreSQL
  // family lists them in a catalog of their own.
  if (dialect_of(adapter_type).cascade_views == CascadeViews::PgDepend) {
    sql +=
        " UNION ALL SELECT schemaname, matviewname, 'MATERIALIZED VIEW' FROM "
        "pg_catalog.pg_matviews" +
        where("schemaname", "matviewname");
  }
  return sql;
}

// A row matching the name exactly, and the schema when one is given, wins only when it is the only
// such row. Failing that, a lone row is taken, as the query matched ignoring case. Several
// candidates, or an unknown type, give empty.
std::string_view kind_in_catalog(const std::vector<CatalogEntry>& rows, std::string_view schema,
                                 std::string_view name) {
  std::vector<const CatalogEntry*> exact;
  for (const auto& row : rows) {
    if (row.name == name && (schema.empty() || row.schema == schema)) exact.push_back(&row);
  }
  const CatalogEntry* found = exact.size() == 1                   ? exact.front()
                              : exact.empty() && rows.size() == 1 ? &rows.front()
                                                                  : nullptr;
  if (!found) return {};
  if (found->type == "VIEW") return "VIEW";
  if (found->type == "BASE TABLE") return "TABLE";
  if (found->type == "MATERIALIZED VIEW") return "MATERIALIZED VIEW";
  return {};
}

std::vector<std::string> downstream_first(const std::vector<ModelDeps>& models) {
  std::unordered_map<std::string, size_t> index;
  // With a duplicate id, emplace keeps the first model's index.
  for (size_t i = 0; i < models.size(); ++i) index.emplace(models[i].id, i);

  // Kahn's algorithm over "dependency before dependent", reversed at the end.
  std::vector<size_t> waiting(models.size(), 0);
  std::vector<std::vector<size_t>> dependents(models.size());
  for (size_t i = 0; i < models.size(); ++i) {
    std::unordered_set<size_t> seen;
    for (const auto& dep : models[i].depends_on) {
      auto found = index.find(dep);
      // Dependencies naming no listed model, and repeats of one dependency, add no edge and so do
      // not hold a model back.
      if (found == index.end() || !seen.insert(found->second).second) continue;
      ++waiting[i];
      dependents[found->second].push_back(i);
    }
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < models.size(); ++i) {
    if (waiting[i] == 0) order.push_back(i);
  }
  // `order` is also the queue: models appended when their last dependency is placed are visited
  // later in the same loop.
  for (size_t next = 0; next < order.size(); ++next) {
    for (size_t dependent : dependents[order[next]]) {
      if (--waiting[dependent] == 0) order.push_back(dependent);
    }
  }
  std::vector<std::string> ids;
  // If a cycle left some models unplaced, the input order is returned unchanged.
  if (order.size() != models.size()) {
    for (const auto& model : models) ids.push_back(model.id);
    return ids;
  }
  // Reversing puts dependents first: if B reads A, the order [A, B] becomes [B, A].
  for (auto it = order.rbegin(); it != order.rend(); ++it) ids.push_back(models[*it].id);
  return ids;
}

// Formats to one decimal place, so 12.34 gives "12.3".
std::string tenths(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  return buffer;
}

std::string progress_dots(std::string_view name, std::string_view display) {
  size_t blank = display.rfind(' ');
  std::string_view last = blank == std::string_view::npos ? display : display.substr(blank + 1);
  // Pads the name and the display's last word to 50 code points, always with at least one dot.
  // With name "orders" (6) and display "OK created" (last word "created", 7), this gives 37 dots.
  long count = 50 - static_cast<long>(code_points(name)) - static_cast<long>(code_points(last));
  return std::string(static_cast<size_t>(std::max(count, 1L)), '.');
}

}  // namespace quorix::core
