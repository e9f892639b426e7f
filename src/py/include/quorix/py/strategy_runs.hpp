// What every execution strategy that runs a model through the local cache
// reads from its context and how it ends a failed run: node attributes as
// text, the run's project directory, an output's adapter type, the elapsed
// time and the error run result with its logged message.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <string>

#include "quorix/py/logging.hpp"

namespace quorix::py {

namespace nb = nanobind;

// An attribute, None when absent.
nb::object attr_or_none(nb::handle obj, const char* name);

// Text of an attribute; empty when absent, None or empty.
std::string attr_text(nb::handle obj, const char* name);

// A C++ text as a Python str (any bytes of UTF-8, NUL included).
nb::str py_text(const std::string& text);

// `type` of an output config, empty when absent or None.
std::string config_type(nb::handle config);

// The project directory of a run: the framework args' PROJECT_DIR, "." when
// missing or empty.
nb::object run_project_dir(nb::handle run_config);

double seconds_since(std::chrono::steady_clock::time_point start);

// The error run result of a failed model run, after logging its message at
// error level: `label` (such as "Model" or "Python model"), " '", the model
// name, "' (target: ", the resolution's target or "unknown", ", adapter: ",
// the target's adapter type (empty when it cannot be looked up), "): ", the
// error text and a pointer to the log file. `module_path` names the strategy
// module that holds `RunStatus`.
nb::object failed_run_result(nb::handle self, nb::handle model, const char* label,
                             const char* module_path, const Logger& log,
                             std::chrono::steady_clock::time_point start,
                             const std::string& error_text);

}  // namespace quorix::py
