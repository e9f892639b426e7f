// What every execution strategy that runs a model through the local cache
// shares: the run's project directory, the facts of its load plan and the
// load that follows the plan, the elapsed time, the error run result with
// its logged message, and the `execute` entry that wraps one run.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/files.hpp"
#include "quorix/core/load_plan.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

namespace nb = nanobind;

// The project directory of a run: the framework args' PROJECT_DIR, "." when
// missing or empty.
nb::object run_project_dir(nb::handle run_config);

double seconds_since(std::chrono::steady_clock::time_point start);

// A model run through the cache, as its failure handling needs it. The
// cache lock is not part of it: a run holds it in a CacheLock
// (cache_lock.hpp), which frees it before the failure reaches the guard
// below.
struct CacheRun {
  nb::object cache;
  // The exported result file until result delivery takes it over.
  std::string pending_result;
  // The model whose next result waits in the cache for its load to commit
  // (empty when none waits), and whether that load has begun: a failure
  // after that may have left the target changed.
  std::string pending_model;
  bool load_started = false;
};

// The framework args' FULL_REFRESH (false when missing).
bool full_refresh_run(nb::handle run_config);

// Whether a node builds in full: its own `full_refresh` config, else the
// flag (`flag`, full_refresh_run), as dbt's should_full_refresh() reads it.
bool full_refresh_of(nb::handle node, bool flag);

// The facts of a model's load plan that the model node and its target's
// output config hold: materialisation, incremental strategy, unique key,
// the target's kind and, for an incremental model, its on_schema_change and
// keyed settings; `full_refresh` (the flag) unless the model's own
// `full_refresh` config says otherwise, as in dbt. The run adds what it knows
// of the cache and the watermark.
core::LoadFacts read_load_facts(nb::handle model, nb::handle target_config, bool full_refresh);

// The model config's on_schema_change ("ignore" when it is unset or None);
// any other value than the four raises ValueError naming the model and the
// setting.
core::OnSchemaChange on_schema_change_setting(nb::handle model_config,
                                              const std::string& model_name);

// The settings dbt's keyed strategies read from a model's config
// (core::KeyedConfigs: the strategy, whether the unique key is one text,
// incremental_predicates, the merge column lists and dbt-duckdb's other merge
// settings) into `configs`; the refusal of a value dbt's macros cannot use
// (naming the setting), or nothing.
std::optional<std::string> read_keyed_configs(nb::handle model_config, core::KeyedConfigs& configs);

// The same, raising ValueError naming the model on a refused value.
core::KeyedConfigs keyed_configs(nb::handle model_config, const std::string& model_name);

// The columns by which an incremental run's new rows replace rows of the
// model's result: the plan's merge key for this strategy and unique key.
std::vector<std::string> increment_merge_keys(nb::handle strategy, nb::handle unique_key);

// ---------------------------------------------------------------------------
// Whether a run is incremental, and the model's result in the cache, which
// follows what the model's target committed (core::decide_incremental).

// What identifies the state of a model's table on its target, as the
// target tells it (core::table_state_queries): its row count, and the text
// of everything read (count, marks, columns and types) that two readings
// compare by.
struct TargetState {
  std::int64_t rows = -1;
  std::string text;  // empty: not read
};

// Where a model's result in the cache follows its target.
struct ResultOrigin {
  nb::object target_config = nb::none();
  std::string target_name, table, model_name;
  // A warehouse whose adapter plugin can be had: its table's state can be
  // read. A bucket object, or a table on a target without an adapter
  // plugin, is reached by the Sling engine alone: the cache's record of
  // its origin is all a run knows of it.
  bool readable = false;
  // The text under which the cache records the origin: "<target>:<table>".
  std::string key() const { return target_name + ":" + table; }
};

// The origin of a model's result on `target_name` (whose output config is
// `target_config`), with whether that target can be read.
ResultOrigin result_origin(nb::handle target_config, const std::string& target_name,
                           const std::string& table, const std::string& model_name);

// The state of the origin's table, read through its output's adapter; a
// failure raises naming the table and the target.
TargetState read_target_state(const ResultOrigin& origin);

// The state of `table` ("schema.table") on a warehouse of `adapter_type`,
// read on the adapter's connection of this thread, in its open transaction
// (a load reads it so before its commit). With `marks` (a hashed
// core::table_change_marks), its row is read instead, and its cells after
// the state's own (core::kChangeMarkCells) land in `changes`.
TargetState read_table_state(nb::handle adapter, const std::string& adapter_type,
                             const std::string& table, const std::string& marks = {},
                             std::vector<std::string>* changes = nullptr);

// Whether the cache's result of the origin's model is what its target holds
// now: no pending result waits beside it, its recorded origin is this one,
// and, for a target that can be read, the state recorded when it last
// followed the target is the table's state now. Every reader of a model's
// result in the cache asks this first. The caller holds the cache lock.
bool cached_result_follows(nb::handle cache, const ResultOrigin& origin);

// What a run knows of the model's previous result, and where it follows it.
struct PreviousResult {
  core::IncrementalDecision decision;
  ResultOrigin origin;
  // The target table's state as the decision read it (a run that copies the
  // table into the cache records it with the copy).
  TargetState state;
  // Why the cache's result is not trusted (for the log line of a copy from
  // the target); empty when there is none to trust or nothing to say.
  std::string distrust;
};

// Loads the exported result of `model` into the target as the plan says,
// through result delivery's load_to_target (which removes the file).
// Returns the target table's state as the load wrote it, read in its
// writing transaction with other writers kept out (its text empty when
// another writer changed the table after `previous` read its state, so that
// the cache's result cannot vouch for it), or nothing where the load's road
// reads no state (settle_pending_result then reads it after the commit).
std::optional<TargetState> load_planned_result(nb::handle result_delivery,
                                               const core::LoadPlan& plan, nb::handle result_path,
                                               nb::handle target_config, nb::handle target_table,
                                               nb::handle client, nb::handle model,
                                               nb::handle model_config,
                                               const PreviousResult& previous);

// The facts of the decision, read once (a cache of None holds no result):
// the model's table on its own target (through that output's adapter, as
// dbt's is_incremental() reads the target in force; a bucket object, or a
// table on a target without an adapter plugin, counts as there when the
// cache holds its result), the cache's result of that target and, where the
// target can be read, whether that table is still in the state the cache
// last followed (another writer's rows, rows deleted by hand, a table
// replaced: the table is copied from the target again). The caller acts on
// the decision: forget_cached_result, or a copy of the table into the cache
// (refill_task) then
// record_refilled_result.
PreviousResult decide_previous_result(nb::handle cache, const core::LoadFacts& facts,
                                      nb::handle target_config, const std::string& target_name,
                                      const std::string& target_table,
                                      const std::string& model_name);

// Compiles the model node again (its compiled_code) with is_incremental()
// answering `incremental`: the framework compiled it against the target in
// force, which is not where a model on another target has its table.
void compile_is_incremental(nb::handle run_config, nb::handle model, nb::handle manifest,
                            bool incremental);

// The framework compiled is_incremental() against the target in force, as
// its caller saw it. The model is compiled again with the run's own answer
// wherever the two may differ: every build in full (its {% else %} branch,
// as dbt renders a first run), and an incremental run on another target than
// the one in force (its incremental branch). Returns whether the model was
// compiled again.
bool compile_as_decided(nb::handle run_config, nb::handle model, nb::handle manifest,
                        const std::string& target, bool incremental);

// Under the cache lock: the model's result, its pending result and its
// origin leave the cache.
void forget_cached_result(nb::handle cache, const std::string& model_name);

// The extraction task that copies the model's table from its target into
// the model's result table of the cache (extraction_service), its columns
// keeping their names.
nb::object refill_task(nb::handle model, nb::handle target, nb::handle in_force,
                       nb::handle get_output_config, nb::handle cache);

// With the cache lock held, once the copy is ingested: the result follows
// its origin, in the state the decision read when the copy holds as many
// rows (else in a state not known, so that the next run copies it again).
void record_refilled_result(nb::handle cache, const PreviousResult& previous);

// Once the load into the target has committed (or a run with no new rows
// left it unchanged): the model's pending result takes the place of its
// result in the cache, taking the cache lock, with the target table's state
// as the load wrote it (`loaded`, from load_planned_result), else read now
// (recorded only when the table holds as many rows as the result; a state
// that cannot be read, or that another writer changed, is logged on `log`
// and left unknown). With `changed` false the pending result is dropped
// instead.
void settle_pending_result(CacheRun& run, const PreviousResult& previous, bool changed,
                           const Logger& log,
                           const std::optional<TargetState>& loaded = std::nullopt);

// How a strategy names itself in its failure messages.
struct StrategyLabel {
  const char* label;          // "Model", "Python model"
  const ModuleEntry& module;  // the strategy module, which holds `RunStatus`
  const Logger& log;
};

// The error run result of a failed model run, after logging its message at
// error level: the label, " '", the model name, "' (target: ", the
// resolution's target or "unknown", ", adapter: ", the target's adapter type
// (empty when it cannot be looked up), "): ", the error text and a pointer
// to the log file. A strategy whose `_quiet_failure` is set runs for a
// caller that reports the model's failure in its own words (the remote
// pushdown's fallback): its message goes to the debug log only.
nb::object failed_run_result(nb::handle self, nb::handle model, const StrategyLabel& who,
                             std::chrono::steady_clock::time_point start,
                             const std::string& error_text);

// After a failure: the model's pending result leaves the cache; when its
// load had begun, the result's origin is forgotten too, so that the next
// run copies the model's table from its target first (the load may have
// committed). A run killed before it could do this leaves its pending result
// behind, which the next run's decision reads alike.
void discard_pending_result(CacheRun& run);

// Runs `body`, which returns the run result. An ordinary failure removes a
// result file that never reached result delivery and becomes the error run
// result; an interrupt or exit request passes.
template <typename Body>
nb::object guarded_cache_run(nb::handle self, nb::handle model, const StrategyLabel& who,
                             CacheRun& run, std::chrono::steady_clock::time_point start,
                             Body&& body) {
  std::string error_text;
  try {
    return body();
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
    error_text = quorix::py::error_text(error);
  } catch (std::exception& error) {
    error_text = core::redact_secrets(error.what());
  }
  if (!run.pending_result.empty()) core::remove_quietly(run.pending_result);
  discard_pending_result(run);
  return failed_run_result(self, model, who, start, error_text);
}

// The `execute` of a strategy that runs a model through the cache: loads
// the run's modules (a failure there is raised, not turned into a result),
// reads the context and runs `run_model(self, model, manifest, ctx,
// resolution, start, state)` under guarded_cache_run.
template <typename RunModel>
nb::object execute_cache_run(nb::handle self, nb::handle model, nb::handle manifest,
                             const StrategyLabel& who,
                             std::initializer_list<const ModuleEntry*> run_modules,
                             RunModel&& run_model) {
  load_modules(run_modules);
  nb::object ctx = self.attr("ctx");
  nb::object resolution = ctx.attr("resolution");
  CacheRun state;
  state.cache = ctx.attr("cache");
  auto start = std::chrono::steady_clock::now();
  return guarded_cache_run(self, model, who, state, start, [&] {
    return run_model(self, model, manifest, ctx, resolution, start, state);
  });
}

}  // namespace quorix::py
