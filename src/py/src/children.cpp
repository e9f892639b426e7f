/*
 * Connects child processes to Python. It reads the environment as raw bytes and runs a child with
 * the GIL released while still honouring Python signals. The stop check first asks the caller's
 * predicate, then takes the GIL to poll signals. It captures any raised error and rethrows it
 * after the child finishes.
 */
#include "quorix/py/children.hpp"

#include <nanobind/nanobind.h>

#include <optional>

#include "quorix/py/imports.hpp"

namespace quorix::py {

namespace nb = nanobind;

namespace {

std::string bytes_text(nb::handle value) {
  nb::bytes bytes = nb::borrow<nb::bytes>(value);
  return std::string(bytes.c_str(), bytes.size());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> entries;
  // environb holds bytes, so entries that are not UTF-8 pass through unchanged.
  nb::object environ = import_module("os").attr("environb");
  for (nb::handle item : environ.attr("items")()) {
    entries.emplace_back(bytes_text(item[0]), bytes_text(item[1]));
  }
  return entries;
}

core::ChildOutcome run_child_interruptible(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env,
                                           core::ChildWatch watch) {
  std::optional<nb::python_error> signal;
  auto caller_stop = std::move(watch.should_stop);
  watch.should_stop = [&] {
    if (caller_stop && caller_stop()) return true;
    nb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    signal.emplace();  // takes the pending error
    return true;
  };
  core::ChildOutcome outcome;
  {
    nb::gil_scoped_release unlocked;
    outcome = core::run_child(argv, env, watch);
  }
  // Rethrown only after the release scope has ended and the GIL is held again.
  if (signal) throw *signal;
  return outcome;
}

}  // namespace quorix::py
