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

#include <optional>
#include <string>

#include "quorix/core/provisioning.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

constexpr const char* kBootstrapProgram = "from sling import SLING_BIN; print(SLING_BIN)";

// A time-out of this module, read at each call.
nb::object timeout(const char* name) { return qpy::modules::transfer_probe.attr(name); }

struct ChildOutput {
  long status = 0;
  std::string out;  // standard output, stripped
  std::string err;  // standard error, stripped
};

// Ends a child and every process of its group, and reaps it.
void end_group(nb::handle process) {
  nb::module_ os = qpy::modules::os.get();
  try {
    os.attr("killpg")(process.attr("pid"), qpy::modules::signal.attr("SIGKILL"));
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_OSError)) throw;  // already gone
  }
  process.attr("wait")();
  for (const char* stream : {"stdout", "stderr"}) {
    nb::object pipe = process.attr(stream);
    if (!pipe.is_none()) pipe.attr("close")();
  }
}

// Runs `args` (no shell) with its output captured as text. Nothing when it
// cannot start or does not end within `limit` seconds.
std::optional<ChildOutput> run_child(nb::handle args, nb::handle limit) {
  nb::module_ subprocess = qpy::modules::subprocess.get();
  nb::object process;
  try {
    process = subprocess.attr("Popen")(args, "stdout"_a = subprocess.attr("PIPE"),
                                       "stderr"_a = subprocess.attr("PIPE"), "text"_a = true,
                                       "start_new_session"_a = true);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_OSError)) throw;
    return std::nullopt;
  }
  nb::object streams;
  try {
    streams = process.attr("communicate")("timeout"_a = limit);
  } catch (nb::python_error& error) {
    end_group(process);
    if (error.matches(subprocess.attr("TimeoutExpired"))) return std::nullopt;
    throw;
  } catch (...) {
    end_group(process);
    throw;
  }
  ChildOutput output;
  output.status = nb::cast<long>(process.attr("returncode"));
  output.out = std::string(core::strip_space(qpy::text_form(streams[0])));
  output.err = std::string(core::strip_space(qpy::text_form(streams[1])));
  return output;
}

// ---------------------------------------------------------------- operations

nb::object find_sling_bin() {
  try {
    nb::object bin = qpy::modules::sling.attr("SLING_BIN");
    if (qpy::is_set(bin) && qpy::is_file(bin)) return bin;
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
  return qpy::modules::shutil.attr("which")("sling");
}

nb::tuple get_sling_version(nb::handle sling_bin) {
  auto output = run_child(nb::make_tuple(sling_bin, "--version"), timeout("_PROBE_TIMEOUT"));
  if (!output) return nb::make_tuple(false, nb::none());
  const std::string& text = output->out.empty() ? output->err : output->out;
  return nb::make_tuple(true, qpy::py_text(core::version_from_output(text)));
}

bool bootstrap_sling() {
  nb::object interpreter = qpy::modules::sys.attr("executable");
  auto output = run_child(nb::make_tuple(interpreter, "-c", kBootstrapProgram),
                          timeout("_BOOTSTRAP_TIMEOUT"));
  if (!output || output->status != 0 || output->out.empty()) return false;
  return qpy::is_file(qpy::py_text(output->out));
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
