/*
 * Turns Python exceptions into message text and raises errors of the program's own kinds. Texts
 * are UTF-8 with secrets redacted. safe_error_text gives only a position for decode and PyYAML
 * errors instead of their full text. raise_from builds a new exception chained to a caught one and
 * leaves it set for nanobind to throw.
 */
#include "quorix/py/errors.hpp"

#include <nanobind/stl/string.h>

#include "quorix/core/redact.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

// Ordinary means derived from Exception, which excludes KeyboardInterrupt and SystemExit.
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

std::string error_kind(const nb::python_error& error) {
  nb::object name = nb::handle(Py_TYPE(error.value().ptr())).attr("__name__");
  return nb::cast<std::string>(name);
}

// Example: a UnicodeDecodeError whose start is 7 yields "UnicodeDecodeError at byte 7".
std::string safe_error_text(const nb::python_error& error) {
  nb::handle value = error.value();
  std::string kind = error_kind(error);
  if (error.matches(PyExc_UnicodeDecodeError)) {
    nb::object start = value.attr("start");
    return kind + " at byte " + text_form(start);
  }
  // PyYAML's marked errors carry where the parser stopped; their text
  // quotes the lines around it.
  for (const char* attr : {"problem_mark", "context_mark"}) {
    nb::object mark = attr_or_none(value, attr);
    if (mark.is_none() || !nb::hasattr(mark, "line")) continue;
    nb::object mark_line = mark.attr("line");
    nb::object mark_column = mark.attr("column");
    long line = nb::cast<long>(mark_line) + 1;
    long column = nb::cast<long>(mark_column) + 1;
    return kind + " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  // Looks yaml up in sys.modules without importing it. If yaml was never loaded, the error cannot
  // be one of its types.
  nb::object yaml = quorix::py::import_module("sys").attr("modules").attr("get")("yaml");
  if (yaml.is_none()) return error_text(error);
  nb::object yaml_error = yaml.attr("YAMLError");
  // Other YAML errors give only their type name.
  if (error.matches(yaml_error)) return kind;
  return error_text(error);
}

void raise_from(const nb::python_error& cause, nb::handle type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "backslashreplace");
  if (!text) throw nb::python_error();
  nb::object error = nb::borrow(type)(nb::steal(text));
  nb::object cause_value = nb::borrow(cause.value());
  // Cause and context each take their own reference to the original, and PyErr_SetRaisedException
  // takes over the new error's reference.
  PyException_SetCause(error.ptr(), cause_value.inc_ref().ptr());
  PyException_SetContext(error.ptr(), cause_value.inc_ref().ptr());
  PyErr_SetRaisedException(error.release().ptr());
  throw nb::python_error();
}

void raise_invalid(const std::string& message) { throw core::InvalidValue(message); }

void raise_runtime(const std::string& message) {
  throw core::RuntimeFailure(core::redact_secrets(message));
}

}  // namespace quorix::py
