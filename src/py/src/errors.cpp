#include "quorix/py/errors.hpp"

#include <nanobind/stl/string.h>

#include "quorix/core/redact.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

bool is_ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }

namespace {

// Whole (a NUL does not cut it) and always encodable: an error text may hold
// lone surrogates, which are written as escapes.
std::string readable(nb::handle object) {
  nb::str text(object);
  PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (!encoded) throw nb::python_error();
  nb::bytes bytes = nb::steal<nb::bytes>(encoded);
  return std::string(bytes.c_str(), bytes.size());
}

// The text of an attribute when it is a text; empty otherwise.
std::string text_attr(nb::handle object, const char* name) {
  nb::object value = attr_or_none(object, name);
  return PyUnicode_Check(value.ptr()) ? readable(value) : std::string();
}

}  // namespace

std::string error_text(const nb::python_error& error) {
  nb::gil_scoped_acquire gil;
  return core::redact_secrets(readable(error.value()));
}

std::string error_kind(const nb::python_error& error) {
  nb::object name = nb::handle(Py_TYPE(error.value().ptr())).attr("__name__");
  return nb::cast<std::string>(name);
}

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
  nb::object yaml = quorix::py::modules::sys.attr("modules").attr("get")("yaml");
  if (yaml.is_none()) return error_text(error);
  nb::object yaml_error = yaml.attr("YAMLError");
  if (error.matches(yaml_error)) return kind;
  return error_text(error);
}

namespace {

// The error that `error` was raised from or while handling: its cause, else
// its context (unless `raise ... from None` hid it); None at the end.
nb::object earlier_error(nb::handle error) {
  nb::object cause = attr_or_none(error, "__cause__");
  if (!cause.is_none() || is_set(attr_or_none(error, "__suppress_context__"))) return cause;
  return attr_or_none(error, "__context__");
}

}  // namespace

DriverError driver_error(const nb::python_error& error) {
  nb::gil_scoped_acquire gil;
  DriverError found;
  nb::object origin = nb::borrow(error.value());
  // The SQLSTATE is wherever the chain holds one: a driver's error may be
  // the context, not the cause, of the adapter's (dbt-snowflake raises
  // without `from`). Both walks are bounded: a chain may loop back.
  nb::object link = origin;
  for (int depth = 0; depth < 32 && !link.is_none() && found.sqlstate.empty(); ++depth) {
    for (const char* name : {"pgcode", "sqlstate"}) {
      if (found.sqlstate.empty()) found.sqlstate = text_attr(link, name);
    }
    link = earlier_error(link);
  }
  // The message is the end of the cause chain's: the driver's where the
  // adapter raised from it, else the adapter's own (dbt-snowflake's masks
  // the row values that its driver's message may quote).
  for (int depth = 0; depth < 32; ++depth) {
    nb::object cause = attr_or_none(origin, "__cause__");
    if (cause.is_none()) break;
    origin = cause;
  }
  nb::object diag = attr_or_none(origin, "diag");
  std::string message = diag.is_none() ? std::string() : text_attr(diag, "message_primary");
  for (const char* name : {"pgerror", "msg"}) {
    if (message.empty()) message = text_attr(origin, name);
  }
  if (message.empty()) message = readable(origin);
  found.first_line = core::redact_secrets(core::first_line(message));
  return found;
}

void raise_from(const nb::python_error& cause, nb::handle type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "backslashreplace");
  if (!text) throw nb::python_error();
  nb::object error = nb::borrow(type)(nb::steal(text));
  nb::object cause_value = nb::borrow(cause.value());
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
