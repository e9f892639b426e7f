/*
 * Converts Python objects from the Python side into C++ strings, truth values and core::Value
 * records, and raises nb::python_error whenever the Python C API reports a failure. Key lookups
 * all go through the local lookup helper, which reads dicts directly and other mappings through
 * item access, and turns a missing key into an empty optional. PyConfigView builds on it: get and
 * get_in find a value, then keep stores the found object in kept_ and to_value records a raw
 * pointer to it in origin. A later get_in can therefore hand that same object back to Python as a
 * map or a key. Text conversions end in text_form, which uses the UTF-8 size so that embedded NULs
 * survive.
 */
#include "quorix/py/values.hpp"

#include "quorix/py/imports.hpp"
#include "quorix/py/objects.hpp"

namespace quorix::py {
namespace {

// Dicts directly, other mappings through __getitem__. Nothing when the key
// is absent; raises for anything but a missing key.
std::optional<nb::object> lookup(PyObject* map, PyObject* key) {
  // PyDict_GetItemWithError returns null both for a missing key and on error, so PyErr_Occurred
  // tells the two apart; an unhashable key, for example, raises TypeError, which is rethrown.
  if (PyDict_Check(map)) {
    PyObject* found = PyDict_GetItemWithError(map, key);
    if (!found) {
      if (PyErr_Occurred()) throw nb::python_error();
      return std::nullopt;
    }
    // The reference from the dict is borrowed, so a new one is taken before returning.
    return nb::borrow(found);
  }
  // PyObject_GetItem returns a new reference, hence the steal below. Only KeyError counts as
  // absent, and it is cleared so that no exception stays pending.
  PyObject* found = PyObject_GetItem(map, key);
  if (!found) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw nb::python_error();
  }
  return nb::steal(found);
}

}  // namespace

bool is_map(nb::handle value) {
  // Dicts and dict subclasses pass without importing collections.abc; any other value must be an
  // instance of Mapping, either by inheritance or by registration.
  if (PyDict_Check(value.ptr())) return true;
  nb::object abc = modules::collections_abc.get();
  nb::object mapping = abc.attr("Mapping");
  return nb::isinstance(value, mapping);
}

std::string fs_path(nb::handle path) {
  PyObject* encoded = nullptr;
  // Accepts str, bytes or os.PathLike and gives a new bytes object in the filesystem encoding,
  // owned by the steal below; the bytes need not be UTF-8.
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
  nb::bytes bytes = nb::steal<nb::bytes>(encoded);
  return std::string(bytes.c_str(), bytes.size());
}

std::string text_form(nb::handle value) {
  // With its size: a NUL inside the text must not cut it short.
  nb::str text = PyUnicode_Check(value.ptr()) ? nb::borrow<nb::str>(value) : nb::str(value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw nb::python_error();
  return std::string(data, static_cast<size_t>(size));
}

std::string attr_text(nb::handle obj, const char* name) {
  auto value = get_attr(obj, name);
  // When get_attr gives nothing or a falsy value such as None, "" or 0, the result is the same
  // empty string.
  return value && is_set(*value) ? text_form(*value) : std::string();
}

std::string config_type(nb::handle output_config) { return given_text(output_config, "type"); }

std::string path_text(nb::handle path) {
  nb::object native = nb::steal(PyOS_FSPath(path.ptr()));
  if (!native.is_valid()) throw nb::python_error();
  if (PyBytes_Check(native.ptr())) {
    // The filesystem decoding can keep undecodable bytes as lone surrogates; the UTF-8 conversion
    // in text_form then fails with the UnicodeError handled below.
    native = nb::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(native.ptr()),
                                                        PyBytes_GET_SIZE(native.ptr())));
    if (!native.is_valid()) throw nb::python_error();
  }
  try {
    return text_form(native);
  } catch (nb::python_error& error) {
    // Only UnicodeError is translated; every other error keeps its type.
    if (!error.matches(PyExc_UnicodeError)) throw;
    // Bytes of another encoding, kept by Python as lone surrogates. Raised
    // as a Python error, like every other failure of a path argument here.
    std::string message = "path " + text_form(nb::repr(path)) + " is not UTF-8 text";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw nb::python_error();
  }
}

bool is_file(nb::handle path) { return is_set(modules::os_path.attr("isfile")(path)); }

bool is_set(nb::handle value) {
  int truth = PyObject_IsTrue(value.ptr());
  // -1 means __bool__ or __len__ raised; that is rethrown rather than read as false.
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

bool is_given(nb::handle map, const char* key) { return get_given(map, key).has_value(); }

std::optional<nb::object> get_given(nb::handle map, const char* key) {
  nb::str py_key(key);
  return lookup(map.ptr(), py_key.ptr());
}

std::optional<nb::object> get_given(nb::handle map, nb::handle key) {
  return lookup(map.ptr(), key.ptr());
}

std::string given_text(nb::handle map, const char* key) {
  // When present gives nothing, the result is an empty string, exactly as for a missing key.
  auto value = present(get_given(map, key));
  return value ? text_form(*value) : std::string();
}

core::Value to_value(nb::handle value) {
  core::Value v;
  // origin does not own the object; it stays valid only while another reference is held, such as
  // the one PyConfigView::keep stores.
  v.origin = value.ptr();
  PyObject* obj = value.ptr();
  // None returns here with kind, text and set left at core::Value's defaults.
  if (obj == Py_None) return v;
  if (PyUnicode_Check(obj)) {
    v.kind = core::Kind::Text;
  } else if (PyBool_Check(obj)) {
    v.kind = core::Kind::Bool;
  } else if (PyLong_Check(obj) || PyFloat_Check(obj)) {
    v.kind = core::Kind::Number;
  } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
    v.kind = core::Kind::List;
  } else if (is_map(value)) {
    v.kind = core::Kind::Map;
  } else {
    v.kind = core::Kind::Other;
  }
  // Every value other than None gets its str() text and its truthiness, so the list [1] gets text
  // "[1]" and set true.
  v.text = text_form(value);
  v.set = is_set(value);
  return v;
}

std::optional<core::Value> PyConfigView::get(std::string_view key) const {
  nb::str py_key(key.data(), key.size());
  return keep(lookup(map_.ptr(), py_key.ptr()));
}

std::optional<core::Value> PyConfigView::get_in(const core::Value& map,
                                                const core::Value& key) const {
  // A key taken from an earlier lookup reuses its Python object, so an int key stays an int; a key
  // without an origin is rebuilt as a str from its text.
  nb::object py_key = key.origin ? nb::borrow(static_cast<PyObject*>(const_cast<void*>(key.origin)))
                                 : nb::object(nb::str(key.text.data(), key.text.size()));
  return keep(lookup(static_cast<PyObject*>(const_cast<void*>(map.origin)), py_key.ptr()));
}

std::optional<core::Value> PyConfigView::keep(std::optional<nb::object> found) const {
  if (!found) return std::nullopt;
  // Values point at their objects; hold them for as long as the view lives.
  kept_.push_back(*found);
  return to_value(kept_.back());
}

std::string unicode_lower(std::string_view text) {
  // Goes through Python's str.lower, so lowering follows Unicode case rules and not ASCII alone.
  return text_form(py_text(text).attr("lower")());
}

std::string PyConfigView::lower(std::string_view text) const { return unicode_lower(text); }

}  // namespace quorix::py
