/*
 * Builds Python classes at runtime by calling the base's metaclass with a name, a one-base tuple
 * and a namespace, then sets the class on the module. The helpers wrap functions as static or
 * class methods.
 */
#include "quorix/py/classes.hpp"

#include "quorix/py/imports.hpp"

namespace quorix::py {

nb::object define_class(nb::module_& module, const char* name, nb::handle base,
                        const Namespace& members, const char* doc) {
  nb::dict ns;
  for (const auto& [key, value] : members) ns[key.c_str()] = value;
  nb::object module_name = module.attr("__name__");
  ns["__module__"] = module_name;
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  // Using the base's own metaclass keeps the new class compatible with its base.
  nb::object metaclass = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  nb::object cls = metaclass(name, nb::make_tuple(base), ns);
  module.attr(name) = cls;
  return cls;
}

nb::object static_method_of(nb::object function) {
  return modules::builtins.attr("staticmethod")(function);
}

nb::object class_method_of(nb::object function) {
  return modules::builtins.attr("classmethod")(function);
}

}  // namespace quorix::py
