// Python objects held or looked up from C++: "present and not None",
// attributes that may be missing, references kept past a call, and a
// Python lock held for a C++ scope.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace quorix::py {

namespace nb = nanobind;

// The object when it is there and not None (an empty handle, a missing map
// entry and None all give nothing).
std::optional<nb::object> present(nb::handle value);
std::optional<nb::object> present(std::optional<nb::object> value);

// The attribute, or nothing when the object lacks it (only AttributeError
// means "lacks it"; any other error raises).
std::optional<nb::object> get_attr(nb::handle obj, nb::handle name);
std::optional<nb::object> get_attr(nb::handle obj, const char* name);

// The attribute when the object has it and it is not None.
std::optional<nb::object> present_attr(nb::handle obj, const char* name);

// The attribute, or `fallback` (None unless given) when the object lacks it.
nb::object attr_or(nb::handle obj, nb::handle name, nb::handle fallback);
nb::object attr_or(nb::handle obj, const char* name, nb::handle fallback);
nb::object attr_or_none(nb::handle obj, const char* name);

// A reference held past a call, for example in a static table of interned
// names: released while the interpreter runs, left alone once it has
// finalised (a static's destructor runs after that).
class OwnedRef {
 public:
  OwnedRef() = default;
  explicit OwnedRef(nb::object object) : object_(std::move(object)) {}
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&&) = default;
  OwnedRef& operator=(OwnedRef&&) = default;
  ~OwnedRef() {
    if (!Py_IsInitialized()) (void)object_.release();
  }

  nb::handle get() const { return object_; }
  PyObject* ptr() const { return object_.ptr(); }
  explicit operator bool() const { return object_.is_valid(); }

 private:
  nb::object object_;
};

// Holds a Python lock (anything with acquire() and release(), such as a
// threading.Lock, whose blocking acquire lets other threads run) from
// construction to the end of the scope, whatever way the scope ends.
// release() gives it back early and raises what the lock raises; hand_over()
// ends the scope with the lock still taken, for a caller that releases it
// later. On the way out, a lock that someone else has freed meanwhile
// (threading.Lock's RuntimeError) is left as it is and the error in flight
// stays the one that reaches the caller; any other failing release is
// reported as unraisable.
class LockGuard {
 public:
  explicit LockGuard(nb::handle lock);
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();

  void release();
  void hand_over() { held_ = false; }
  bool held() const { return held_; }

 private:
  nb::object lock_;
  bool held_ = false;
};

}  // namespace quorix::py
