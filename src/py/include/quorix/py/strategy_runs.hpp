// What every execution strategy that runs a model through the local cache
// reads from its context and how it ends a failed run: the run's project
// directory, the elapsed time and the error run result with its logged
// message.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <string>

#include "quorix/core/files.hpp"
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
};

// How a model's result is loaded: append_stage.determine_sling_mode's
// (mode, primary key, update key), read once.
struct LoadMode {
  nb::object mode, primary_key, update_key;

  static LoadMode read(nb::handle answer);
  bool full_refresh() const;
};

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
// to the log file.
nb::object failed_run_result(nb::handle self, nb::handle model, const StrategyLabel& who,
                             std::chrono::steady_clock::time_point start,
                             const std::string& error_text);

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
  return failed_run_result(self, model, who, start, error_text);
}

}  // namespace quorix::py
