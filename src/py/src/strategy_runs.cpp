#include "quorix/py/strategy_runs.hpp"

#include <nanobind/stl/string.h>

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/retract_plan.hpp"
#include "quorix/core/sling_output.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/adapters.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/held_files.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace quorix::py {

using namespace nb::literals;

namespace {

// A text config value; "" when unset or not a text.
std::string config_text(nb::handle config, const char* key) {
  if (!is_set(config)) return "";
  nb::object value = config.attr("get")(key, nb::none());
  return PyUnicode_Check(value.ptr()) ? text_form(value) : std::string();
}

}  // namespace

bool full_refresh_run(nb::handle run_config) {
  return is_set(attr_or_none(attr_or_none(run_config, "args"), "FULL_REFRESH"));
}

core::LoadFacts read_load_facts(nb::handle model, nb::handle target_config, bool full_refresh) {
  core::LoadFacts facts;
  nb::object materialization = model.attr("get_materialization")();
  facts.incremental_materialization =
      PyUnicode_Check(materialization.ptr()) && text_form(materialization) == "incremental";
  nb::object config = attr_or_none(model, "config");
  facts.strategy = config_text(config, "incremental_strategy");
  if (is_set(config)) {
    nb::object unique_key = config.attr("get")("unique_key", nb::none());
    facts.unique_key = unique_key_columns(unique_key);
  }
  if (facts.incremental_materialization) {
    facts.on_schema_change = on_schema_change_setting(config, attr_text(model, "name"));
  }
  facts.full_refresh = full_refresh;
  facts.target = core::is_bucket_type(config_type(target_config)) ? core::TargetKind::bucket
                                                                  : core::TargetKind::warehouse;
  return facts;
}

core::OnSchemaChange on_schema_change_setting(nb::handle model_config,
                                              const std::string& model_name) {
  if (!is_set(model_config)) return core::OnSchemaChange::ignore;
  nb::object value = model_config.attr("get")("on_schema_change", nb::none());
  if (value.is_none()) return core::OnSchemaChange::ignore;
  std::string text = PyUnicode_Check(value.ptr()) ? text_form(value) : text_form(nb::repr(value));
  auto setting = core::on_schema_change_of(text);
  if (!setting || !PyUnicode_Check(value.ptr())) {
    throw core::InvalidValue(core::on_schema_change_refusal(model_name, text));
  }
  return *setting;
}

std::vector<std::string> increment_merge_keys(nb::handle strategy, nb::handle unique_key) {
  core::LoadFacts facts;
  facts.incremental_materialization = facts.previous_result = facts.new_rows_known = true;
  if (PyUnicode_Check(strategy.ptr())) facts.strategy = text_form(strategy);
  facts.unique_key = unique_key_columns(unique_key);
  return core::plan_load(facts).keys;
}

void load_planned_result(nb::handle result_delivery, const core::LoadPlan& plan,
                         nb::handle result_path, nb::handle target_config, nb::handle target_table,
                         nb::handle client, nb::handle model, nb::handle model_config) {
  std::string model_name = attr_text(model, "name");
  core::SlingMode mode = core::sling_mode(plan);
  nb::object primary_key = nb::none();
  if (mode.keyed) {
    nb::list keys;
    for (const auto& key : plan.keys) keys.append(py_text(key));
    primary_key = keys;
  }
  nb::object load = result_delivery.attr("load_to_target");
  load("parquet_path"_a = result_path, "target_config"_a = target_config,
       "target_table"_a = target_table, "client"_a = client, "model_name"_a = py_text(model_name),
       "model_config"_a = model_config,
       "sling_mode"_a = nb::str(mode.mode.data(), mode.mode.size()), "primary_key"_a = primary_key,
       "update_key"_a = nb::none(), "relation_name"_a = py_text(relation_name(model)));
}

namespace {

void run_cache_sql(nb::handle cache, const std::string& sql) { cache.attr("execute")(sql); }

bool has_cache_result(nb::handle cache, const std::string& model_name) {
  return is_set(cache.attr("has_model_result")(py_text(model_name)));
}

std::string cache_table_of(nb::handle cache, const std::string& model_name) {
  return text_form(cache.attr("model_table_name")(py_text(model_name)));
}

// Whether the cache holds the model's result as `origin` last committed it:
// a pending result left behind by a run that ended during its load means the
// cache cannot tell.
bool result_in_cache(nb::handle cache, const std::string& model_name, const std::string& origin) {
  if (cache.is_none()) return false;
  nb::object file_lock = cache.attr("_file_lock");
  LockGuard held(file_lock);
  bool found = false;
  if (!has_cache_result(cache, core::pending_model_name(model_name)) &&
      has_cache_result(cache, model_name)) {
    run_cache_sql(cache, core::result_origins_table_sql());
    nb::object row = cache.attr("execute_fetchone")(core::result_origin_query(model_name));
    if (!row.is_none()) {
      nb::object target = row[0];
      found = text_form(nb::str(target)) == origin;
    }
  }
  held.release();
  return found;
}

const Logger kLog("quorix.execution.strategy_runs");

// Whether the model's table exists on its own target, asked of that output's
// adapter as dbt's is_incremental() asks the adapter in force: through the
// target's catalog, where its dialect has one; elsewhere a query of the
// table answers. A catalog that cannot be read fails the run: a wrong
// "absent" would rebuild the model from its sources alone. A DuckDB file
// that another process holds is waited for as a load into it waits.
bool table_on_target(nb::handle target_config, const std::string& target_name,
                     const std::string& table, const std::string& model_name) {
  size_t dot = table.rfind('.');
  std::string schema = dot == std::string::npos ? "" : table.substr(0, dot);
  std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
  std::string type = config_type(target_config);
  std::string catalog_query =
      core::catalog_kind_query(type, schema.substr(schema.rfind('.') + 1), name);
  auto ask = [&] {
    nb::object adapter = modules::docs.attr("output_adapter")(target_config);
    nb::object scope = adapter.attr("connection_named")(py_text("quorix_exists_" + model_name));
    return with_scope(scope, [&](nb::handle) {
      if (catalog_query.empty()) {
        try {
          fetch_table(adapter, core::table_probe_statement(render_table(adapter, table)));
          return true;
        } catch (nb::python_error& error) {
          if (!is_ordinary(error)) throw;
          return false;
        }
      }
      std::vector<core::CatalogEntry> rows;
      nb::object found = fetch_table(adapter, catalog_query).attr("rows");
      for (nb::handle row : found) {
        nb::object schema_cell = row[0], name_cell = row[1], type_cell = row[2];
        rows.push_back({text_form(nb::str(schema_cell)), text_form(nb::str(name_cell)),
                        text_form(nb::str(type_cell))});
      }
      return core::kind_in_catalog(rows, schema.substr(schema.rfind('.') + 1), name) == "TABLE";
    });
  };
  std::string cannot_tell = "QUORIX [" + model_name + "]: cannot tell whether " + table +
                            " exists on target '" + target_name + "': ";
  bool exists = false;
  try {
    wait_while_held(
        [&]() -> std::optional<HeldFile> {
          try {
            exists = ask();
            return std::nullopt;
          } catch (nb::python_error& error) {
            if (!is_ordinary(error)) throw;
            std::optional<core::HeldFile> held = core::held_duckdb_file(error_text(error));
            if (!held) throw;
            return HeldFile{"the DuckDB file " + held->path, held->cause};
          }
        },
        "target '" + target_name + "' (whether " + table + " exists)", kLog);
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
    raise_from(error, PyExc_RuntimeError, cannot_tell + error_text(error));
  } catch (FileStillHeld& held) {
    raise_runtime(cannot_tell + held.what());
  }
  return exists;
}

}  // namespace

PreviousResult decide_previous_result(nb::handle cache, const core::LoadFacts& facts,
                                      nb::handle target_config, const std::string& target_name,
                                      const std::string& target_table,
                                      const std::string& model_name) {
  PreviousResult previous;
  previous.origin = target_name + ":" + target_table;
  core::IncrementalFacts known;
  known.incremental_materialization = facts.incremental_materialization;
  known.full_refresh = facts.full_refresh;
  known.readable_target = facts.target == core::TargetKind::warehouse;
  if (known.incremental_materialization && !known.full_refresh) {
    // Without an adapter plugin for its type, the target is reached by the
    // Sling engine alone and cannot be asked: the cache's result of it is
    // all the run knows, as for a bucket object.
    if (known.readable_target) {
      nb::object type = py_text(config_type(target_config));
      nb::object usable = modules::docs.attr("_ensure_adapter_registered")(type, target_config);
      known.readable_target = is_set(usable);
    }
    known.result_in_cache = result_in_cache(cache, model_name, previous.origin);
    known.table_on_target = known.readable_target ? table_on_target(target_config, target_name,
                                                                    target_table, model_name)
                                                  : known.result_in_cache;
  }
  previous.decision = core::decide_incremental(known);
  return previous;
}

void compile_is_incremental(nb::handle run_config, nb::handle model, nb::handle manifest,
                            bool incremental) {
  nb::object compiler = modules::dbt_compilation.attr("Compiler")(run_config);
  nb::dict context;
  context["is_incremental"] = nb::cpp_function([incremental] { return incremental; });
  // Ephemeral models are put in front of the SQL again.
  nb::setattr(model, "extra_ctes_injected", nb::bool_(false));
  compiler.attr("compile_node")(model, manifest, context, "write"_a = false);
}

void forget_cached_result(nb::handle cache, const std::string& model_name) {
  nb::object file_lock = cache.attr("_file_lock");
  LockGuard held(file_lock);
  cache.attr("drop_table")(py_text(cache_table_of(cache, model_name)));
  cache.attr("drop_table")(py_text(cache_table_of(cache, core::pending_model_name(model_name))));
  run_cache_sql(cache, core::result_origins_table_sql());
  run_cache_sql(cache, core::forget_result_origin_sql(model_name));
  held.release();
}

nb::object refill_task(nb::handle model, nb::handle target, nb::handle in_force,
                       nb::handle get_output_config, nb::handle cache) {
  std::string model_name = attr_text(model, "name");
  nb::object tmp_dir = cache.attr("tmp_dir");
  nb::object build = modules::extraction_service.attr("build_refill_task");
  return build(model, target, in_force, get_output_config, tmp_dir,
               py_text(cache_table_of(cache, model_name)));
}

void record_refilled_result(nb::handle cache, const std::string& model_name,
                            const std::string& origin) {
  cache.attr("drop_table")(py_text(cache_table_of(cache, core::pending_model_name(model_name))));
  run_cache_sql(cache, core::result_origins_table_sql());
  run_cache_sql(cache, core::record_result_origin_sql(model_name, origin));
}

void settle_pending_result(CacheRun& run, const std::string& origin, bool changed) {
  if (run.pending_model.empty()) return;
  nb::handle cache = run.cache;
  std::string pending = cache_table_of(cache, core::pending_model_name(run.pending_model));
  nb::object file_lock = cache.attr("_file_lock");
  LockGuard held(file_lock);
  if (changed) {
    run_cache_sql(cache, core::result_origins_table_sql());
    try {
      for (const auto& sql : core::promote_pending_sql(cache_table_of(cache, run.pending_model),
                                                       pending, run.pending_model, origin)) {
        run_cache_sql(cache, sql);
      }
    } catch (nb::python_error& error) {
      if (is_ordinary(error)) {
        try {
          run_cache_sql(cache, "ROLLBACK");
        } catch (nb::python_error& rollback_error) {
          if (!is_ordinary(rollback_error)) throw;
        }
      }
      throw;
    }
  } else {
    cache.attr("drop_table")(py_text(pending));
  }
  held.release();
  run.pending_model.clear();
}

void discard_pending_result(CacheRun& run) {
  if (run.pending_model.empty() || run.cache.is_none()) return;
  try {
    nb::handle cache = run.cache;
    nb::object file_lock = cache.attr("_file_lock");
    LockGuard held(file_lock);
    cache.attr("drop_table")(
        py_text(cache_table_of(cache, core::pending_model_name(run.pending_model))));
    if (run.load_started) {
      run_cache_sql(cache, core::result_origins_table_sql());
      run_cache_sql(cache, core::forget_result_origin_sql(run.pending_model));
    }
    held.release();
  } catch (nb::python_error& error) {
    // The pending result left behind is read by the next run as a cache that
    // cannot tell what its target holds.
    if (!is_ordinary(error)) throw;
  }
  run.pending_model.clear();
}

nb::object run_project_dir(nb::handle run_config) {
  nb::object dir = attr_or_none(attr_or_none(run_config, "args"), "PROJECT_DIR");
  return is_set(dir) ? dir : nb::object(nb::str("."));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

nb::object failed_run_result(nb::handle self, nb::handle model, const StrategyLabel& who,
                             std::chrono::steady_clock::time_point start,
                             const std::string& error_text) {
  double elapsed = seconds_since(start);
  nb::object ctx = self.attr("ctx");
  nb::object resolution = attr_or_none(ctx, "resolution");
  nb::object resolved_target = attr_or_none(resolution, "target");
  std::string target = resolved_target.is_none() ? "unknown" : text_form(resolved_target);
  std::string adapter_type;
  try {
    nb::object catalog = attr_or_none(ctx, "credential_catalog");
    adapter_type = config_type(catalog.attr("get_output_config")(py_text(target)));
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
  }
  std::string message = std::string(who.label) + " '" + attr_text(model, "name") +
                        "' (target: " + target + ", adapter: " + adapter_type + "): " + error_text +
                        "\n    Check logs/quorix.log for full details.";
  if (is_set(attr_or_none(self, "_quiet_failure"))) {
    who.log.debug(message);
  } else {
    who.log.error(message);
  }
  nb::object run_status = who.module.attr("RunStatus");
  nb::object error = run_status.attr("Error");
  return self.attr("_make_result")(model, error, py_text(message), elapsed);
}

}  // namespace quorix::py
