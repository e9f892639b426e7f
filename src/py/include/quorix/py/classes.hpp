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

// Calls `body` between the __enter__ and __exit__ of a context manager,
// passing the __enter__ result; the manager sees a Python error raised by the
// body, as a `with` statement would show it.
template <typename Body>
auto with_scope(nb::handle manager, Body&& body) {
  nb::object entered = manager.attr("__enter__")();
  try {
    if constexpr (std::is_void_v<decltype(body(entered))>) {
      body(entered);
      manager.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } else {
      auto result = body(entered);
      manager.attr("__exit__")(nb::none(), nb::none(), nb::none());
      return result;
    }
  } catch (nb::python_error& error) {
    nb::object suppressed =
        manager.attr("__exit__")(error.type(), error.value(), error.traceback());
    if (!nb::cast<bool>(suppressed)) throw;
    if constexpr (!std::is_void_v<decltype(body(entered))>) return decltype(body(entered)){};
  } catch (std::exception& error) {
    // A C++ failure is shown to the manager as the RuntimeError it becomes.
    nb::object runtime_error = nb::borrow(PyExc_RuntimeError);
    manager.attr("__exit__")(runtime_error, runtime_error(error.what()), nb::none());
    throw;
  }
}

}  // namespace quorix::py
