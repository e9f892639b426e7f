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

// The database file of the framework's adapter when it is a DuckDB one, else
// None.
nb::object duckdb_file_of(nb::handle adapter) {
  nb::object config = quorix::py::attr_or_none(adapter, "config");
  nb::object credentials = quorix::py::attr_or_none(config, "credentials");
  nb::object type = quorix::py::attr_or_none(credentials, "type");
  if (!PyUnicode_Check(type.ptr()) || quorix::py::text_form(type) != "duckdb") return nb::none();
  return quorix::py::attr_or_none(credentials, "path");
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  nb::object name = quorix::py::attr_or_none(model, "name");
  kLog.info("QUORIX [" + quorix::py::text_form(name) + "]: home_delegate");
  nb::object ctx = self.attr("ctx");
  nb::object parent = ctx.attr("parent_execute");
  nb::object adapter = quorix::py::attr_or_none(ctx, "adapter");
  nb::object path = duckdb_file_of(adapter);
  // Nothing is caught: a failure of the stock execution is the framework's.
  if (path.is_none()) return parent(model, manifest);
  // The framework runs the model on a DuckDB file in this process: no engine
  // run starts on the file until the model's connection is released.
  nb::object use = quorix::py::modules::transfer_driver.attr("DuckdbFileUse")(path);
  return quorix::py::with_scope(use, [&](nb::handle) {
    nb::object result = parent(model, manifest);
    adapter.attr("release_connection")();
    return result;
  });
}

}  // namespace

NB_MODULE(home_delegate, m) {
  nb::object base = quorix::py::modules::execution_base.attr("ExecutionStrategy");
  quorix::py::define_class(
      m, "HomeDelegateStrategy", base,
      {{"execute", quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())}},
      "Runs a model on the default target through the framework's stock execution.");
}
