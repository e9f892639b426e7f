#include "quorix/py/imports.hpp"

#include <string>

#include "quorix/py/errors.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

nb::module_ import_module(const char* module_path) { return nb::module_::import_(module_path); }

std::optional<nb::module_> try_import(const char* module_path) {
  try {
    return import_module(module_path);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ModuleNotFoundError)) throw;
    // Only a missing module on the path itself counts as "not installed";
    // a module that fails on one of its own imports is a real error.
    auto name = present_attr(error.value(), "name");
    std::string missing = name ? text_form(*name) : std::string();
    std::string wanted(module_path);
    bool on_path = !missing.empty() && (wanted == missing || wanted.rfind(missing + ".", 0) == 0);
    if (!on_path) throw;
    return std::nullopt;
  }
}

nb::module_ require_module(const char* module_path, const char* what, const char* hint) {
  if (auto module = try_import(module_path)) return *module;
  std::string message = std::string(what) + " is not installed (" + module_path + ")";
  if (hint) message += std::string(". ") + hint;
  raise_runtime(message);
}

void load_modules(std::initializer_list<const ModuleEntry*> entries) {
  for (const ModuleEntry* entry : entries) entry->get();
}

}  // namespace quorix::py
