// quorix.config.origin_links: the `connection` declarations of a project's
// sources (source name -> output name), read from the schema YAML files
// under the model paths, and the check that flags declarations pointing at
// the default target's own instance (QUORIX113).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/files.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;
namespace fs = std::filesystem;
using qpy::py_text;

namespace {

const qpy::Logger kLog("quorix.config.origin_links");

// The file's text in the platform's default encoding, parsed as one YAML
// document with safe loading (libyaml's loader when PyYAML has it).
nb::object load_yaml_file(const std::string& path) {
  nb::module_ builtins = quorix::py::import_module("builtins");
  nb::object text;
  {
    nb::object file = builtins.attr("open")(qpy::py_text(path));
    try {
      text = file.attr("read")();
    } catch (nb::python_error&) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  }
  nb::module_ yaml = quorix::py::import_module("yaml");
  nb::object safe_loader = yaml.attr("SafeLoader");
  nb::object loader = qpy::attr_or(yaml, "CSafeLoader", safe_loader);
  return yaml.attr("load")(text, "Loader"_a = loader);
}

// Source names and connection names are texts; YAML reads an unquoted
// number as a number, which is taken by its text form. Anything else
// (booleans, lists, maps) names nothing.
std::optional<nb::object> as_name(nb::handle value) {
  if (!qpy::is_set(value)) return std::nullopt;
  if (PyUnicode_Check(value.ptr())) return nb::borrow(value);
  if ((PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr())) {
    return nb::object(qpy::py_text(qpy::text_form(value)));
  }
  return std::nullopt;
}

std::optional<nb::object> declaration_of(nb::handle entry) {
  if (auto own = qpy::get_given(entry, "connection"); own && qpy::is_set(*own)) return own;
  for (const char* place : {"meta", "config"}) {
    auto nested = qpy::get_given(entry, place);
    if (!nested || !PyDict_Check(nested->ptr())) continue;
    if (auto found = qpy::get_given(*nested, "connection"); found && qpy::is_set(*found)) {
      return found;
    }
  }
  return std::nullopt;
}

void extract_connections_from_file(nb::handle filepath, nb::handle connections) {
  std::string path = qpy::fs_path(filepath);
  nb::object document;
  try {
    document = load_yaml_file(path);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    nb::object yaml_error = quorix::py::import_module("yaml").attr("YAMLError");
    if (error.matches(yaml_error) || error.matches(PyExc_UnicodeDecodeError)) {
      // Passed over, but said: a dropped declaration moves a source silently.
      kLog.warning("QUORIX: Skipping schema file " + path + ": " + qpy::safe_error_text(error) +
                   "; its source connection declarations are ignored");
    }
    return;
  }
  if (!PyDict_Check(document.ptr())) return;
  auto sources = qpy::get_given(document, "sources");
  if (!sources) return;
  if (!PyList_Check(sources->ptr())) return;
  for (nb::handle entry : nb::borrow<nb::list>(*sources)) {
    if (!PyDict_Check(entry.ptr())) continue;
    auto name_value = qpy::get_given(entry, "name");
    if (!name_value) continue;
    auto name = as_name(*name_value);
    if (!name) continue;
    auto declared = declaration_of(entry);
    if (!declared) continue;
    auto connection = as_name(*declared);
    if (!connection) continue;
    if (PyObject_SetItem(connections.ptr(), name->ptr(), connection->ptr()) != 0) {
      throw nb::python_error();
    }
  }
}

// model-paths as dbt reads it: a list of texts; a single text is one path;
// null keeps the default.
std::vector<std::string> model_paths(const std::string& project_dir) {
  std::vector<std::string> paths{"models"};
  std::string project_file = (fs::path(project_dir) / "dbt_project.yml").string();
  std::error_code probe;
  if (!fs::is_regular_file(project_file, probe)) return paths;
  nb::object document;
  try {
    document = load_yaml_file(project_file);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    return paths;
  }
  if (!PyDict_Check(document.ptr())) return paths;
  auto value = qpy::present(qpy::get_given(document, "model-paths"));
  if (!value) return paths;
  paths.clear();
  if (PyUnicode_Check(value->ptr())) {
    paths.push_back(qpy::fs_path(*value));
  } else if (PyList_Check(value->ptr())) {
    for (nb::handle item : nb::borrow<nb::list>(*value)) {
      if (PyUnicode_Check(item.ptr())) paths.push_back(qpy::fs_path(item));
    }
  }
  return paths;
}

nb::dict load_origin_links(nb::handle project_dir) {
  std::string project = qpy::fs_path(project_dir);
  nb::dict links;
  for (const auto& model_path : model_paths(project)) {
    // An absolute model path stands for itself.
    std::string root = (fs::path(project) / model_path).string();
    std::error_code probe;
    if (!fs::is_directory(root, probe)) continue;
    std::vector<std::string> files;
    {
      // The walk touches no Python object; other worker threads may run.
      nb::gil_scoped_release released;
      files = core::yaml_files_under(root);
    }
    for (const auto& file : files) {
      extract_connections_from_file(qpy::py_text(file), links);
    }
  }
  if (links.size() != 0) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (auto [name, connection] : links) {
      entries.emplace_back(qpy::text_form(name), qpy::text_form(connection));
    }
    // UTF-8 byte order is code-point order.
    std::sort(entries.begin(), entries.end());
    std::string line = "QUORIX: Found " + std::to_string(entries.size()) + " origin links: ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) line += ", ";
      line += entries[i].first + "=" + entries[i].second;
    }
    kLog.info(line);
  }
  return links;
}

// The output config under `name` in the first profile whose outputs hold
// that name. Profiles that are not maps, or whose outputs are not a map,
// hold nothing.
std::optional<nb::object> find_output(nb::handle profiles, nb::handle name) {
  for (nb::handle profile : nb::iter(profiles.attr("values")())) {
    if (!qpy::is_map(profile)) continue;
    auto outputs = qpy::get_given(profile, "outputs");
    if (!outputs || !qpy::is_map(*outputs)) continue;
    // An output that is no map (a text, a list) describes no instance.
    if (auto config = qpy::get_given(*outputs, name); config && qpy::is_map(*config)) return config;
  }
  return std::nullopt;
}

nb::list validate_origin_links(nb::handle origin_links, nb::handle profiles,
                               nb::handle default_target) {
  nb::list messages;
  auto default_config = find_output(profiles, default_target);
  if (!default_config || !qpy::is_set(*default_config)) return messages;
  nb::object get_hostname =
      quorix::py::import_module("quorix.config.snapshot_ledger").attr("get_hostname");
  nb::str default_type = py_text(qpy::config_type(*default_config));
  nb::object default_identity = get_hostname(*default_config);
  if (!qpy::is_set(default_type)) return messages;

  for (nb::handle item : nb::iter(origin_links.attr("items")())) {
    nb::object source_name = item[0], connection = item[1];
    auto config = find_output(profiles, connection);
    if (!config || !qpy::is_set(*config)) continue;
    nb::str type = py_text(qpy::config_type(*config));
    nb::object identity = get_hostname(*config);
    if (!type.equal(default_type) || !identity.equal(default_identity)) continue;
    std::string text = "QUORIX113: Source '" + qpy::text_form(source_name) + "' has connection: '" +
                       qpy::text_form(connection) + "' which points to the same adapter type ('" +
                       qpy::text_form(type) + "') and hostname ('" + qpy::text_form(identity) +
                       "') as the default target. Remove the connection: property — sources on "
                       "the default adapter follow --target automatically for environment "
                       "switching.";
    messages.append(qpy::py_text(text));
  }
  return messages;
}

nb::object get_origin_link(nb::handle source_name, nb::handle origin_links) {
  auto found = qpy::get_given(origin_links, source_name);
  return found ? *found : nb::none();
}

}  // namespace

NB_MODULE(origin_links, m) {
  // The YAML parser is part of this module's load.
  quorix::py::import_module("yaml");
  m.def("load_origin_links", &load_origin_links, "project_dir"_a,
        "Source name -> connection name, from the `connection` declarations of the project's "
        "sources.");
  m.def("_extract_connections_from_file", &extract_connections_from_file, "filepath"_a,
        "connections"_a, "Adds the `connection` declarations of one schema YAML file.");
  m.def("validate_origin_links", &validate_origin_links, "origin_links"_a, "profiles"_a,
        "default_target"_a.none(),
        "QUORIX113 for every declaration that points at the default target's own instance.");
  m.def("get_origin_link", &get_origin_link, "source_name"_a.none(), "origin_links"_a,
        "The connection declared for a source, or None.");
}
