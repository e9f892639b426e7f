// Classes whose base is a Python class (dbt's runners, the execution
// strategy base), built at module init by calling the base's metaclass.
//
// Methods are nb::cpp_function objects made with nb::is_method(); they must
// not capture nb::object values (that makes uncollectable cycles): look
// the class up at call time instead.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorix::py {

namespace nb = nanobind;

using Namespace = std::vector<std::pair<std::string, nb::object>>;

// type(base)(name, (base,), namespace) with __module__ and __qualname__ set;
// the class is also stored as module.<name>.
nb::object define_class(nb::module_& module, const char* name, nb::handle base,
                        const Namespace& members, const char* doc = nullptr);

// Members for a class built by define_class, named as Python sees them: a
// method (its first parameter the instance), a static method and a class
// method (its first parameter the class). `extra` are nanobind's argument
// annotations ("model"_a.none(), ...) and a docstring.
template <typename Func, typename... Extra>
nb::object method(const char* name, Func&& func, const Extra&... extra) {
  return nb::cpp_function(std::forward<Func>(func), nb::is_method(), nb::name(name), extra...);
}

nb::object static_method_of(nb::object function);
nb::object class_method_of(nb::object function);

template <typename Func, typename... Extra>
nb::object static_method(const char* name, Func&& func, const Extra&... extra) {
  return static_method_of(nb::cpp_function(std::forward<Func>(func), nb::name(name), extra...));
}

template <typename Func, typename... Extra>
nb::object class_method(const char* name, Func&& func, const Extra&... extra) {
  return class_method_of(nb::cpp_function(std::forward<Func>(func), nb::name(name), extra...));
}

// Calls `body` between the __enter__ and __exit__ of a context manager,
// passing the __enter__ result; the manager sees a Python error raised by the
// body, as a `with` statement would show it, and may suppress it. __exit__
// runs exactly once.
template <typename Body>
auto with_scope(nb::handle manager, Body&& body) {
  using Result = decltype(body(std::declval<nb::object&>()));
  nb::object entered = manager.attr("__enter__")();
  // The manager's verdict on an error: true when it suppressed it.
  auto exit_with = [&](nb::handle type, nb::handle value, nb::handle traceback) {
    // An error raised from C++ may carry no traceback: pass None then.
    auto or_none = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
    nb::object suppressed =
        manager.attr("__exit__")(or_none(type), or_none(value), or_none(traceback));
    int truth = PyObject_IsTrue(suppressed.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  };
  if constexpr (std::is_void_v<Result>) {
    try {
      body(entered);
    } catch (nb::python_error& error) {
      if (!exit_with(error.type(), error.value(), error.traceback())) throw;
      return;
    } catch (std::exception& error) {
      // A C++ failure is shown to the manager as the RuntimeError it becomes.
      nb::object runtime_error = nb::borrow(PyExc_RuntimeError);
      exit_with(runtime_error, runtime_error(error.what()), nb::none());
      throw;
    }
    exit_with(nb::none(), nb::none(), nb::none());
  } else {
    Result result{};
    try {
      result = body(entered);
    } catch (nb::python_error& error) {
      if (!exit_with(error.type(), error.value(), error.traceback())) throw;
      return Result{};
    } catch (std::exception& error) {
      nb::object runtime_error = nb::borrow(PyExc_RuntimeError);
      exit_with(runtime_error, runtime_error(error.what()), nb::none());
      throw;
    }
    exit_with(nb::none(), nb::none(), nb::none());
    return result;
  }
}

}  // namespace quorix::py
