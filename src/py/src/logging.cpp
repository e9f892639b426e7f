#include "quorix/py/logging.hpp"

#include <nanobind/stl/string.h>

#include "quorix/core/redact.hpp"
#include "quorix/py/imports.hpp"

namespace quorix::py {

nb::object Logger::logger() const {
  return quorix::py::modules::logging.attr("getLogger")(nb::str(name_.c_str(), name_.size()));
}

bool Logger::enabled_for(int level) const {
  return nb::cast<bool>(logger().attr("isEnabledFor")(level));
}

void Logger::log(int level, const std::string& message) const {
  nb::object target = logger();
  if (!nb::cast<bool>(target.attr("isEnabledFor")(level))) return;
  // "%s" keeps a stray percent sign in the message from being formatted.
  std::string line = core::redact_secrets(message);
  target.attr("log")(level, "%s", nb::str(line.c_str(), line.size()));
}

}  // namespace quorix::py
