// quorix.execution.home_delegate: runs a model on the default target through
// the framework's stock model execution, untouched.
#include <nanobind/nanobind.h>

#include <string>

#include "quorix/py/classes.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

const quorix::py::Logger kLog("quorix.execution.home_delegate");

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  nb::object name = quorix::py::attr_or_none(model, "name");
  kLog.info("QUORIX [" + quorix::py::text_form(name) + "]: home_delegate");
  // Nothing is caught: a failure of the stock execution is the framework's.
  return self.attr("ctx").attr("parent_execute")(model, manifest);
}

}  // namespace

NB_MODULE(home_delegate, m) {
  nb::object base = quorix::py::import_module("quorix.execution.base").attr("ExecutionStrategy");
  quorix::py::define_class(
      m, "HomeDelegateStrategy", base,
      {{"execute", quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())}},
      "Runs a model on the default target through the framework's stock execution.");
}
