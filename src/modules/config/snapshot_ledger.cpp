// quorix.config.snapshot_ledger: the saved default target of a project
// (.quorix/state.json) and the check that reports when it changes between
// invocations. Logs nothing: the texts go back to the command code.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quorix/core/files.hpp"
#include "quorix/core/instance_identity.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

// The project's state directory is the ".quorix" folder directly inside the project directory.
// Both the load and the save build the "state.json" path from it.
std::string state_dir(nb::handle project_dir) {
  return (std::filesystem::path(qpy::fs_path(project_dir)) / ".quorix").string();
}

// The instance text comes from core::instance_identity reading the config through a PyConfigView.
// It is copied into a Python str with an explicit size, so embedded NUL bytes are kept.
nb::str get_hostname(nb::handle output_config) {
  std::string identity = core::instance_identity(qpy::PyConfigView(output_config));
  return nb::str(identity.data(), identity.size());
}

// Every failure to read the state yields None instead of raising: a missing file, an unopenable
// file, a read error or JSON that is not an object. The one exception is a JSON error that
// qpy::is_ordinary rejects, which propagates.
nb::object load_snapshot_ledger(nb::handle project_dir) {
  std::string path = state_dir(project_dir) + "/state.json";
  std::error_code probe;
  // The error_code overload keeps the check from throwing. A path that is absent, or that is a
  // directory named state.json, gives None here.
  if (!std::filesystem::is_regular_file(path, probe)) return nb::none();
  std::ifstream in(path, std::ios::binary);
  if (!in) return nb::none();
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() after the whole-file read rejects a partially read file rather than parsing truncated
  // content.
  if (in.bad()) return nb::none();
  try {
    // json.loads on bytes also reads the UTF-16/32 forms other tools write.
    nb::object state =
        quorix::py::modules::json.attr("loads")(nb::bytes(content.data(), content.size()));
    // Valid JSON that is not an object, such as a list or a number, counts as no saved state.
    return PyDict_Check(state.ptr()) ? state : nb::none();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    return nb::none();
  }
}

[[noreturn]] void raise_os_error(const std::error_code& error, const std::string& path) {
  // PyErr_SetFromErrnoWithFilenameObject reads errno, so the std::error_code value is copied there
  // first. This lets Python pick the matching OSError subclass, with the path attached as
  // filename.
  errno = error.value();
  nb::str filename(path.data(), path.size());
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw nb::python_error();
}

// A failure to create the directory raises OSError. A failed file replacement or a JSON encoding
// error is silently dropped.
void save_snapshot_ledger(nb::handle project_dir, nb::handle target_name, nb::handle adapter_type,
                          nb::handle hostname) {
  std::string dir = state_dir(project_dir);
  if (auto error = core::make_directories(dir)) raise_os_error(error, dir);
  try {
    nb::dict state;
    state["name"] = target_name;
    state["type"] = adapter_type;
    state["hostname"] = hostname;
    // indent=2 with the default separators and ASCII escapes is exactly the
    // file's layout.
    nb::object text = quorix::py::modules::json.attr("dumps")(state, "indent"_a = 2);
    // A failed write keeps the previous state: the check that follows
    // compares against it again.
    std::string content = nb::cast<std::string>(text);
    // Every Python value is already converted to a std::string here, so the file write can run
    // without holding the GIL.
    nb::gil_scoped_release released;
    (void)core::replace_file(dir + "/state.json", content);
  } catch (nb::python_error& error) {
    // A value that JSON cannot hold: the state is not saved, as with a
    // failed write.
    if (!qpy::is_ordinary(error)) throw;
  }
}

// At most one message is produced: the adapter-type change takes precedence over the hostname
// change. The current state is saved afterwards in every case, so a given change is reported only
// on the first invocation that sees it.
nb::list check_target_changes(nb::handle project_dir, nb::handle current_target,
                              nb::handle current_config) {
  nb::list texts;
  nb::str current_type = qpy::py_text(qpy::config_type(current_config));
  nb::str current_identity = get_hostname(current_config);
  nb::object saved = load_snapshot_ledger(project_dir);
  if (qpy::is_set(saved)) {
    nb::str saved_type = qpy::py_text(qpy::config_type(saved));
    auto found = qpy::get_given(saved, "hostname");
    // A saved state without a "hostname" key is compared as an empty str.
    nb::object saved_identity = found ? *found : nb::str("");
    bool types_differ = !saved_type.equal(current_type);
    // A type change is reported only when both types are set. If saved is 'x' and current is 'y',
    // QUORIX008 is returned even if the hostnames also differ. If either type is unset,
    // types_differ still blocks the hostname branch, so nothing is returned.
    if (qpy::is_set(saved_type) && qpy::is_set(current_type) && types_differ) {
      std::string was = qpy::text_form(saved_type), now = qpy::text_form(current_type);
      std::string text = "QUORIX008: Default target adapter type changed from '" + was + "' to '" +
                         now + "'. You need to migrate all pushdown models from " + was +
                         " dialect to " + now + " dialect.";
      texts.append(nb::str(text.data(), text.size()));
    } else if (!types_differ && qpy::is_set(saved_identity) && qpy::is_set(current_identity) &&
               !saved_identity.equal(current_identity)) {
      std::string text = "QUORIX009: Default target hostname changed from '" +
                         qpy::text_form(saved_identity) + "' to '" +
                         qpy::text_form(current_identity) + "' (same adapter type '" +
                         qpy::text_form(current_type) +
                         "'). If you have sources on the old instance, add connection: to those "
                         "source definitions pointing to the old target.";
      texts.append(nb::str(text.data(), text.size()));
    }
  }
  // The target's name, its adapter type text and its identity are saved, replacing the previous
  // ledger.
  save_snapshot_ledger(project_dir, current_target, current_type, current_identity);
  return texts;
}

// Maps each adapter type in core::kInstanceKeys to the list of its config key names, as Python
// strings.
nb::dict hostname_fields() {
  nb::dict table;
  for (const auto& entry : core::kInstanceKeys) {
    nb::list keys;
    for (auto key : entry.key_list()) keys.append(nb::str(key.data(), key.size()));
    table[nb::str(entry.adapter_type.data(), entry.adapter_type.size())] = keys;
  }
  return table;
}

}  // namespace

NB_MODULE(snapshot_ledger, m) {
  // The table is built once, when the module is imported.
  m.attr("ADAPTER_HOSTNAME_FIELD") = hostname_fields();
  m.def("get_hostname", &get_hostname, "output_config"_a,
        "The text that names the database instance an output config points at.");
  m.def("load_snapshot_ledger", &load_snapshot_ledger, "project_dir"_a,
        "The saved default-target state of the project, or None.");
  m.def("save_snapshot_ledger", &save_snapshot_ledger, "project_dir"_a, "target_name"_a.none(),
        "adapter_type"_a.none(), "hostname"_a.none(),
        "Saves the default-target state of the project (.quorix/state.json).");
  m.def("check_target_changes", &check_target_changes, "project_dir"_a, "current_target"_a.none(),
        "current_config"_a,
        "Compares the default target with the saved state, saves the current one and returns "
        "the change messages (QUORIX008 or QUORIX009).");
}
