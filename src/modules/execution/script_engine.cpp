// quorix.execution.script_engine: runs one Python model. Holding the cache
// type's process-wide lock, it copies the model's inputs into the cache file,
// runs the model's code against the cache's DuckDB connection and exports
// the stored result; outside the lock it loads the export into the model's
// target. Every failure after the run's modules are loaded becomes an error
// run result.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "quorix/py/cache_lock.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;
namespace mods = quorix::py::modules;
using qpy::attr_or_none;
using qpy::attr_text;
using qpy::is_set;
using qpy::py_text;
using qpy::text_form;

namespace {

const qpy::Logger kLog("quorix.execution.script_engine");

// The modules one run works with, loaded at the head of every call.
constexpr std::initializer_list<const qpy::ModuleEntry*> kRunModules = {
    &mods::transfer_driver, &mods::local_vault,  &mods::origin_links,    &mods::script_stage,
    &mods::calc_stage,      &mods::ingest_stage, &mods::result_delivery, &mods::extraction_service};

nb::object run_model(nb::handle self, nb::handle model, nb::handle manifest, nb::handle ctx,
                     nb::handle resolution, std::chrono::steady_clock::time_point start,
                     quorix::py::CacheRun& state) {
  nb::object config = attr_or_none(ctx, "config");
  nb::object get_output_config = attr_or_none(ctx, "credential_catalog").attr("get_output_config");
  std::string model_name = text_form(attr_or_none(model, "name"));

  nb::object client = mods::transfer_driver.attr("TransferDriver")();
  nb::object local_vault = mods::local_vault.attr("LocalVault");
  if (state.cache.is_none()) {
    state.cache = local_vault("project_dir"_a = qpy::run_project_dir(config));
  }
  nb::object cache = state.cache;
  // The target's kind is one fact of the load plan.
  nb::object target = resolution.attr("target");
  nb::object target_config = get_output_config(target);
  core::LoadFacts facts = qpy::read_load_facts(model, target_config, qpy::full_refresh_run(config));
  nb::object target_table = self.attr("_model_table_name")(model);
  nb::object active_target = attr_or_none(config, "target_name");
  qpy::PreviousResult previous = qpy::decide_previous_result(
      cache, facts, target_config, text_form(target), text_form(target_table), model_name);
  if (previous.decision.cache == core::CacheBefore::forget) {
    qpy::forget_cached_result(cache, model_name);
  }
  // The model tells its new rows by its previous result in the cache
  // (`dbt.this`), copied from its target first where the cache lacks it.
  facts.previous_result = facts.new_rows_known = previous.decision.incremental;
  core::LoadPlan plan = core::plan_load(facts);

  // The lock window: every use of the cache, the model's own code included.
  bool refill = previous.decision.cache == core::CacheBefore::refill_from_target;
  if (refill) {
    kLog.info("QUORIX [" + model_name + "]: its result is copied from target '" +
              text_form(target) + "' into the cache" +
              (previous.distrust.empty() ? "" : " (" + previous.distrust + ")"));
    nb::list tasks;
    tasks.append(qpy::refill_task(model, target, active_target, get_output_config, cache));
    nb::object copied = mods::extraction_service.attr("run_parallel_extractions")(
        tasks, client, py_text(model_name));
    mods::ingest_stage.attr("ingest_parquets_locked")(copied, cache, py_text(model_name));
  } else {
    local_vault.attr("_file_lock").attr("acquire")();
  }
  qpy::CacheLock lock(mods::ingest_stage.get(), cache);
  cache.attr("ensure_created")();
  if (refill) qpy::record_refilled_result(cache, previous);
  nb::object origin_links =
      mods::origin_links.attr("load_origin_links")(qpy::run_project_dir(config));
  auto [source_map, ref_map] = nb::cast<std::pair<nb::object, nb::object>>(
      mods::script_stage.attr("extract_python_upstream")(
          model, manifest, cache, client, origin_links, active_target, get_output_config));
  // The model's result in the cache changes once the load has committed.
  state.pending_model = model_name;
  auto [stored, rows] =
      nb::cast<std::pair<nb::object, nb::object>>(mods::script_stage.attr("execute_python_model")(
          model, cache, source_map, ref_map, plan.incremental, "pending"_a = true,
          "target_type"_a = py_text(qpy::config_type(target_config))));
  nb::object result_path = mods::calc_stage.attr("export_result_to_parquet")(
      py_text(model_name), cache, "increment"_a = plan.export_new_rows, "pending"_a = true);
  state.pending_result = text_form(result_path);
  lock.release();

  // Load, outside the lock; the cache follows once it has committed.
  nb::object node_config = attr_or_none(model, "config");
  state.pending_result.clear();  // result delivery deletes the file in every case
  state.load_started = true;
  auto loaded =
      qpy::load_planned_result(mods::result_delivery.get(), plan, result_path, target_config,
                               target_table, client, model, node_config, previous);
  qpy::settle_pending_result(state, previous, true, kLog, loaded);

  double elapsed = qpy::seconds_since(start);
  std::string message = "PYTHON " + text_form(rows) + " rows";
  self.attr("_track_extraction")(model, "script_engine", nb::list(),
                                 py_text(qpy::config_type(target_config)), plan.incremental, rows,
                                 elapsed, true);
  nb::object run_status = mods::script_engine.attr("RunStatus");
  nb::object success = run_status.attr("Success");
  return self.attr("_make_result")(model, success, py_text(message), elapsed, rows);
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  return qpy::execute_cache_run(self, model, manifest, {"Python model", mods::script_engine, kLog},
                                kRunModules, run_model);
}

}  // namespace

NB_MODULE(script_engine, m) {
  m.attr("RunStatus") = mods::dbt_run_results.attr("RunStatus");
  m.attr("RunResult") = mods::dbt_run_schema.attr("RunResult");
  nb::object base = mods::execution_base.attr("ExecutionStrategy");
  qpy::define_class(
      m, "ScriptEngineStrategy", base,
      {{"execute", quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())}},
      "Runs a Python model against the local cache and loads its result into the target.");
}
