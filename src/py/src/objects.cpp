/*
 * Helpers that read optional Python attributes without raising AttributeError, mapping None or
 * missing values to std::nullopt or a fallback. LockGuard acquires a Python lock object and
 * releases it at most once, either by release() or in its destructor.
 */
#include "quorix/py/objects.hpp"

namespace quorix::py {

std::optional<nb::object> present(nb::handle value) {
  // An invalid (null) handle counts as absent, just as None does.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return nb::borrow(value);
}

std::optional<nb::object> present(std::optional<nb::object> value) {
  if (!value || value->is_none()) return std::nullopt;
  return value;
}

std::optional<nb::object> get_attr(nb::handle obj, nb::handle name) {
  PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int rc = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &found);
  if (rc < 0) throw nb::python_error();
  if (rc == 0) return std::nullopt;
#else
  found = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
#endif
  // found is a new reference, so it is stolen, not borrowed.
  return nb::steal(found);
}

std::optional<nb::object> get_attr(nb::handle obj, const char* name) {
  nb::str key(name);
  return get_attr(obj, key);
}

std::optional<nb::object> present_attr(nb::handle obj, const char* name) {
  return present(get_attr(obj, name));
}

nb::object attr_or(nb::handle obj, nb::handle name, nb::handle fallback) {
  auto found = get_attr(obj, name);
  // An attribute whose value is None is returned as None; only a missing one takes the fallback.
  return found ? std::move(*found) : nb::borrow(fallback);
}

nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback) {
  auto found = get_attr(obj, name);
  return found ? std::move(*found) : nb::borrow(fallback);
}

nb::object attr_or_none(nb::handle obj, const char* name) { return attr_or(obj, name, Py_None); }

LockGuard::LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) {
  lock_.attr("acquire")();
  held_ = true;
}

void LockGuard::release() {
  // held_ is cleared before the call, so a release that raises is not tried again by the
  // destructor.
  if (!held_) return;
  held_ = false;
  lock_.attr("release")();
}

LockGuard::~LockGuard() {
  if (!held_) return;
  // Runs while an error may be on its way out: keep that error, and report
  // a failing release without raising.
  nb::error_scope keep;
  try {
    release();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError)) error.discard_as_unraisable("releasing a lock");
  }
}

}  // namespace quorix::py
