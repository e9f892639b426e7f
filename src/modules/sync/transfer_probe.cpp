// quorix.sync.transfer_probe: finds the Sling executable, checks that it
// runs and reads its version, and when none runs has the engine's client
// package provide it (in a child interpreter, so that a fetch is bounded).
//
// Children start without a shell, each in a process group of its own, and
// are ended with everything they started when their time-out passes or the
// call is interrupted. Outcomes are values, never errors; nothing is logged.
// The search imports the client package in this process: the tool applies
// its runtime settings (quorix.runtime_env) first, so that the import finds
// the executable shipped with the package instead of fetching one.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/child_process.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/provisioning.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/children.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

constexpr const char* kModulePath = "quorix.sync.transfer_probe";
constexpr const char* kBootstrapProgram = "from sling import SLING_BIN; print(SLING_BIN)";

// A time-out of this module, read at each call.
nb::object timeout(const char* name) { return qpy::import_module(kModulePath).attr(name); }

struct ChildOutput {
  int status = 0;
  std::string output;  // standard output and standard error as they came, stripped
};

// Runs `args` (no shell) with the process environment. Nothing when it
// cannot start or does not end within `limit` seconds.
std::optional<ChildOutput> run_probe_child(const std::vector<nb::object>& args, nb::handle limit) {
  std::vector<std::string> argv;
  for (const nb::object& arg : args) argv.push_back(qpy::fs_path(arg));
  std::vector<std::string> env;
  for (const auto& [name, value] : qpy::process_environment()) env.push_back(name + "=" + value);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(nb::cast<double>(limit)));
  core::ChildWatch watch;
  watch.should_stop = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  core::ChildOutcome outcome;
  try {
    outcome = qpy::run_child_interruptible(argv, env, watch);
  } catch (core::RuntimeFailure&) {
    return std::nullopt;  // it cannot start
  }
  // 127: the file could not be executed (not executable, not a program),
  // as a shell reports a command it cannot run.
  if (outcome.stopped || outcome.exit_code == 127) return std::nullopt;
  return ChildOutput{outcome.exit_code, std::string(core::strip_space(outcome.output))};
}

// The last line of a text (what a program printed last).
std::string last_line(const std::string& text) {
  std::size_t newline = text.rfind('\n');
  return std::string(
      core::strip_space(newline == std::string::npos ? text : text.substr(newline + 1)));
}

// ---------------------------------------------------------------- operations

nb::object find_sling_bin() {
  try {
    nb::object bin = qpy::import_module("sling").attr("SLING_BIN");
    if (qpy::is_set(bin) && qpy::is_file(bin)) return bin;
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
  return qpy::import_module("shutil").attr("which")("sling");
}

nb::tuple get_sling_version(nb::handle sling_bin) {
  auto output =
      run_probe_child({nb::borrow(sling_bin), nb::str("--version")}, timeout("_PROBE_TIMEOUT"));
  if (!output) return nb::make_tuple(false, nb::none());
  return nb::make_tuple(true, qpy::py_text(core::version_from_output(output->output)));
}

bool bootstrap_sling() {
  nb::object interpreter = qpy::import_module("sys").attr("executable");
  auto output = run_probe_child({interpreter, nb::str("-c"), nb::str(kBootstrapProgram)},
                                timeout("_BOOTSTRAP_TIMEOUT"));
  if (!output || output->status != 0) return false;
  std::string bin = last_line(output->output);
  return !bin.empty() && qpy::is_file(qpy::py_text(bin));
}

nb::tuple check_sling() {
  nb::object bin = find_sling_bin();
  if (bin.is_none()) return nb::make_tuple(false, nb::none());
  return get_sling_version(bin);
}

// The version of a found executable that runs, or nothing.
std::optional<nb::object> working_version() {
  nb::object bin = find_sling_bin();
  if (bin.is_none()) return std::nullopt;
  nb::tuple probe = get_sling_version(bin);
  if (!qpy::is_set(probe[0])) return std::nullopt;
  return nb::borrow(probe[1]);
}

nb::tuple ensure_sling(nb::handle dry_run) {
  if (auto version = working_version()) return nb::make_tuple(true, *version, "installed");
  if (qpy::is_set(dry_run)) return nb::make_tuple(false, nb::none(), "dry_run");
  if (bootstrap_sling()) {
    if (auto version = working_version()) return nb::make_tuple(true, *version, "bootstrapped");
  }
  return nb::make_tuple(false, nb::none(), "not_found");
}

}  // namespace

NB_MODULE(transfer_probe, m) {
  // Seconds a child may run: the version probe, and the bootstrap child.
  m.attr("_PROBE_TIMEOUT") = 10.0;
  m.attr("_BOOTSTRAP_TIMEOUT") = 120.0;

  m.def("check_sling", &check_sling,
        "(available, version) of the Sling executable; (False, None) when none runs.");
  m.def("ensure_sling", &ensure_sling, "dry_run"_a.none() = false,
        "(available, version, status): 'installed', 'bootstrapped', 'dry_run' or 'not_found'.");
  m.def("_find_sling_bin", &find_sling_bin);
  m.def("_get_sling_version", &get_sling_version, "sling_bin"_a.none());
  m.def("_bootstrap_sling", &bootstrap_sling);
}
