// quorix.sync.engine_plugins: the DuckDB extensions that a project's adapter
// types need, and their installation. An extension is installed from the
// extension wheel of the running DuckDB release when one is installed (no
// download), else by DuckDB's own INSTALL; one that is installed but that
// DuckDB cannot load is installed again. Outcomes are statuses, never
// errors; nothing is logged. DuckDB is imported only by an installation or
// a dry run, which asks it what an installation would leave as it is.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorix/core/provisioning.hpp"
#include "quorix/py/children.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

nb::list required_extensions(nb::handle adapter_types) {
  std::vector<std::string> types;
  for (nb::handle type : adapter_types) {
    // Only texts can match a table entry.
    if (PyUnicode_Check(type.ptr())) types.push_back(qpy::text_form(type));
  }
  nb::list names;
  for (const auto& name : core::required_extensions(types)) names.append(qpy::py_text(name));
  return names;
}

nb::list statuses(nb::handle extensions, const char* status) {
  nb::list result;
  for (nb::handle name : extensions) result.append(nb::make_tuple(name, status));
  return result;
}

// Directories that hold the extension files of DuckDB's extension wheels,
// laid out as an extension repository: <dir>/v<version>/<platform>/<name>.
struct WheelRepositories {
  std::vector<std::string> roots;  // the wheels' "extensions" directories
  std::string release;             // "v" and DuckDB's version
  std::string platform;            // DuckDB's platform, such as linux_amd64

  // The repository whose wheel ships `name`, or empty text.
  std::string holding(const std::string& name) const {
    for (const auto& root : roots) {
      std::error_code ignored;
      auto file = std::filesystem::path(root) / release / platform / (name + ".duckdb_extension");
      if (std::filesystem::is_regular_file(file, ignored)) return root;
    }
    return {};
  }
};

// Without the wheels' package (or when DuckDB cannot tell its platform)
// there are none, and DuckDB's own installation serves.
WheelRepositories wheel_repositories(nb::handle duckdb, nb::handle con) {
  WheelRepositories wheels;
  try {
    auto package = qpy::modules::duckdb_ext.find();
    if (!package) return wheels;
    nb::object version = duckdb.attr("__version__");
    wheels.release = "v" + qpy::text_form(version);
    wheels.platform = qpy::text_form(con.attr("execute")("PRAGMA platform").attr("fetchone")()[0]);
    for (nb::handle path : qpy::attr_or(*package, "__path__", nb::list())) {
      wheels.roots.push_back(qpy::path_text(path) + "/extensions");
    }
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    wheels.roots.clear();
  }
  return wheels;
}

// Whether DuckDB loads an installed extension. DuckDB lists a file as
// installed by its presence alone; only a load reads it. The load runs on a
// database of its own, with the installing connection's default extension
// directory, and a damaged file fails DuckDB's checks of its metadata and
// signature before anything of it is mapped into the process.
bool loads(nb::handle duckdb, const std::string& name) {
  nb::object probe = duckdb.attr("connect")(":memory:");
  return qpy::with_scope(probe, [&](nb::handle) {
    try {
      probe.attr("execute")("LOAD " + name);
      return true;
    } catch (nb::python_error& error) {
      if (!qpy::is_ordinary(error)) throw;
      return false;
    }
  });
}

// Whether a new process loads the installed extension (nothing when none can
// be started). A process maps an extension's library once per path: after
// the load of a file that was another extension's (its library mapped, the
// entry point of this one missing), this process goes on finding that
// library whatever file is installed since.
std::optional<bool> loads_in_new_process(const std::string& name) {
  nb::object executable = qpy::modules::sys.attr("executable");
  std::string python = qpy::text_form(executable);
  if (python.empty()) return std::nullopt;
  std::vector<std::string> argv{
      python, "-c", "import sys, duckdb; duckdb.connect().execute('LOAD ' + sys.argv[1])", name};
  std::vector<std::string> env;
  for (const auto& [variable, value] : qpy::process_environment()) {
    env.push_back(variable + "=" + value);
  }
  core::ChildWatch watch;
  watch.stall_seconds = 120;
  try {
    return qpy::run_child_interruptible(argv, env, watch).exit_code == 0;
  } catch (core::RuntimeFailure&) {
    return std::nullopt;  // it cannot start
  }
}

// An installed extension that DuckDB cannot load is installed again over
// the damaged file: "damaged_reinstalled" once it loads, else "damaged".
// Whether it loads now is asked of a new process, where nothing of the file
// it replaced is mapped.
const char* repair(nb::handle duckdb, nb::handle con, const std::string& name,
                   const WheelRepositories& wheels) {
  try {
    con.attr("execute")(
        core::install_statement(name, wheels.holding(name), core::InstallMode::Again));
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    return "damaged";
  }
  std::optional<bool> loaded = loads_in_new_process(name);
  if (!loaded) loaded = loads(duckdb, name);
  return *loaded ? "damaged_reinstalled" : "damaged";
}

// Whether DuckDB lists the extension `name` as installed: built in (as json
// and parquet are) or installed before.
bool listed_installed(nb::handle con, nb::handle name) {
  nb::object row =
      con.attr("execute")("SELECT installed FROM duckdb_extensions() WHERE extension_name = ?",
                          nb::make_tuple(name))
          .attr("fetchone")();
  return !row.is_none() && qpy::is_set(row[0]);
}

// The status of one name on an open connection.
const char* install_one(nb::handle duckdb, nb::handle con, nb::handle name,
                        const WheelRepositories& wheels) {
  if (!PyUnicode_Check(name.ptr())) return "failed";
  std::string text = qpy::text_form(name);
  if (!core::is_extension_name(text)) return "failed";
  try {
    if (listed_installed(con, name)) {
      return loads(duckdb, text) ? "already_installed" : repair(duckdb, con, text, wheels);
    }
    con.attr("execute")(core::install_statement(text, wheels.holding(text)));
    return "installed";
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    return "failed";
  }
}

// The extensions DuckDB lists as installed: built in (as json and parquet
// are) or installed before.
std::set<std::string> installed_names(nb::handle con) {
  nb::object rows =
      con.attr("execute")("SELECT extension_name FROM duckdb_extensions() WHERE installed")
          .attr("fetchall")();
  std::set<std::string> names;
  for (nb::handle row : rows) {
    nb::object name = row[0];
    names.insert(qpy::text_form(name));
  }
  return names;
}

// What a dry run reports: "already_installed" for what an installation
// would leave as it is (listed as installed, and it loads), "dry_run" for
// what it would install (everything, without DuckDB to ask). DuckDB's list
// is read once and each name is tried once, however often it is given.
nb::list dry_run_statuses(nb::handle duckdb, nb::handle con, nb::handle extensions) {
  std::set<std::string> installed = installed_names(con);
  std::map<std::string, bool> kept_by_name;
  nb::list result;
  for (nb::handle name : extensions) {
    bool kept = false;
    if (PyUnicode_Check(name.ptr())) {
      std::string text = qpy::text_form(name);
      if (core::is_extension_name(text) && installed.count(text)) {
        auto known = kept_by_name.find(text);
        if (known == kept_by_name.end()) {
          bool loaded = false;
          try {
            loaded = loads(duckdb, text);
          } catch (nb::python_error& error) {
            if (!qpy::is_ordinary(error)) throw;
          }
          known = kept_by_name.emplace(text, loaded).first;
        }
        kept = known->second;
      }
    }
    result.append(nb::make_tuple(name, kept ? "already_installed" : "dry_run"));
  }
  return result;
}

nb::list install_extensions(nb::handle extensions, nb::handle dry_run) {
  const bool dry = qpy::is_set(dry_run);
  nb::object duckdb, con;
  try {
    duckdb = qpy::modules::duckdb.get();
    con = duckdb.attr("connect")(":memory:");
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return statuses(extensions, dry ? "dry_run" : "failed");
  }

  // The connection is closed on every way out, as a `with` block closes it.
  return qpy::with_scope(con, [&](nb::handle) {
    if (dry) return dry_run_statuses(duckdb, con, extensions);
    nb::list result;
    WheelRepositories wheels = wheel_repositories(duckdb, con);
    for (nb::handle name : extensions) {
      result.append(nb::make_tuple(name, install_one(duckdb, con, name, wheels)));
    }
    return result;
  });
}

}  // namespace

NB_MODULE(engine_plugins, m) {
  nb::dict table;
  for (const auto& entry : core::kAdapterExtensions) {
    nb::list names;
    for (auto name : entry.extensions) names.append(qpy::py_text(name));
    table[qpy::py_text(entry.adapter_type)] = names;
  }
  m.attr("ADAPTER_TO_EXTENSIONS") = table;
  nb::list always;
  for (auto name : core::kAlwaysInstall) always.append(qpy::py_text(name));
  m.attr("ALWAYS_INSTALL") = always;

  m.def("get_required_extensions", &required_extensions, "adapter_types"_a.none(),
        "The DuckDB extensions that these adapter types need, with those every project needs; "
        "distinct and sorted.");
  m.def("install_extensions", &install_extensions, "extensions"_a.none(),
        "dry_run"_a.none() = false,
        "Installs each DuckDB extension; one (name, status) pair per name, in order.");
}
