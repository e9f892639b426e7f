// quorix.execution.object_store_engine: the bucket variant of the federated
// engine. A bucket has no SQL compute, so its models always go through the
// cache; this strategy only announces that and runs the federated run.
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

const quorix::py::Logger kLog("quorix.execution.object_store_engine");

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  // A missing model or resolution is the federated engine's error result.
  nb::object ctx = self.attr("ctx");
  nb::object resolution = quorix::py::attr_or_none(ctx, "resolution");
  std::string name = quorix::py::attr_text(model, "name");
  std::string target = quorix::py::attr_text(resolution, "target");
  kLog.info("QUORIX [" + name + "]: bucket target '" + target + "' \u2192 forced extraction path");
  nb::object base = quorix::py::import_module("quorix.execution.federated_engine")
                        .attr("FederatedEngineStrategy");
  return base.attr("execute")(self, model, manifest);
}

}  // namespace

NB_MODULE(object_store_engine, m) {
  nb::object base = quorix::py::import_module("quorix.execution.federated_engine")
                        .attr("FederatedEngineStrategy");
  quorix::py::define_class(
      m, "ObjectStoreEngineStrategy", base,
      {{"execute", quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())}},
      "Runs a model whose target is a bucket through the federated engine.");
}
