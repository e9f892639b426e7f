// quorix.execution.remote_delegate: runs a SQL model whose inputs all live on
// its own target, a warehouse other than the default target, on that
// warehouse. The model's source references, and those of the upstream
// models it reads there, are rendered in the target adapter's quoting (the
// framework compiled them for the target in force); the result is created under the temporary name
// beside the model's table, counted, and swapped into place through result delivery's swap, so that
// the previous table survives every failure before the swap. When no adapter can be had for the
// target, or any step fails, the whole model goes to the federated engine once, with the same
// context; only a failure of the warehouse on the model's data (a division by zero, a violated
// constraint) fails the model instead.
//
// An incremental model whose table exists on its target, without a full
// refresh, runs incrementally there as on every other road: compiled with
// is_incremental() true and {{ this }} naming its table on the target, its
// new rows are created beside the table and added to it (appended, or in
// place of the rows of the same unique key) in one transaction.
//
// Every statement runs on the adapter built for the model's own output (the
// framework's factory holds one adapter per adapter type, which reaches
// whichever database of that type registered first), and names its tables
// as that adapter renders them. The model's schema there is created when it
// is missing, as dbt creates the schemas of the models it runs.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/incremental_sql.hpp"
#include "quorix/core/load_plan.hpp"
#include "quorix/core/pushdown_sql.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/schema_change.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/adapters.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/interrupts.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;
namespace mods = quorix::py::modules;
using qpy::attr_or_none;
using qpy::attr_text;
using qpy::py_text;
using qpy::text_form;

namespace {

const qpy::Logger kLog("quorix.execution.remote_delegate");

// ---------------------------------------------------------------- adapter

// The output config without the keys that begin with "_" (the engine's own
// annotations, which no credentials class takes), in the config's order.
nb::dict clean_config(nb::handle output_config) {
  nb::dict clean;
  for (nb::handle item : nb::iter(output_config.attr("items")())) {
    nb::object key = item[0];
    if (text_form(key).starts_with("_")) continue;
    nb::object value = item[1];
    clean[key] = value;
  }
  return clean;
}

// _get_adapter(adapter_type, output_config): the adapter of the model's own
// output, or None when none can be had.
nb::object get_adapter(nb::handle /*self*/, nb::handle adapter_type, nb::handle output_config) {
  nb::object factory = mods::dbt_adapter_factory.attr("FACTORY");
  std::string type = text_form(adapter_type);
  std::string reason;
  try {
    nb::object credentials_class = factory.attr("load_plugin")(adapter_type);
    nb::dict clean = clean_config(output_config);
    try {
      credentials_class.attr("from_dict")(clean);
    } catch (nb::python_error& error) {
      // The validation's text quotes the offending value, a password among
      // them: only the kind of error is shown.
      if (!qpy::is_ordinary(error)) throw;
      qpy::raise_runtime("the settings of this output do not make valid credentials (" +
                         qpy::error_kind(error) + ")");
    }
    return mods::docs.attr("output_adapter")(clean);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    reason = qpy::error_text(error);
  } catch (core::RuntimeFailure& error) {
    reason = error.what();
  }
  kLog.debug("Could not load adapter '" + type + "': " + reason);
  return nb::none();
}

// ---------------------------------------------------------------- statements

void run_statement(nb::handle adapter, const std::string& sql) {
  // Inside a transaction that the framework knows of, so that its commit
  // applies to it.
  qpy::execute_reporting_waits(adapter, sql);
}

// _drop_and_create(adapter, table, sql, adapter_type), a static method.
void drop_and_create(nb::handle adapter, nb::handle table, nb::handle sql,
                     nb::handle adapter_type) {
  std::string type = text_form(adapter_type);
  std::string name = text_form(table);
  core::PushdownDrop drop = core::pushdown_drop(type, name);
  try {
    run_statement(adapter, drop.sql);
  } catch (nb::python_error& error) {
    if (!drop.ignore_errors || !qpy::is_ordinary(error)) throw;
  }
  run_statement(adapter, core::pushdown_create(type, name, text_form(sql)));
}

// The first value of the first row of a fetched (response, table) pair; 0
// for an empty table.
nb::object first_count(nb::handle answer) {
  if (!PySequence_Check(answer.ptr()) || nb::len(answer) != 2) {
    qpy::raise_runtime("the row count query gave no (response, table) pair");
  }
  nb::object table = answer[1];
  nb::object rows = quorix::py::attr_or(table, "rows", table);
  if (nb::len(rows) == 0) return nb::int_(0);
  // Warehouses answer COUNT(*) as integers or decimals.
  nb::object value = rows[0][0];
  return mods::builtins.attr("int")(value);
}

// Creates the schema of `qualifier` ("schema" or "database.schema") on the
// target when its information_schema does not list it, so that a first run
// into a new schema builds what later runs build; committed at once, and
// once for all the models that run at the same time (qpy::create_schema_once).
void ensure_schema(nb::handle adapter, const std::string& type, const std::string& qualifier,
                   const std::string& model_name) {
  const core::Dialect& dialect = core::dialect_of(type);
  if (qualifier.empty() || !dialect.information_schema ||
      dialect.drop != core::DropForm::IfExists) {
    return;
  }
  std::string schema = qualifier.substr(qualifier.rfind('.') + 1);
  if (qpy::create_schema_once(adapter, qpy::render_table(adapter, schema),
                              core::schema_exists_query(schema))) {
    kLog.info("QUORIX [" + model_name + "]: created schema " + schema + " on its target");
  }
}

// ---------------------------------------------------------------- sources

// _collect_source_nodes(model, manifest): (database, schema, identifier) of
// every source the model reads, in the order of its dependencies.
nb::list collect_source_nodes(nb::handle /*self*/, nb::handle model, nb::handle manifest) {
  nb::list triples;
  for (const qpy::SourceNode& source : qpy::model_sources(model, manifest)) {
    triples.append(source.render_parts());
  }
  return triples;
}

// The upstream models (and seeds) that the model reads, one record each for
// the query reshaper's build_ref_replacements: the relation as the
// framework compiled it (on the target in force) and the table on this
// model's target, where placement found each of them, as the adapter
// renders it.
nb::list upstream_tables(nb::handle self, nb::handle model, nb::handle manifest,
                         nb::handle adapter) {
  nb::list records;
  nb::object nodes = attr_or_none(manifest, "nodes");
  if (nodes.is_none()) return records;
  for (nb::handle id : qpy::input_dependencies(qpy::model_dependencies(model), nodes)) {
    std::string unique_id = text_form(id);
    if (!unique_id.starts_with("model.") && !unique_id.starts_with("seed.")) continue;
    auto node = qpy::get_given(nodes, id);
    if (!node || !qpy::is_set(*node) || qpy::is_ephemeral(*node)) continue;
    std::string table = text_form(self.attr("_model_table_name")(*node));
    records.append(nb::make_tuple(attr_or_none(*node, "database"), attr_or_none(*node, "schema"),
                                  py_text(qpy::relation_name(*node)),
                                  py_text(qpy::render_table(adapter, table))));
  }
  return records;
}

// ---------------------------------------------------------------- incremental runs

// What a run does to the model's table: build it in full, or add the new
// rows of an incremental run to it as the load plan says.
struct Build {
  bool incremental = false;
  core::LoadPlan plan;
};

// Whether the run is incremental, decided as on every road
// (core::decide_incremental): an incremental model whose table exists on its
// target, without a full refresh. The model's result in the cache no longer
// follows its table once this run has changed it, so it is forgotten first.
// The framework compiled is_incremental() against the target in force: a
// model on another target is compiled again with the answer for its own.
Build plan_build(nb::handle self, nb::handle model, nb::handle manifest, nb::handle output,
                 const std::string& target, const std::string& table,
                 const std::string& model_name) {
  nb::object ctx = self.attr("ctx");
  nb::object run_config = attr_or_none(ctx, "config");
  core::LoadFacts facts = qpy::read_load_facts(model, output, qpy::full_refresh_run(run_config));
  Build build;
  if (!facts.incremental_materialization) return build;
  nb::object cache = attr_or_none(ctx, "cache");
  // The build runs on the warehouse and the cache's copy is forgotten: only
  // whether the table exists there decides (no cache record, no state read).
  qpy::PreviousResult previous =
      qpy::decide_previous_result(nb::none(), facts, output, target, table, model_name);
  if (!cache.is_none()) qpy::forget_cached_result(cache, model_name);
  build.incremental = previous.decision.incremental;
  if (build.incremental) {
    facts.previous_result = facts.new_rows_known = true;
    build.plan = core::plan_load(facts);
  } else {
    kLog.info("QUORIX [" + model_name + "]: " +
              (facts.full_refresh ? "full refresh" : "no table on target '" + target + "'") +
              ", building in full");
  }
  qpy::compile_as_decided(run_config, model, manifest, target, build.incremental);
  return build;
}

// The SQL of an incremental run: its own relation names the model's table
// on the target, as the target's adapter renders it.
nb::object this_on_target(nb::handle model, nb::handle sql, nb::handle rendered_table) {
  nb::object database = attr_or_none(model, "database");
  nb::object schema = attr_or_none(model, "schema");
  return mods::query_reshaper.attr("rewrite_this")(sql, py_text(qpy::relation_name(model)),
                                                   database, schema, rendered_table);
}

// How the new rows met the model's table.
struct Added {
  std::string refusal;    // the model fails with this, the table unchanged
  std::string hand_over;  // the cache's road applies the column changes
};

// Under the run's connection scope, with the new rows in the table
// `names.tmp_fqn`: their columns meet the table's as the model's
// on_schema_change says, then the rows of the same unique key leave the
// table (a keyed plan) and the new rows enter it. Columns are matched
// regardless of case, as the warehouses match unquoted names.
//
// On PostgreSQL the table's columns change as dbt-postgres's incremental
// materialisation changes them, both tables' columns read as it reads them:
// string columns widened first (expand_target_column_types), then the
// columns added and dropped and the types changed that on_schema_change
// asks for (check_for_schema_changes and sync_column_schemas, on the table
// as the widening left it), a changed column moving last. The whole plan is
// made, and a refusal given, before anything changes. Elsewhere the cache's
// road makes the column changes.
Added add_new_rows(nb::handle adapter, const std::string& type, const std::string& table,
                   const core::FullLoadNames& names, const core::LoadPlan& plan,
                   const std::string& model_name, nb::handle model_config) {
  Added added;
  std::vector<core::TableColumn> existing = qpy::warehouse_table_columns(adapter, table);
  std::vector<core::TableColumn> fresh = qpy::warehouse_table_columns(adapter, names.tmp_fqn);
  std::vector<core::WidenedColumn> widened =
      qpy::widened_columns(type, model_config, fresh, existing, model_name, table);
  bool as_dbt_postgres = core::string_widening(type) == core::StringWidening::alter;
  core::SchemaSteps steps = core::plan_schema_change(
      plan.on_schema_change,
      as_dbt_postgres ? core::postgres_difference(fresh, core::after_widening(existing, widened))
                      : core::compare_columns(fresh, existing),
      model_name, table);
  if (!steps.failure.empty()) {
    added.refusal = steps.failure;
    return added;
  }
  bool changes = !steps.add.empty() || !steps.drop.empty() || !steps.retype.empty();
  if (changes && !as_dbt_postgres) {
    added.hand_over = "its new rows change the columns of " + table + " (on_schema_change: '" +
                      std::string(core::on_schema_change_name(plan.on_schema_change)) + "')";
    return added;
  }
  std::string rendered = qpy::render_table(adapter, table);
  qpy::widen_columns(adapter, rendered, widened, model_name);
  if (changes) {
    qpy::change_columns(adapter, type, rendered, steps, model_name, table);
    existing = qpy::warehouse_table_columns(adapter, table);
  }
  auto quoted = [&](const std::string& name) {
    return text_form(adapter.attr("quote")(py_text(name)));
  };
  core::NameCase name_case = core::dialect_of(type).names;
  std::vector<core::KeyedColumn> columns = core::shared_columns(existing, fresh, quoted);
  core::KeyColumns named =
      core::key_columns(plan.keys, columns, name_case, "its new rows and of " + table);
  if (!named.refusal.empty()) {
    added.refusal = named.refusal;
    return added;
  }
  const std::vector<core::KeyedColumn>& keys = named.keys;
  std::string rendered_new = qpy::render_table(adapter, names.tmp_fqn);
  std::vector<std::string> statements;
  core::IncrementalForm form = core::incremental_form(type);
  if (form != core::IncrementalForm::Generic) {
    // As the target's dbt adapter writes the model's strategy.
    core::KeyedStatements keyed = core::keyed_load_statements(
        form, rendered, rendered_new, columns,
        plan.load == core::TargetLoad::merge_by_key ? keys : std::vector<core::KeyedColumn>{},
        plan.keyed, name_case);
    if (!keyed.refusal.empty()) {
      added.refusal = keyed.refusal;
      return added;
    }
    statements = std::move(keyed.sql);
  } else {
    core::ColumnPairs pairs, key_pairs;
    for (const auto& column : columns) pairs.emplace_back(column.in_table, column.in_new_rows);
    for (const auto& key : keys) key_pairs.emplace_back(key.in_table, key.in_new_rows);
    if (plan.load == core::TargetLoad::merge_by_key) {
      statements.push_back(core::delete_matching_keys(rendered, rendered_new, key_pairs));
    }
    statements.push_back(core::insert_new_rows(rendered, rendered_new, pairs));
  }
  qpy::refuse_when_interrupted("QUORIX [" + model_name + "]: the new rows into " + table);
  for (const auto& sql : statements) run_statement(adapter, sql);
  run_statement(adapter, core::pushdown_drop(type, rendered_new).sql);
  return added;
}

// ---------------------------------------------------------------- run

nb::object fallback_to_extraction(nb::handle self, nb::handle model, nb::handle manifest) {
  nb::object federated = mods::federated_engine.attr("FederatedEngineStrategy");
  nb::object ctx = self.attr("ctx");
  nb::object strategy = federated(ctx);
  // After a failed pushdown a failure of the fallback is reported once, as
  // the warehouse's (execute).
  if (qpy::is_set(attr_or_none(self, "_pushdown_failed"))) {
    nb::setattr(strategy, "_quiet_failure", nb::bool_(true));
  }
  return strategy.attr("execute")(model, manifest);
}

// Builds the model on its target; nothing when the model goes to the
// federated engine instead (no adapter, or column changes that the cache's
// road applies).
std::optional<nb::object> push_down(nb::handle self, nb::handle model, nb::handle manifest,
                                    nb::handle resolution, nb::handle rerender,
                                    const std::string& model_name, std::string& type,
                                    std::chrono::steady_clock::time_point start) {
  nb::object ctx = self.attr("ctx");
  nb::object target = resolution.attr("target");
  nb::object output = ctx.attr("credential_catalog").attr("get_output_config")(target);
  type = qpy::config_type(output);
  nb::str adapter_type = py_text(type);

  nb::object adapter = self.attr("_get_adapter")(adapter_type, output);
  if (adapter.is_none()) {
    kLog.info("QUORIX [" + model_name + "]: could not load adapter for '" +
              text_form(adapter_type) + "', falling back to extraction");
    return std::nullopt;
  }

  if (attr_text(model, "compiled_code").empty()) {
    qpy::raise_runtime("Model " + model_name + " has no compiled SQL");
  }
  std::string table = text_form(self.attr("_model_table_name")(model));
  Build build = plan_build(self, model, manifest, output, text_form(target), table, model_name);
  std::string compiled = attr_text(model, "compiled_code");
  nb::object sources = self.attr("_collect_source_nodes")(model, manifest);
  nb::object sql = rerender(py_text(compiled), sources, adapter_type);
  nb::list upstream = upstream_tables(self, model, manifest, adapter);
  if (nb::len(upstream) > 0) {
    nb::object reshaper = mods::query_reshaper.get();
    sql = reshaper.attr("apply_replacements")(
        sql, reshaper.attr("build_ref_replacements")(sql, upstream));
  }
  if (build.incremental) {
    sql = this_on_target(model, sql, py_text(qpy::render_table(adapter, table)));
  }

  // The new table (or the new rows) is built beside the model's table and
  // replaces it (or enters it) only once it is complete.
  core::FullLoadNames names = core::full_load_names(table, text_form(adapter_type));
  nb::str tmp_table = py_text(qpy::render_table(adapter, names.tmp_fqn));
  nb::object swap = mods::result_delivery.attr("_adapter_swap");
  nb::object rows;
  Added added;
  nb::object scope = adapter.attr("connection_named")(py_text("quorix_pushdown_" + model_name));
  auto build_on_target = [&] {
    qpy::with_scope(scope, [&](nb::handle) {
      // The drop below may fail unheeded: a target that refuses the
      // connection fails here, with the server's cause.
      qpy::open_thread_connection(adapter);
      ensure_schema(adapter, type, names.qualifier, model_name);
      self.attr("_drop_and_create")(adapter, tmp_table, sql, adapter_type);
      rows = first_count(
          adapter.attr("execute")(py_text(core::pushdown_row_count(text_form(tmp_table))),
                                  "auto_begin"_a = true, "fetch"_a = true));
      if (build.incremental) {
        nb::object model_config = attr_or_none(model, "config");
        added = add_new_rows(adapter, type, table, names, build.plan, model_name, model_config);
        if (!added.refusal.empty() || !added.hand_over.empty()) {
          run_statement(adapter, core::pushdown_drop(type, text_form(tmp_table)).sql);
        }
        qpy::commit_thread_connection(adapter);
        return;
      }
      // A commit that fails leaves no table behind: that is a failure.
      adapter.attr("commit_if_has_connection")();
      // The swap keeps the previous table until the new one is in place and
      // puts it back when it fails (and then raises). Its own named scope
      // takes over this connection and closes it.
      swap(adapter, adapter_type, py_text(table), py_text(names.tmp_fqn), py_text(names.bak_fqn),
           py_text(names.tmp_name), py_text(names.bak_name), py_text(names.table_name));
    });
  };
  // A stopped build leaves nothing beside the model's table.
  qpy::cleaned_up_when_interrupted(build_on_target, [&] {
    nb::list tables;
    for (const auto& name : core::scratch_tables(names)) tables.append(py_text(name));
    mods::result_delivery.attr("_drop_scratch")(adapter, adapter_type, tables);
  });
  if (!added.refusal.empty()) {
    return qpy::failed_run_result(self, model, {"Model", mods::remote_delegate, kLog}, start,
                                  added.refusal);
  }
  if (!added.hand_over.empty()) {
    kLog.info("QUORIX [" + model_name + "]: " + added.hand_over + ", running it through the cache");
    return std::nullopt;
  }

  double elapsed = qpy::seconds_since(start);
  nb::list source_types;
  source_types.append(adapter_type);
  self.attr("_track_extraction")(model, "remote_delegate", source_types, adapter_type,
                                 build.incremental, rows, elapsed, true);
  nb::object run_status = mods::remote_delegate.attr("RunStatus");
  nb::object success = run_status.attr("Success");
  std::string message = "SELECT " + text_form(rows) + (build.incremental ? " (incremental)" : "");
  return self.attr("_make_result")(model, success, py_text(message), elapsed, rows);
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  nb::object rerender = mods::warehouse_link.attr("rerender_source_refs");
  nb::object resolution = self.attr("ctx").attr("resolution");
  auto start = std::chrono::steady_clock::now();

  std::string model_name, adapter_type;
  std::optional<std::string> failure;
  try {
    model_name = attr_text(model, "name");
    auto result =
        push_down(self, model, manifest, resolution, rerender, model_name, adapter_type, start);
    if (result) return *result;
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug("QUORIX [" + model_name + "]: adapter pushdown error: " + qpy::error_text(error));
    qpy::DriverError driver = qpy::driver_error(error);
    // The warehouse ran the model and failed on its data: that is the
    // model's failure, which the cache must not answer with rows of its own.
    if (core::is_data_error(adapter_type, driver.sqlstate)) {
      return qpy::failed_run_result(self, model, {"Model", mods::remote_delegate, kLog}, start,
                                    "Database Error: " + driver.first_line);
    }
    failure = driver.first_line;
  } catch (std::exception& error) {
    failure = core::redact_secrets(error.what());
  }
  if (failure) {
    kLog.warning("QUORIX [" + model_name + "]: adapter pushdown failed (" + *failure +
                 "), falling back to extraction");
    nb::setattr(self, "_pushdown_failed", nb::bool_(true));
  }
  // Outside the guarded block: what the fallback raises is not followed by
  // a second fallback. A stopped command runs nothing else.
  if (failure)
    qpy::refuse_when_interrupted("QUORIX [" + model_name + "]: the run through the cache");
  nb::object result = self.attr("_fallback_to_extraction")(model, manifest);
  if (!failure) return result;
  // When the fallback fails as well (mostly: the cache cannot parse the
  // warehouse's SQL), the model failed on the warehouse's error; what the
  // fallback said goes to the debug log.
  nb::object status = attr_or_none(result, "status");
  nb::object run_status = mods::remote_delegate.attr("RunStatus");
  nb::object error_status = run_status.attr("Error");
  if (!status.equal(error_status)) return result;
  nb::object fallback_message = attr_or_none(result, "message");
  kLog.debug("QUORIX [" + model_name + "]: the extraction fallback failed too: " +
             (qpy::is_set(fallback_message) ? text_form(fallback_message) : std::string()));
  return qpy::failed_run_result(self, model, {"Model", mods::remote_delegate, kLog}, start,
                                "Database Error: " + *failure);
}

}  // namespace

NB_MODULE(remote_delegate, m) {
  m.attr("RunStatus") = mods::dbt_run_results.attr("RunStatus");
  m.attr("RunResult") = mods::dbt_run_schema.attr("RunResult");
  nb::object base = mods::execution_base.attr("ExecutionStrategy");
  quorix::py::define_class(
      m, "RemoteDelegateStrategy", base,
      {
          {"execute",
           quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())},
          {"_get_adapter", quorix::py::method("_get_adapter", &get_adapter, "adapter_type"_a.none(),
                                              "output_config"_a.none())},
          {"_fallback_to_extraction",
           quorix::py::method("_fallback_to_extraction", &fallback_to_extraction, "model"_a.none(),
                              "manifest"_a.none())},
          {"_collect_source_nodes",
           quorix::py::method("_collect_source_nodes", &collect_source_nodes, "model"_a.none(),
                              "manifest"_a.none())},
          {"_drop_and_create",
           quorix::py::static_method("_drop_and_create", &drop_and_create, "adapter"_a.none(),
                                     "table"_a.none(), "sql"_a.none(), "adapter_type"_a.none())},
      },
      "Runs a model on its own target warehouse, falling back to the federated engine.");
}
