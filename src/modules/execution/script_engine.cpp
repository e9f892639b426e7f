// quorix.execution.script_engine: runs one Python model. Holding the cache
// type's process-wide lock, it copies the model's inputs into the cache file,
// runs the model's code against the cache's DuckDB connection and exports
// the stored result; outside the lock it loads the export into the model's
// target. Every failure after the run's modules are loaded becomes an error
// run result.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <chrono>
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
namespace qpy = quorix::py;
using qpy::attr_or_none;
using qpy::attr_text;
using qpy::is_set;
using qpy::py_text;
using qpy::text_form;

namespace {

const qpy::Logger kLog("quorix.execution.script_engine");
constexpr const char* kModulePath = "quorix.execution.script_engine";

// The modules one run works with, loaded at the head of every call.
struct RunModules {
  nb::object transfer_driver;  // the TransferDriver class
  nb::object local_vault;      // the LocalVault class
  nb::object load_origin_links;
  nb::object script_stage;
  nb::object calc_stage;
  nb::object ingest_stage;
  nb::object result_delivery;
  nb::object append_stage;
};

RunModules load_run_modules() {
  auto load = [](const char* path) { return qpy::import_module(path); };
  RunModules mods;
  mods.transfer_driver = load("quorix.extraction.transfer_driver").attr("TransferDriver");
  mods.local_vault = load("quorix.federation.local_vault").attr("LocalVault");
  mods.load_origin_links = load("quorix.config.origin_links").attr("load_origin_links");
  mods.script_stage = load("quorix.pipeline.script_stage");
  mods.calc_stage = load("quorix.pipeline.calc_stage");
  mods.ingest_stage = load("quorix.pipeline.ingest_stage");
  mods.result_delivery = load("quorix.pipeline.result_delivery");
  mods.append_stage = load("quorix.pipeline.append_stage");
  return mods;
}

bool flag_of(nb::handle run_config, const char* name) {
  return is_set(attr_or_none(attr_or_none(run_config, "args"), name));
}

// A run is incremental only for an incremental materialisation whose
// previous result the cache holds, and never on a full refresh: any other
// run replaces the target with the model's whole result.
bool incremental_run(nb::handle model, nb::handle cache, nb::handle run_config,
                     const std::string& model_name) {
  bool has_previous = is_set(cache.attr("has_model_result")(py_text(model_name)));
  if (flag_of(run_config, "FULL_REFRESH")) return false;
  return has_previous && text_form(model.attr("get_materialization")()) == "incremental";
}

nb::object run_model(const RunModules& mods, nb::handle self, nb::handle model, nb::handle manifest,
                     nb::handle ctx, nb::handle resolution,
                     std::chrono::steady_clock::time_point start, quorix::py::CacheRun& state) {
  nb::object config = attr_or_none(ctx, "config");
  nb::object get_output_config = attr_or_none(ctx, "credential_catalog").attr("get_output_config");
  std::string model_name = text_form(attr_or_none(model, "name"));

  nb::object client = mods.transfer_driver();
  if (state.cache.is_none()) {
    state.cache = mods.local_vault("project_dir"_a = qpy::run_project_dir(config));
  }
  nb::object cache = state.cache;

  // The lock window: every use of the cache, the model's own code included.
  mods.local_vault.attr("_file_lock").attr("acquire")();
  qpy::CacheLock lock(mods.ingest_stage, cache);
  cache.attr("ensure_created")();
  nb::object origin_links = mods.load_origin_links(qpy::run_project_dir(config));
  bool is_incremental = incremental_run(model, cache, config, model_name);
  auto [source_map, ref_map] = nb::cast<std::pair<nb::object, nb::object>>(mods.script_stage.attr(
      "extract_python_upstream")(model, manifest, cache, client, origin_links,
                                 attr_or_none(config, "target_name"), get_output_config));
  auto [stored, rows] = nb::cast<std::pair<nb::object, nb::object>>(mods.script_stage.attr(
      "execute_python_model")(model, cache, source_map, ref_map, is_incremental));
  // An incremental run loads only its new rows, which the stage keeps apart.
  nb::object result_path = mods.calc_stage.attr("export_result_to_parquet")(
      py_text(model_name), cache, "increment"_a = is_incremental);
  state.pending_result = text_form(result_path);
  lock.release();

  // Load, outside the lock.
  nb::object target = resolution.attr("target");
  nb::object target_config = get_output_config(target);
  nb::object target_table = self.attr("_model_table_name")(model);
  nb::object node_config = attr_or_none(model, "config");
  auto load = qpy::LoadMode::read(mods.append_stage.attr("determine_sling_mode")(
      node_config, is_incremental, "new_rows"_a = true));
  state.pending_result.clear();  // result delivery deletes the file in every case
  mods.result_delivery.attr("load_to_target")(
      "parquet_path"_a = result_path, "target_config"_a = target_config,
      "target_table"_a = target_table, "client"_a = client, "model_name"_a = py_text(model_name),
      "model_config"_a = node_config, "sling_mode"_a = load.mode,
      "primary_key"_a = load.primary_key);

  double elapsed = qpy::seconds_since(start);
  std::string message = "PYTHON " + text_form(rows) + " rows";
  self.attr("_track_extraction")(model, "script_engine", nb::list(),
                                 py_text(qpy::config_type(target_config)), is_incremental, rows,
                                 elapsed, true);
  nb::object run_status = qpy::import_module(kModulePath).attr("RunStatus");
  nb::object success = run_status.attr("Success");
  return self.attr("_make_result")(model, success, py_text(message), elapsed, rows);
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  RunModules mods = load_run_modules();
  nb::object ctx = self.attr("ctx");
  nb::object resolution = ctx.attr("resolution");
  quorix::py::CacheRun state;
  state.cache = ctx.attr("cache");
  auto start = std::chrono::steady_clock::now();
  return quorix::py::guarded_cache_run(
      self, model, {"Python model", kModulePath, kLog}, state, start,
      [&] { return run_model(mods, self, model, manifest, ctx, resolution, start, state); });
}

}  // namespace

NB_MODULE(script_engine, m) {
  m.attr("RunStatus") = qpy::import_module("dbt.artifacts.schemas.results").attr("RunStatus");
  m.attr("RunResult") = qpy::import_module("dbt.artifacts.schemas.run").attr("RunResult");
  nb::object base = qpy::import_module("quorix.execution.base").attr("ExecutionStrategy");
  qpy::define_class(
      m, "ScriptEngineStrategy", base,
      {{"execute", quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())}},
      "Runs a Python model against the local cache and loads its result into the target.");
}
