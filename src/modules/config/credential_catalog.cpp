// quorix.config.credential_catalog: the read-only index of the project's
// connections (the outputs of its profile in profiles.yml), read once
// through the profiles reader when the catalog is built.
//
// The catalog is read by the framework's worker threads without a lock: it
// is complete when its constructor returns and never changes afterwards.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/profiles.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

const qpy::Logger kLog("quorix.config.credential_catalog");
constexpr const char* kReaderFunctions[] = {"default_profiles_dir", "read_profiles_yml",
                                            "scope_to_project", "extract_outputs"};

struct CredentialCatalog {
  nb::object active_target;   // the target in force, as the caller gave it
  nb::dict output_configs;    // output name -> stored config
  nb::object default_target;  // `target` of the first profile entry holding it
  nb::object raw_profiles;    // profile name -> entry, as the reader scoped it
  std::string profiles_file;  // where the profiles were read from
  std::string unreadable;     // why they could not be read, when they could not

  // Why a name that find() lacks may still be meant: the profiles could not
  // be read, or a profile, its outputs or the output itself is no map.
  std::string why_missing(nb::handle output_name) const {
    if (!unreadable.empty()) return unreadable;
    for (nb::handle item : nb::iter(raw_profiles.attr("items")())) {
      nb::object profile = item[0], entry = item[1];
      std::string key = qpy::text_form(profile);
      if (!qpy::is_map(entry)) return malformed(key, entry, "a map with `outputs`");
      auto outputs = qpy::get_given(entry, "outputs");
      if (!outputs) continue;
      if (!qpy::is_map(*outputs)) return malformed(key + ".outputs", *outputs, "a map of outputs");
      auto config = qpy::get_given(*outputs, output_name);
      if (config && !qpy::is_map(*config)) {
        return malformed(key + ".outputs." + qpy::text_form(output_name), *config,
                         "a map of settings");
      }
    }
    return "";
  }

  std::string malformed(const std::string& key, nb::handle value, const char* wanted) const {
    return profiles_file + ", key " + key + ": must be " + wanted + ", got " +
           Py_TYPE(value.ptr())->tp_name;
  }

  nb::object effective_default() const {
    return qpy::is_set(default_target) ? default_target : active_target;
  }

  // The stored config for a name: the index when it holds a set config,
  // else the first profile entry whose outputs hold a map under the name.
  std::optional<nb::object> find(nb::handle output_name) const {
    if (auto stored = qpy::get_given(output_configs, output_name); stored && qpy::is_set(*stored)) {
      return stored;
    }
    return qpy::find_profile_output(raw_profiles, output_name);
  }
};

// The reader's failure as one safe line: never text from the file.
std::string unreadable_text(const nb::python_error& error) {
  return "Could not read profiles.yml: " + qpy::safe_error_text(error);
}

std::string profiles_file_of(nb::handle directory) {
  nb::module_ path = quorix::py::modules::os_path.get();
  try {
    return qpy::text_form(
        path.attr("join")(path.attr("expanduser")(nb::str(directory)), "profiles.yml"));
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    return "profiles.yml";
  }
}

void construct(CredentialCatalog* self, nb::object active_target, nb::object profiles_dir,
               nb::object project_dir) {
  // The reader's functions are looked up on this module at call time, so
  // that they can be replaced there.
  nb::module_ module = qpy::modules::credential_catalog.get();
  nb::object directory =
      qpy::is_set(profiles_dir) ? profiles_dir : module.attr("default_profiles_dir")();

  nb::object raw_profiles = nb::dict();
  std::string unreadable;
  try {
    nb::object parsed = module.attr("read_profiles_yml")(directory);
    raw_profiles = module.attr("scope_to_project")(parsed, project_dir);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    unreadable = unreadable_text(error);
    kLog.warning("QUORIX: " + unreadable);
    raw_profiles = nb::dict();
  }

  auto first_target = qpy::first_profile_target(raw_profiles);
  nb::object default_target = first_target ? *first_target : nb::none();

  nb::dict output_configs;
  if (nb::len(raw_profiles) != 0) {
    nb::str name_key("_name");
    for (nb::handle config : module.attr("extract_outputs")(raw_profiles)) {
      if (!qpy::is_map(config)) continue;
      if (auto name = qpy::get_given(config, name_key)) output_configs[*name] = config;
    }
  }
  new (self) CredentialCatalog{std::move(active_target),    std::move(output_configs),
                               std::move(default_target),   std::move(raw_profiles),
                               profiles_file_of(directory), std::move(unreadable)};
}

nb::dict get_output_config(const CredentialCatalog& self, nb::handle output_name) {
  auto config = self.find(output_name);
  if (!config) qpy::raise_unknown_output(output_name, self.why_missing(output_name));
  return qpy::output_config_copy(*config);
}

nb::object get_adapter_type(const CredentialCatalog& self, nb::handle output_name) {
  try {
    return get_output_config(self, output_name)["type"];
  } catch (core::RuntimeFailure&) {
    return nb::str("");
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;
    return nb::str("");
  }
}

// The catalog holds Python maps that callers also hold: let the collector
// see them.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  auto* catalog = nb::inst_ptr<CredentialCatalog>(self);
  Py_VISIT(catalog->active_target.ptr());
  Py_VISIT(catalog->output_configs.ptr());
  Py_VISIT(catalog->default_target.ptr());
  Py_VISIT(catalog->raw_profiles.ptr());
  return 0;
}

int clear(PyObject* self) {
  auto* catalog = nb::inst_ptr<CredentialCatalog>(self);
  catalog->active_target = nb::none();
  catalog->output_configs = nb::dict();
  catalog->default_target = nb::none();
  catalog->raw_profiles = nb::dict();
  return 0;
}

PyType_Slot kSlots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)},
                        {Py_tp_clear, reinterpret_cast<void*>(clear)},
                        {0, nullptr}};

}  // namespace

NB_MODULE(credential_catalog, m) {
  // The profiles reader is part of this module's load; its functions are
  // module attributes here.
  nb::module_ reader = quorix::py::modules::profiles_reader.get();
  for (const char* name : kReaderFunctions) {
    nb::object function = reader.attr(name);
    m.attr(name) = function;
  }

  nb::class_<CredentialCatalog>(m, "CredentialCatalog", nb::type_slots(kSlots),
                                "Read-only index of the project's connections in profiles.yml.")
      .def("__init__", &construct, "active_target"_a.none(), "profiles_dir"_a.none() = nb::none(),
           "project_dir"_a.none() = ".")
      .def_prop_ro("_active_target", [](const CredentialCatalog& c) { return c.active_target; })
      .def_prop_ro("_output_configs", [](const CredentialCatalog& c) { return c.output_configs; })
      .def_prop_ro("_default_target", [](const CredentialCatalog& c) { return c.default_target; })
      .def_prop_ro("_raw_profiles", [](const CredentialCatalog& c) { return c.raw_profiles; })
      .def_prop_ro(
          "default_target", [](const CredentialCatalog& c) { return c.effective_default(); },
          "The profile's default target, else the active target.")
      .def_prop_ro(
          "active_target", [](const CredentialCatalog& c) { return c.active_target; },
          "The target in force for this invocation.")
      .def_prop_ro(
          "cli_target",
          [](const CredentialCatalog& c) -> nb::object {
            return c.active_target.not_equal(c.effective_default()) ? c.active_target : nb::none();
          },
          "The active target when it overrides the default target, else None.")
      .def_prop_ro(
          "raw_profiles", [](const CredentialCatalog& c) { return c.raw_profiles; },
          "The raw profiles (profile name -> entry); not to be modified.")
      .def("get_output_config", &get_output_config, "output_name"_a.none(),
           "A new output config for the named connection (QUORIX101 when the profiles lack it).")
      .def_prop_ro(
          "all_outputs",
          [](const CredentialCatalog& c) {
            return nb::steal<nb::dict>(PyDict_Copy(c.output_configs.ptr()));
          },
          "A new map output name -> stored config; the configs must not be modified.")
      .def("get_adapter_type", &get_adapter_type, "output_name"_a.none(),
           "The adapter type of the named connection, or the empty text when it is unknown.");
}
