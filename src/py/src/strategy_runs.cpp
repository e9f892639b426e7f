#include "quorix/py/strategy_runs.hpp"

#include <nanobind/stl/tuple.h>

#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

LoadMode LoadMode::read(nb::handle answer) {
  auto [mode, primary_key, update_key] =
      nb::cast<std::tuple<nb::object, nb::object, nb::object>>(answer);
  return {mode, primary_key, update_key};
}

bool LoadMode::full_refresh() const { return mode.equal(nb::str("full-refresh")); }

nb::object run_project_dir(nb::handle run_config) {
  nb::object dir = attr_or_none(attr_or_none(run_config, "args"), "PROJECT_DIR");
  return is_set(dir) ? dir : nb::object(nb::str("."));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

nb::object failed_run_result(nb::handle self, nb::handle model, const StrategyLabel& who,
                             std::chrono::steady_clock::time_point start,
                             const std::string& error_text) {
  double elapsed = seconds_since(start);
  nb::object ctx = self.attr("ctx");
  nb::object resolution = attr_or_none(ctx, "resolution");
  nb::object resolved_target = attr_or_none(resolution, "target");
  std::string target = resolved_target.is_none() ? "unknown" : text_form(resolved_target);
  std::string adapter_type;
  try {
    nb::object catalog = attr_or_none(ctx, "credential_catalog");
    adapter_type = config_type(catalog.attr("get_output_config")(py_text(target)));
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
  }
  std::string message = std::string(who.label) + " '" + attr_text(model, "name") +
                        "' (target: " + target + ", adapter: " + adapter_type + "): " + error_text +
                        "\n    Check logs/quorix.log for full details.";
  who.log.error(message);
  nb::object run_status = import_module(who.module_path).attr("RunStatus");
  nb::object error = run_status.attr("Error");
  return self.attr("_make_result")(model, error, py_text(message), elapsed);
}

}  // namespace quorix::py
