#include "quorix/py/errors.hpp"

#include "quorix/core/redact.hpp"

namespace quorix::py {

bool is_ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }

std::string error_text(const nb::python_error& error) {
  nb::gil_scoped_acquire gil;
  return core::redact_secrets(nb::str(error.value()).c_str());
}

void raise_invalid(const std::string& message) { throw core::InvalidValue(message); }

void raise_runtime(const std::string& message) {
  throw core::RuntimeFailure(core::redact_secrets(message));
}

}  // namespace quorix::py
