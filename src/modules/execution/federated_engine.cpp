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
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/files.hpp"
#include "quorix/core/relation_text.hpp"
#include "quorix/core/watermark_literals.hpp"
#include "quorix/py/cache_lock.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using quorix::py::attr_or_none;
using quorix::py::attr_text;
using quorix::py::config_type;
using quorix::py::is_set;
using quorix::py::py_text;
using quorix::py::seconds_since;
using quorix::py::text_form;

namespace mods = quorix::py::modules;

namespace {

const quorix::py::Logger kLog("quorix.execution.federated_engine");

// The modules one run works with, loaded at the head of every call: one
// that cannot be loaded makes `execute` raise, not fail the run.
constexpr std::initializer_list<const quorix::py::ModuleEntry*> kRunModules = {
    &mods::transfer_driver,    &mods::origin_links,    &mods::optimizer,
    &mods::extraction_service, &mods::query_reshaper,  &mods::ingest_stage,
    &mods::calc_stage,         &mods::result_delivery, &mods::append_stage};

// ---------------------------------------------------------------------------
// One run, phase by phase: the run's context, its plan, the sources, the
// extraction, the computation under the cache lock, the delivery and the
// report. Each phase reads its framework records once, into the structs
// below.

// What every phase of one run works with.
struct Run {
  Run(nb::handle self, nb::handle model, nb::handle manifest, nb::handle ctx, nb::handle resolution)
      : self(self), model(model), manifest(manifest), ctx(ctx), resolution(resolution) {}

  nb::handle self, model, manifest, ctx, resolution;
  nb::object config, get_output_config;
  nb::object client;  // one transfer driver for the run
  nb::object dir;     // the project directory
  nb::object cache;
  std::string model_name, compiled_sql, target;
  nb::object node_config, target_config;
};

Run open_run(nb::handle self, nb::handle model, nb::handle manifest, nb::handle ctx,
             nb::handle resolution, quorix::py::CacheRun& state) {
  Run run{self, model, manifest, ctx, resolution};
  run.config = attr_or_none(ctx, "config");
  run.get_output_config = attr_or_none(ctx, "credential_catalog").attr("get_output_config");
  run.client = mods::transfer_driver.attr("TransferDriver")();

  // The cache: the invocation's, else one of this run's own.
  run.dir = quorix::py::run_project_dir(run.config);
  if (state.cache.is_none()) {
    nb::object vault = mods::local_vault.attr("LocalVault");
    state.cache = vault("project_dir"_a = run.dir);
  }
  run.cache = state.cache;

  run.node_config = attr_or_none(model, "config");
  run.model_name = attr_text(model, "name");
  run.compiled_sql = attr_text(model, "compiled_code");
  if (run.compiled_sql.empty()) {
    quorix::py::raise_runtime("Model " + run.model_name + " has no compiled SQL");
  }
  // The target's kind is one fact of the load plan.
  nb::object target = resolution.attr("target");
  run.target = text_form(target);
  run.target_config = run.get_output_config(py_text(run.target));
  return run;
}

// The run's load plan and what it does first with the model's result in
// the cache.
struct Planned {
  quorix::core::LoadPlan plan;
  quorix::py::PreviousResult previous;
};

// The SQL with the model's own relation naming its result in the cache
// (quoted where its name needs it).
nb::object with_own_result(const Run& run, nb::handle sql) {
  nb::object cache_table = run.cache.attr("model_table_name")(py_text(run.model_name));
  nb::object model_table = py_text(quorix::core::cache_table_reference(text_form(cache_table)));
  nb::object database = attr_or_none(run.model, "database");
  nb::object schema = attr_or_none(run.model, "schema");
  return mods::query_reshaper.attr("rewrite_this")(
      sql, py_text(quorix::py::relation_name(run.model)), database, schema, model_table);
}

// Whether the run is incremental (quorix::py::decide_previous_result). An
// incremental run's new rows are what the model's SQL, compiled with
// is_incremental() true, returns, as in dbt: with a filter on its previous
// result or without one (all the source's rows, merged by the unique key or
// appended again); a bucket object is written whole. A build in full
// computes the SQL compiled with it false, its {% else %} branch included.
Planned plan_run(Run& run) {
  namespace core = quorix::core;
  Planned planned;
  core::LoadFacts facts = quorix::py::read_load_facts(run.model, run.target_config,
                                                      quorix::py::full_refresh_run(run.config));
  nb::object target_table = run.self.attr("_model_table_name")(run.model);
  planned.previous = quorix::py::decide_previous_result(
      run.cache, facts, run.target_config, run.target, text_form(target_table), run.model_name);
  const core::IncrementalDecision& decision = planned.previous.decision;
  if (decision.cache == core::CacheBefore::forget) {
    kLog.info("QUORIX [" + run.model_name + "]: " +
              (facts.full_refresh ? "full refresh" : "no table on target '" + run.target + "'") +
              ", building in full");
    quorix::py::forget_cached_result(run.cache, run.model_name);
  } else if (decision.cache == core::CacheBefore::refill_from_target) {
    const std::string& distrust = planned.previous.distrust;
    kLog.info("QUORIX [" + run.model_name + "]: its result is copied from target '" + run.target +
              "' into the cache" + (distrust.empty() ? "" : " (" + distrust + ")"));
  }
  if (facts.incremental_materialization &&
      quorix::py::compile_as_decided(run.config, run.model, run.manifest, run.target,
                                     decision.incremental)) {
    run.compiled_sql = attr_text(run.model, "compiled_code");
  }
  if (decision.incremental) {
    facts.previous_result = true;
    facts.new_rows_known = true;
  }
  planned.plan = core::plan_load(facts);
  return planned;
}

// A source of the model, with the connection it is read from and its table
// in the cache.
struct Source {
  quorix::py::SourceNode node;
  // The table as the extraction query names it (DuckDB SQL, quoted as the
  // source's quoting and the source database's case rules require).
  std::string extraction_table;
  nb::object connection, output_config, cache_table;

  // The record of the extraction service's build_source_extraction_tasks.
  nb::tuple to_tuple() const {
    return nb::make_tuple(node.unique_id, py_text(node.source_name), py_text(node.table_name),
                          py_text(node.schema), py_text(node.identifier), connection, output_config,
                          cache_table, py_text(extraction_table));
  }
  // The source node of the query reshaper's build_source_replacements; the
  // cache table as the rewritten SQL names it.
  nb::tuple rewrite_node() const {
    return nb::make_tuple(py_text(node.database), py_text(node.schema), py_text(node.identifier),
                          py_text(quorix::core::cache_table_reference(text_form(cache_table))));
  }
};

// Where the sources are read from: the resolution's remote sources (by
// unique id), then the project's origin links (by source name), then the
// model's own target.
struct SourceConnections {
  nb::dict resolved;
  nb::object origin_links;
};

SourceConnections source_connections(const Run& run) {
  SourceConnections connections;
  connections.origin_links = mods::origin_links.attr("load_origin_links")(run.dir);
  nb::object remote_sources = attr_or_none(run.resolution, "remote_sources");
  if (is_set(remote_sources)) {
    for (nb::handle remote : remote_sources) {
      nb::object unique_id = remote.attr("source_unique_id");
      nb::object connection = remote.attr("connection");
      connections.resolved[unique_id] = connection;
    }
  }
  return connections;
}

// The model's sources, in the order of its dependencies.
std::vector<Source> read_sources(const Run& run, const SourceConnections& connections) {
  std::vector<Source> sources;
  nb::object project_quoting = attr_or_none(run.config, "quoting");
  for (quorix::py::SourceNode& node : quorix::py::model_sources(run.model, run.manifest)) {
    Source source;
    source.node = std::move(node);
    source.connection = connections.resolved.attr("get")(source.node.unique_id);
    if (!is_set(source.connection)) {
      source.connection =
          connections.origin_links.attr("get")(py_text(source.node.source_name), nb::none());
      if (!is_set(source.connection)) source.connection = py_text(run.target);
    }
    source.output_config = run.get_output_config(source.connection);
    nb::object source_type = py_text(config_type(source.output_config));
    source.extraction_table =
        quorix::py::extraction_table(source.node.record, source_type, project_quoting);
    source.cache_table = run.cache.attr("source_table_name")(py_text(source.node.source_name),
                                                             py_text(source.node.table_name));
    sources.push_back(std::move(source));
  }
  return sources;
}

// The model's SQL with its source relations naming their cache tables.
nb::object rewrite_sources(const Run& run, const std::vector<Source>& sources) {
  nb::list nodes;
  for (const Source& source : sources) nodes.append(source.rewrite_node());
  nb::object qr = mods::query_reshaper.get();
  nb::object sql = py_text(run.compiled_sql);
  return qr.attr("apply_replacements")(sql, qr.attr("build_source_replacements")(sql, nodes));
}

// What the extraction leaves for the computation.
struct Extracted {
  nb::object temp_files;  // cache table -> Parquet file
  nb::object ref_nodes;   // relation records of the upstream models
};

// An upstream model's relation record of the extraction service: the
// relation as the model's SQL names it and the cache table of its copy.
struct UpstreamRelation {
  nb::object database, schema, relation;
  std::string cache_table;

  static UpstreamRelation read(nb::handle record) {
    auto [database, schema, relation, cache_table] =
        nb::cast<std::tuple<nb::object, nb::object, nb::object, nb::object>>(record);
    return {database, schema, relation, text_form(cache_table)};
  }
  // The query reshaper's ref node: the cache table as the rewritten SQL
  // names it (a model named o'hara is the cache table "o'hara").
  nb::tuple rewrite_node() const {
    return nb::make_tuple(database, schema, relation,
                          py_text(quorix::core::cache_table_reference(cache_table)));
  }
};

nb::list ref_rewrite_nodes(nb::handle ref_nodes) {
  nb::list nodes;
  for (nb::handle record : nb::iter(ref_nodes)) {
    nodes.append(UpstreamRelation::read(record).rewrite_node());
  }
  return nodes;
}

// Refuses, before anything is read, a model whose compiled SQL names two of
// its relations (sources, upstream models and, for an incremental run
// (`own`), its own table) on different connections by one text
// (core::shared_relation_text): each reference is rewritten by its text, so
// one table would be read for both.
void refuse_relations_named_alike(const Run& run, const std::vector<Source>& sources, bool own) {
  namespace core = quorix::core;
  std::vector<core::CachedRelation> relations;
  std::vector<std::string> labels;
  for (const Source& source : sources) {
    std::string connection = text_form(source.connection);
    relations.push_back({core::relation_text_forms(source.node.database, source.node.schema,
                                                   source.node.identifier),
                         connection, text_form(source.cache_table)});
    labels.push_back("source " + source.node.source_name + "." + source.node.table_name +
                     " (connection " + connection + ")");
  }
  std::size_t first_model = relations.size();
  nb::object upstream = mods::extraction_service.attr("upstream_relations")(
      attr_or_none(run.resolution, "remote_refs"), run.manifest,
      attr_or_none(run.config, "target_name"));
  for (nb::handle found : upstream) {
    auto [node, target, record] = nb::cast<std::tuple<nb::object, nb::object, nb::object>>(found);
    UpstreamRelation relation = UpstreamRelation::read(record);
    std::string on = text_form(target);
    relations.push_back(
        {core::relation_text_forms(text_form(relation.database), text_form(relation.schema),
                                   text_form(relation.relation)),
         on, relation.cache_table});
    labels.push_back("upstream model '" + attr_text(node, "name") + "' (target " + on + ")");
  }
  if (own) {
    nb::object cache_table = run.cache.attr("model_table_name")(py_text(run.model_name));
    relations.push_back(
        {core::relation_text_forms(attr_text(run.model, "database"), attr_text(run.model, "schema"),
                                   quorix::py::relation_name(run.model)),
         run.target, text_form(cache_table)});
    labels.push_back("own table ({{ this }}, target " + run.target + ")");
  }
  auto shared = core::shared_relation_text(run.compiled_sql, relations);
  if (!shared) return;
  bool two_models = shared->first >= first_model;
  bool one_model = !two_models && shared->second >= first_model;
  std::string remedy =
      two_models  ? "give one of the models a schema or alias of its own"
      : one_model ? "give the source a `database` of its own in its sources file, or the model "
                    "a schema or alias of its own"
                  : "give one of the sources a `database` of its own in its sources file";
  if (!two_models) {
    remedy +=
        " (such as its connection's database, a DuckDB or SQLite file's name without its "
        "extension): the engine reads a source from its connection by its schema and table, "
        "so its database only names it in the model's SQL";
  }
  // Named in the order of their texts, whatever the order of the model's
  // dependencies.
  auto [one, other] = std::minmax(labels[shared->first], labels[shared->second]);
  quorix::py::raise_runtime(
      "its " + one + " and its " + other + " are both named " + shared->text +
      " in its compiled SQL, which would read one of them for both: " + remedy);
}

// The value of each subquery over the model's previous result that its
// incremental filter compares a source column with, computed in the cache
// (which holds what the target committed), with its DuckDB type: the
// watermarks a source may apply (extraction service). A subquery that
// cannot be computed alone, or gives NULL or an infinite time, has none:
// its comparison is left to the model's SQL in the cache.
nb::dict compute_watermarks(const Run& run, nb::handle sql, nb::handle source_tables,
                            nb::handle own_table) {
  nb::dict values;
  nb::object subqueries =
      mods::optimizer.attr("watermark_subqueries")(sql, source_tables, own_table);
  if (nb::len(subqueries) == 0) return values;
  nb::object file_lock = run.cache.attr("_file_lock");
  quorix::py::LockGuard held(file_lock);
  for (nb::handle subquery : subqueries) {
    std::string text = text_form(subquery);
    try {
      nb::object described =
          run.cache.attr("execute_fetchone")(py_text(quorix::core::watermark_type_query(text)));
      nb::object type_cell = described[1];
      std::string type = text_form(type_cell);
      quorix::core::WatermarkKind kind = quorix::core::cache_value_kind(type);
      if (kind == quorix::core::WatermarkKind::none) continue;
      nb::object row = run.cache.attr("execute_fetchone")(
          py_text(quorix::core::watermark_value_query(text, kind)));
      nb::object value = row[0];
      nb::object usable = row[1];
      if (value.is_none() || !is_set(usable)) continue;
      nb::dict computed;
      computed["value"] = value;
      computed["value_type"] = py_text(type);
      values[subquery] = computed;
    } catch (nb::python_error& error) {
      if (!quorix::py::is_ordinary(error)) throw;
      kLog.debug("QUORIX [" + run.model_name + "]: " + text +
                 " not computed alone: " + quorix::py::error_text(error));
    }
  }
  held.release();
  return values;
}

// Where each condition of an incremental run's filter goes: those that a
// source's task carries as a watermark are named by the extraction service
// as it puts them on the source or leaves them to the cache; every other one
// is computed in the cache alone, over every row extracted.
void log_conditions_kept(const Run& run, nb::handle sql, nb::handle plans) {
  nb::object own_sql = with_own_result(run, sql);
  nb::object own_table = run.cache.attr("model_table_name")(py_text(run.model_name));
  nb::object conditions = mods::optimizer.attr("filter_conditions")(own_sql, own_table);
  if (nb::len(conditions) == 0) return;
  std::vector<std::string> carried;
  nb::object planned = plans.attr("values")();
  for (nb::handle plan : planned) {
    nb::object watermarks = plan.attr("watermarks");
    for (nb::handle watermark : watermarks) carried.push_back(attr_text(watermark, "condition"));
  }
  for (nb::handle condition : conditions) {
    std::string text = text_form(condition);
    if (std::find(carried.begin(), carried.end(), text) != carried.end()) continue;
    kLog.info("QUORIX [" + run.model_name + "]: the condition " + text +
              " applies in the cache only");
  }
}

// Extraction plans, then one task per source and per upstream model on
// another target, run in parallel outside the lock. An incremental run whose
// previous result the cache holds plans the watermarks of its own filter.
Extracted extract(const Run& run, const std::vector<Source>& sources, nb::handle sql,
                  const Planned& planned) {
  nb::dict source_tables;
  nb::list records;
  for (const Source& source : sources) {
    source_tables[source.cache_table] = source.cache_table;
    records.append(source.to_tuple());
  }
  nb::object plans;
  if (planned.plan.incremental &&
      planned.previous.decision.cache == quorix::core::CacheBefore::keep) {
    nb::object own_sql = with_own_result(run, sql);
    nb::object own_table = run.cache.attr("model_table_name")(py_text(run.model_name));
    nb::dict values = compute_watermarks(run, own_sql, source_tables, own_table);
    plans = mods::optimizer.attr("optimize_extractions")(own_sql, source_tables, own_table, values);
  } else {
    plans = mods::optimizer.attr("optimize_extractions")(sql, source_tables);
  }
  if (planned.plan.incremental) log_conditions_kept(run, sql, plans);

  nb::object service = mods::extraction_service.get();
  nb::object tmp_dir = run.cache.attr("tmp_dir");
  nb::object source_tasks = service.attr("build_source_extraction_tasks")(
      records, plans, tmp_dir, planned.plan.incremental, nb::none(), nb::none(),
      py_text(run.model_name));
  auto [ref_tasks, ref_nodes] =
      nb::cast<std::pair<nb::object, nb::object>>(service.attr("build_ref_extraction_tasks")(
          attr_or_none(run.resolution, "remote_refs"), run.manifest,
          attr_or_none(run.config, "target_name"), run.get_output_config, tmp_dir));
  nb::list all_tasks;
  for (nb::handle task : source_tasks) all_tasks.append(task);
  for (nb::handle task : ref_tasks) all_tasks.append(task);
  if (planned.previous.decision.cache == quorix::core::CacheBefore::refill_from_target) {
    nb::object in_force = attr_or_none(run.config, "target_name");
    all_tasks.append(quorix::py::refill_task(run.model, py_text(run.target), in_force,
                                             run.get_output_config, run.cache));
  }

  nb::object cores = mods::quorix_config.attr("get_cores")(run.dir);
  nb::object temp_files = service.attr("run_parallel_extractions")(
      all_tasks, run.client, py_text(run.model_name), "max_workers"_a = cores);
  return {temp_files, ref_nodes};
}

// The computed result: its row count and the exported Parquet file.
struct Computed {
  nb::object rows, result_path;
};

// Ingest, then the computation and its export, under the cache lock.
Computed compute_under_lock(const Run& run, quorix::py::CacheRun& state,
                            nb::handle sql_with_sources, const Extracted& extracted,
                            const Planned& planned) {
  const quorix::core::LoadPlan& plan = planned.plan;
  mods::ingest_stage.attr("ingest_parquets_locked")(extracted.temp_files, run.cache,
                                                    py_text(run.model_name));
  quorix::py::CacheLock lock(mods::ingest_stage.get(), run.cache);
  if (planned.previous.decision.cache == quorix::core::CacheBefore::refill_from_target) {
    quorix::py::record_refilled_result(run.cache, planned.previous);
  }

  // Upstream models and the model's own relation name cache tables.
  nb::object qr = mods::query_reshaper.get();
  nb::object sql = qr.attr("apply_replacements")(
      sql_with_sources,
      qr.attr("build_ref_replacements")(sql_with_sources, ref_rewrite_nodes(extracted.ref_nodes)));
  sql = with_own_result(run, sql);

  nb::object strategy = plan.incremental ? run.node_config.attr("get")("incremental_strategy", "")
                                         : nb::object(nb::str(""));
  nb::object unique_key =
      is_set(run.node_config) ? run.node_config.attr("get")("unique_key", nb::none()) : nb::none();
  Computed computed;
  std::string_view setting = quorix::core::on_schema_change_name(plan.on_schema_change);
  // The model's result in the cache changes once the load has committed.
  state.pending_model = run.model_name;
  computed.rows = mods::calc_stage.attr("execute_model_sql")(
      sql, py_text(run.model_name), run.cache, plan.incremental, strategy, unique_key,
      nb::str(setting.data(), setting.size()), "pending"_a = true,
      "model_config"_a = run.node_config,
      "target_type"_a = py_text(config_type(run.target_config)));
  computed.result_path = mods::calc_stage.attr("export_result_to_parquet")(
      py_text(run.model_name), run.cache, "increment"_a = plan.export_new_rows, "pending"_a = true);
  state.pending_result = text_form(computed.result_path);
  lock.release();
  return computed;
}

// Loads the exported result into the model's target as the plan says; the
// model's result in the cache follows once the load has committed.
void deliver(const Run& run, quorix::py::CacheRun& state, const Computed& computed,
             const Planned& planned) {
  const quorix::core::LoadPlan& plan = planned.plan;
  nb::object target_table = run.self.attr("_model_table_name")(run.model);
  if (plan.export_new_rows && !is_set(computed.rows)) {
    // An incremental load of no new rows changes nothing in the target (and
    // the Sling engine cannot read a Parquet file without rows).
    nb::object target_type = py_text(config_type(run.target_config));
    mods::result_delivery.attr("_clean_before_nothing")(run.target_config, target_type,
                                                        target_table);
    kLog.info("QUORIX [" + run.model_name + "]: no new rows, target unchanged");
    quorix::core::remove_quietly(state.pending_result);
    state.pending_result.clear();
    quorix::py::settle_pending_result(state, planned.previous, false, kLog);
    return;
  }
  state.pending_result.clear();  // result delivery deletes the file in every case
  state.load_started = true;
  auto loaded = quorix::py::load_planned_result(
      mods::result_delivery.get(), plan, computed.result_path, run.target_config, target_table,
      run.client, run.model, run.node_config, planned.previous);
  quorix::py::settle_pending_result(state, planned.previous, true, kLog, loaded);
}

// The usage record and the run result.
nb::object report(const Run& run, const std::vector<Source>& sources, const Computed& computed,
                  bool incremental, std::chrono::steady_clock::time_point start) {
  double elapsed = seconds_since(start);
  std::string message = "SELECT " + text_form(computed.rows);
  if (incremental) message += " (incremental)";
  std::vector<std::string> seen_types;
  nb::list source_types;
  for (const Source& source : sources) {
    if (!is_set(source.output_config)) continue;
    std::string type = config_type(source.output_config);
    if (std::find(seen_types.begin(), seen_types.end(), type) != seen_types.end()) continue;
    seen_types.push_back(type);
    source_types.append(py_text(type));
  }
  run.self.attr("_track_extraction")(run.model, "extraction", source_types,
                                     py_text(config_type(run.target_config)), incremental,
                                     computed.rows, elapsed, true);
  nb::object run_status = mods::federated_engine.attr("RunStatus");
  nb::object success = run_status.attr("Success");
  return run.self.attr("_make_result")(run.model, success, py_text(message), elapsed,
                                       computed.rows);
}

nb::object run_model(nb::handle self, nb::handle model, nb::handle manifest, nb::handle ctx,
                     nb::handle resolution, std::chrono::steady_clock::time_point start,
                     quorix::py::CacheRun& state) {
  Run run = open_run(self, model, manifest, ctx, resolution, state);
  SourceConnections connections = source_connections(run);
  std::vector<Source> sources = read_sources(run, connections);
  refuse_relations_named_alike(run, sources, false);
  Planned planned = plan_run(run);
  // An incremental run reads its own table too (compiled again where its
  // branch may read more).
  if (planned.plan.incremental) refuse_relations_named_alike(run, sources, true);
  nb::object sql = rewrite_sources(run, sources);
  Extracted extracted = extract(run, sources, sql, planned);
  Computed computed = compute_under_lock(run, state, sql, extracted, planned);
  deliver(run, state, computed, planned);
  return report(run, sources, computed, planned.plan.incremental, start);
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  return quorix::py::execute_cache_run(
      self, model, manifest, {"Model", mods::federated_engine, kLog}, kRunModules, run_model);
}

}  // namespace

NB_MODULE(federated_engine, m) {
  m.attr("RunStatus") = mods::dbt_run_results.attr("RunStatus");
  m.attr("RunResult") = mods::dbt_run_schema.attr("RunResult");
  nb::object base = mods::execution_base.attr("ExecutionStrategy");
  quorix::py::define_class(
      m, "FederatedEngineStrategy", base,
      {{"execute", quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())}},
      "Runs a model through the local cache: parallel extraction, computation in the cache, "
      "load into the target.");
}
