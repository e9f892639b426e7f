#include "quorix/py/errors.hpp"

#include "quorix/core/redact.hpp"

namespace quorix::py {

bool is_ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }

std::string error_text(const nb::python_error& error) {
  nb::gil_scoped_acquire gil;
  // Whole (a NUL does not cut it) and always encodable: an error text may
  // hold lone surrogates, which are written as escapes.
  nb::str text(error.value());
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (!encoded) throw nb::python_error();
  nb::bytes bytes = nb::steal<nb::bytes>(encoded);
  return core::redact_secrets(std::string_view(bytes.c_str(), bytes.size()));
}

void raise_invalid(const std::string& message) { throw core::InvalidValue(message); }

void raise_runtime(const std::string& message) {
  throw core::RuntimeFailure(core::redact_secrets(message));
}

}  // namespace quorix::py
