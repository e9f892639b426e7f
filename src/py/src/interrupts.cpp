/*
 * Asks the Python transfer driver's transfers_interrupted() whether the run is being interrupted;
 * refuse_when_interrupted turns a true answer into a RuntimeFailure naming the refused step.
 */
#include "quorix/py/interrupts.hpp"

#include <nanobind/nanobind.h>

#include "quorix/core/errors.hpp"
#include "quorix/py/imports.hpp"

namespace quorix::py {

bool interrupted() {
  nb::object check =
      import_module("quorix.extraction.transfer_driver").attr("transfers_interrupted");
  return nb::cast<bool>(check());
}

void refuse_when_interrupted(const std::string& what) {
  if (interrupted()) {
    throw core::RuntimeFailure(what + " was not done: the run is being interrupted");
  }
}

}  // namespace quorix::py
