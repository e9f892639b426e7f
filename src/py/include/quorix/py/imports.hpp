// Imports of other modules at call time, by module path.
//
// Modules of the engine reach each other, and the optional libraries
// (Sling's client, DuckDB, cloud clients, the adapter factory), only through
// these calls, so that a missing library shows up where it is needed.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace quorix::py {

namespace nb = nanobind;

// A module that is always there: the standard library, the engine's own
// modules, the framework. Errors raise as Python raises them.
nb::module_ import_module(const char* module_path);

// The module, or nothing when it (or a package above it) is not installed.
// Errors raised while the module itself imports pass through.
std::optional<nb::module_> try_import(const char* module_path);

// The module; a missing one raises RuntimeError "<what> is not installed
// (<module path>)" followed by `hint` when one is given.
nb::module_ require_module(const char* module_path, const char* what, const char* hint = nullptr);

}  // namespace quorix::py
