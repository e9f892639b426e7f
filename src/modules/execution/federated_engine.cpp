// quorix.execution.federated_engine: runs one SQL model through the local
// cache. Every source of the model, and every upstream model that lives on
// another target, is extracted to a Parquet file (in parallel, outside any
// lock); the files are ingested into the cache under the cache type's
// process-wide lock, the model is computed and exported there, the lock is
// released and the exported file is loaded into the model's target.
//
// Everything but the execution base and the framework's result types is
// imported at the head of each run, so that a project can be parsed without
// the engine's heavier dependencies.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using quorix::py::attr_or_none;
using quorix::py::attr_text;
using quorix::py::config_type;
using quorix::py::is_set;
using quorix::py::py_text;
using quorix::py::remove_quietly;
using quorix::py::seconds_since;
using quorix::py::text_form;

namespace {

const quorix::py::Logger kLog("quorix.execution.federated_engine");
constexpr const char* kModulePath = "quorix.execution.federated_engine";

// The modules one run works with, loaded at the head of every call.
struct RunModules {
  nb::object transfer_driver;  // the TransferDriver class
  nb::object load_origin_links;
  nb::object optimize_extractions;
  nb::object extraction_service;
  nb::object query_reshaper;
  nb::object ingest_stage;
  nb::object calc_stage;
  nb::object result_delivery;
  nb::object append_stage;
};

RunModules load_run_modules() {
  auto load = [](const char* path) { return nb::module_::import_(path); };
  RunModules mods;
  mods.transfer_driver = load("quorix.extraction.transfer_driver").attr("TransferDriver");
  mods.load_origin_links = load("quorix.config.origin_links").attr("load_origin_links");
  mods.optimize_extractions = load("quorix.federation.optimizer").attr("optimize_extractions");
  mods.extraction_service = load("quorix.pipeline.extraction_service");
  mods.query_reshaper = load("quorix.pipeline.query_reshaper");
  mods.ingest_stage = load("quorix.pipeline.ingest_stage");
  mods.calc_stage = load("quorix.pipeline.calc_stage");
  mods.result_delivery = load("quorix.pipeline.result_delivery");
  mods.append_stage = load("quorix.pipeline.append_stage");
  return mods;
}

// Whether the cache holds the model's previous result. The check runs under
// the cache lock: the connection it may open is shared with other threads,
// and a Python model's run closes it while the Sling engine writes the file.
bool has_previous_result(nb::handle cache, const std::string& model_name) {
  nb::object lock = cache.attr("_file_lock");
  lock.attr("acquire")();
  bool found = false;
  try {
    found = is_set(cache.attr("has_model_result")(py_text(model_name)));
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return found;
}

// (watermark value, watermark column), both None when none was found.
//
// The watermark is read on the model's own target: through the runner's
// adapter when that target is the target in force, else through an adapter
// built for the model's output, since the runner's adapter may reach another
// warehouse holding a table of the same name. Without such an adapter there
// is no watermark and the model is built in full. The query runs in a named
// connection of its own, released before the run goes on, so that no
// warehouse file stays held while the Sling engine loads into it.
std::pair<nb::object, nb::object> read_watermark(const RunModules& mods, nb::handle self,
                                                 nb::handle ctx, nb::handle model,
                                                 const std::string& model_name,
                                                 const std::string& target,
                                                 const std::string& compiled_sql) {
  std::pair<nb::object, nb::object> none{nb::none(), nb::none()};
  nb::object target_table = self.attr("_model_table_name")(model);
  std::string in_force = attr_text(attr_or_none(ctx, "config"), "target_name");
  nb::object adapter;
  if (target == in_force) {
    adapter = ctx.attr("adapter");
  } else {
    try {
      auto docs = quorix::py::try_import("quorix.tasks.docs");
      if (docs && nb::hasattr(*docs, "output_adapter")) {
        nb::object output =
            ctx.attr("credential_catalog").attr("get_output_config")(py_text(target));
        adapter = docs->attr("output_adapter")(output);
      }
    } catch (nb::python_error& error) {
      if (!quorix::py::is_ordinary(error)) throw;
      kLog.debug("QUORIX [" + model_name + "]: no adapter for target '" + target +
                 "', watermark not read: " + quorix::py::error_text(error));
    }
  }
  if (!adapter.is_valid() || adapter.is_none()) return none;
  nb::object resolve = mods.append_stage.attr("resolve_watermark_from_target");
  try {
    nb::object found = quorix::py::with_scope(
        adapter.attr("connection_named")(py_text("quorix_watermark_" + model_name)),
        [&](nb::handle) { return resolve(py_text(compiled_sql), target_table, adapter); });
    if (!found.is_valid()) return none;
    return {found[0], found[1]};
  } catch (nb::python_error& error) {
    // Like the query itself, the connection around it only costs the watermark.
    if (!quorix::py::is_ordinary(error)) throw;
    kLog.debug("QUORIX [" + model_name + "]: watermark not read: " + quorix::py::error_text(error));
    return none;
  }
}

nb::object run_model(const RunModules& mods, nb::handle self, nb::handle model, nb::handle manifest,
                     nb::handle ctx, nb::handle resolution,
                     std::chrono::steady_clock::time_point start, quorix::py::CacheRun& state) {
  nb::object config = attr_or_none(ctx, "config");
  nb::object catalog = attr_or_none(ctx, "credential_catalog");
  nb::object get_output_config = catalog.attr("get_output_config");

  // One transfer driver for the run.
  nb::object client = mods.transfer_driver();

  // The cache: the invocation's, else one of this run's own.
  nb::object dir = quorix::py::run_project_dir(config);
  if (state.cache.is_none()) {
    nb::object vault = nb::module_::import_("quorix.federation.local_vault").attr("LocalVault");
    state.cache = vault("project_dir"_a = dir);
  }
  nb::object cache = state.cache;

  // Compiled SQL.
  std::string model_name = attr_text(model, "name");
  std::string compiled_sql = attr_text(model, "compiled_code");
  if (compiled_sql.empty()) {
    quorix::py::raise_runtime("Model " + model_name + " has no compiled SQL");
  }

  // Origin links and the resolution's remote sources.
  nb::object origin_links = mods.load_origin_links(dir);
  std::string target = text_form(resolution.attr("target"));
  nb::dict resolved_conn_map;
  nb::object remote_sources = attr_or_none(resolution, "remote_sources");
  if (is_set(remote_sources)) {
    for (nb::handle remote : remote_sources) {
      resolved_conn_map[remote.attr("source_unique_id")] = remote.attr("connection");
    }
  }

  // Watermark, for an incremental materialisation only. A full refresh, and
  // an "append" model whose previous result is no longer in the cache, are
  // built in full: appending new rows to a missing history and then
  // replacing the target with it would lose the target's rows.
  bool is_incremental = false;
  nb::object watermark_value = nb::none(), watermark_column = nb::none();
  nb::object node_config = attr_or_none(model, "config");
  nb::object materialization = model.attr("get_materialization")();
  if (materialization.equal(nb::str("incremental"))) {
    nb::object strategy = node_config.attr("get")("incremental_strategy", "");
    bool full_build = strategy.equal(nb::str("append")) && !has_previous_result(cache, model_name);
    if (is_set(attr_or_none(attr_or_none(config, "args"), "FULL_REFRESH"))) {
      kLog.info("QUORIX [" + model_name + "]: full refresh, building in full");
    } else if (full_build) {
      kLog.info("QUORIX [" + model_name + "]: previous result not in the cache, building in full");
    } else {
      std::tie(watermark_value, watermark_column) =
          read_watermark(mods, self, ctx, model, model_name, target, compiled_sql);
      is_incremental = !watermark_value.is_none();
    }
  }

  // Source records, in the order of the model's dependencies.
  nb::list source_meta, source_rewrite_nodes;
  nb::object depends_on = attr_or_none(model, "depends_on");
  nb::object dependencies = is_set(depends_on) ? attr_or_none(depends_on, "nodes") : nb::none();
  nb::object sources = manifest.attr("sources");
  if (is_set(dependencies)) {
    for (nb::handle uid_handle : dependencies) {
      std::string uid = text_form(uid_handle);
      if (uid.rfind("source.", 0) != 0) continue;
      nb::object source = sources.attr("get")(uid_handle);
      if (!is_set(source)) continue;
      std::string source_name = attr_text(source, "source_name");
      std::string table_name = attr_text(source, "name");
      std::string schema = attr_text(source, "schema");
      std::string identifier = attr_text(source, "identifier");
      if (identifier.empty()) identifier = table_name;
      std::string database = attr_text(source, "database");

      nb::object connection = resolved_conn_map.attr("get")(uid_handle);
      if (!is_set(connection)) {
        connection = origin_links.attr("get")(py_text(source_name), nb::none());
        if (!is_set(connection)) connection = py_text(target);
      }
      nb::object output_config = get_output_config(connection);
      nb::object cache_table =
          cache.attr("source_table_name")(py_text(source_name), py_text(table_name));

      source_meta.append(nb::make_tuple(uid_handle, py_text(source_name), py_text(table_name),
                                        py_text(schema), py_text(identifier), connection,
                                        output_config, cache_table));
      source_rewrite_nodes.append(
          nb::make_tuple(py_text(database), py_text(schema), py_text(identifier), cache_table));
    }
  }

  // Source relations now name their cache tables.
  nb::object qr = mods.query_reshaper;
  nb::object sql = py_text(compiled_sql);
  sql = qr.attr("apply_replacements")(
      sql, qr.attr("build_source_replacements")(sql, source_rewrite_nodes));

  // Extraction plans.
  nb::dict source_table_map;
  for (nb::handle record : source_meta) source_table_map[record[7]] = record[7];
  nb::object plans = mods.optimize_extractions(sql, source_table_map);

  // Extraction tasks: sources, then upstream models on other targets.
  nb::object service = mods.extraction_service;
  nb::object tmp_dir = cache.attr("tmp_dir");
  nb::object source_tasks = service.attr("build_source_extraction_tasks")(
      source_meta, plans, tmp_dir, is_incremental, watermark_value, watermark_column,
      py_text(model_name));
  nb::object refs = service.attr("build_ref_extraction_tasks")(
      attr_or_none(resolution, "remote_refs"), manifest, attr_or_none(config, "target_name"),
      get_output_config, tmp_dir);
  nb::object ref_tasks = refs[0], ref_nodes = refs[1];
  nb::list all_tasks;
  for (nb::handle task : source_tasks) all_tasks.append(task);
  for (nb::handle task : ref_tasks) all_tasks.append(task);

  // Parallel extraction, outside the lock.
  nb::object cores = nb::module_::import_("quorix.config.quorix_config").attr("get_cores")(dir);
  nb::object temp_files = service.attr("run_parallel_extractions")(
      all_tasks, client, py_text(model_name), "max_workers"_a = cores);

  // Ingest: returns with the cache lock held.
  mods.ingest_stage.attr("ingest_parquets_locked")(temp_files, cache, py_text(model_name));
  state.lock_held = true;

  // Upstream models and the model's own relation name cache tables.
  sql = qr.attr("apply_replacements")(sql, qr.attr("build_ref_replacements")(sql, ref_nodes));
  nb::object model_table = cache.attr("model_table_name")(py_text(model_name));
  nb::object database = attr_or_none(model, "database");
  nb::object schema = attr_or_none(model, "schema");
  sql = qr.attr("rewrite_this")(sql, py_text(model_name), database, schema, model_table);

  // Compute and export under the lock.
  nb::object strategy = is_incremental ? node_config.attr("get")("incremental_strategy", "")
                                       : nb::object(nb::str(""));
  nb::object unique_key =
      is_set(node_config) ? node_config.attr("get")("unique_key", nb::none()) : nb::none();
  nb::object rows = mods.calc_stage.attr("execute_model_sql")(sql, py_text(model_name), cache,
                                                              is_incremental, strategy, unique_key);
  // An incremental run exports and loads its new rows alone.
  nb::object result_path = mods.calc_stage.attr("export_result_to_parquet")(
      py_text(model_name), cache, "increment"_a = is_incremental);
  state.pending_result = text_form(result_path);

  // Release; everything below runs outside the lock.
  mods.ingest_stage.attr("release_lock")();
  state.lock_held = false;

  // Load into the target.
  nb::object target_config = get_output_config(py_text(target));
  nb::object target_table = self.attr("_model_table_name")(model);
  nb::object mode = mods.append_stage.attr("determine_sling_mode")(node_config, is_incremental,
                                                                   "new_rows"_a = true);
  if (!mode[0].equal(nb::str("full-refresh")) && !is_set(rows)) {
    // An incremental load of no new rows changes nothing in the target (and
    // the Sling engine cannot read a Parquet file without rows).
    kLog.info("QUORIX [" + model_name + "]: no new rows, target unchanged");
    remove_quietly(state.pending_result);
    state.pending_result.clear();
  } else {
    state.pending_result.clear();  // result delivery deletes the file in every case
    mods.result_delivery.attr("load_to_target")(
        "parquet_path"_a = result_path, "target_config"_a = target_config,
        "target_table"_a = target_table, "client"_a = client, "model_name"_a = py_text(model_name),
        "model_config"_a = node_config, "sling_mode"_a = mode[0], "primary_key"_a = mode[1],
        "update_key"_a = mode[2]);
  }

  // Usage record and the run result.
  double elapsed = seconds_since(start);
  std::string message = "SELECT " + text_form(rows);
  if (is_incremental) message += " (incremental)";
  std::vector<std::string> seen_types;
  nb::list source_types;
  for (nb::handle record : source_meta) {
    nb::object output_config = record[6];
    if (!is_set(output_config)) continue;
    std::string type = config_type(output_config);
    if (std::find(seen_types.begin(), seen_types.end(), type) != seen_types.end()) continue;
    seen_types.push_back(type);
    source_types.append(py_text(type));
  }
  self.attr("_track_extraction")(model, "extraction", source_types,
                                 py_text(config_type(target_config)), is_incremental, rows, elapsed,
                                 true);
  nb::object run_status = nb::module_::import_(kModulePath).attr("RunStatus");
  return self.attr("_make_result")(model, run_status.attr("Success"), py_text(message), elapsed,
                                   rows);
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  RunModules mods = load_run_modules();
  nb::object ctx = self.attr("ctx");
  nb::object resolution = ctx.attr("resolution");
  quorix::py::CacheRun state;
  state.cache = ctx.attr("cache");
  auto start = std::chrono::steady_clock::now();
  return quorix::py::guarded_cache_run(
      self, model, {"Model", kModulePath, kLog}, mods.ingest_stage, state, start,
      [&] { return run_model(mods, self, model, manifest, ctx, resolution, start, state); });
}

}  // namespace

NB_MODULE(federated_engine, m) {
  m.attr("RunStatus") = nb::module_::import_("dbt.artifacts.schemas.results").attr("RunStatus");
  m.attr("RunResult") = nb::module_::import_("dbt.artifacts.schemas.run").attr("RunResult");
  nb::object base = nb::module_::import_("quorix.execution.base").attr("ExecutionStrategy");
  quorix::py::define_class(
      m, "FederatedEngineStrategy", base,
      {{"execute", nb::cpp_function(&execute, nb::is_method(), nb::name("execute"),
                                    "model"_a.none(), "manifest"_a.none())}},
      "Runs a model through the local cache: parallel extraction, computation in the cache, "
      "load into the target.");
}
