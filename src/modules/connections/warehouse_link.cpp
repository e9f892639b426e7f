// quorix.connections.warehouse_link: the bridge to dbt's adapter plugins.
// Loads an adapter type's plugin, fetches its relation class, and renders
// relation references in that warehouse's quoting. Stateless; the factory is
// imported on every call.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorix/core/relation_text.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

const qpy::Logger kLog("quorix.connections.warehouse_link");

// The factory is looked up on every call and is never cached in this module.
nb::object factory() { return quorix::py::modules::dbt_adapter_factory.attr("FACTORY"); }

// Returns false instead of raising when the plugin load fails with an error that qpy::is_ordinary
// accepts. The failure is logged only at debug level.
bool load_adapter_plugin(nb::handle adapter_type) {
  try {
    factory().attr("load_plugin")(adapter_type);
    return true;
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug("Could not load adapter plugin '" + qpy::text_form(adapter_type) + "'");
    return false;
  }
}

nb::object get_relation_class(nb::handle adapter_type) {
  // A plugin that fails to load skips get_relation_class_by_name entirely and gives None.
  if (!load_adapter_plugin(adapter_type)) return nb::none();
  try {
    return factory().attr("get_relation_class_by_name")(adapter_type);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    return nb::none();
  }
}

// The relation is created with keyword arguments, so the parameter order here does not matter to
// the adapter. Its render() result is returned as text.
std::string render(nb::handle relation_class, nb::handle database, nb::handle schema,
                   nb::handle identifier) {
  nb::object relation = relation_class.attr("create")("database"_a = database, "schema"_a = schema,
                                                      "identifier"_a = identifier);
  return qpy::text_form(relation.attr("render")());
}

// The Python signature takes database last and defaults it to None. The C++ call to render
// reorders the arguments to database, schema, identifier.
nb::object render_relation(nb::handle adapter_type, nb::handle schema, nb::handle identifier,
                           nb::handle database) {
  nb::object relation_class = get_relation_class(adapter_type);
  if (relation_class.is_none()) return nb::none();
  return quorix::py::py_text(render(relation_class, database, schema, identifier));
}

// A part of a source node as the text forms use it: nothing is absent.
std::string part_text(nb::handle part) {
  return part.is_none() ? std::string() : qpy::text_form(part);
}

nb::object rerender_source_refs(nb::handle compiled_sql, nb::handle source_nodes,
                                nb::handle target_type) {
  nb::object relation_class = get_relation_class(target_type);
  // Without a relation class, the caller's SQL object is returned itself, unchanged.
  if (relation_class.is_none()) return nb::borrow(compiled_sql);

  std::string sql = qpy::text_form(compiled_sql);
  for (nb::handle node : source_nodes) {
    // A node with a wrong length aborts the whole call; nothing rewritten so far is returned.
    if (nb::len(node) != 3) {
      qpy::raise_invalid(
          "A source node must hold exactly three items (database, schema, "
          "identifier); got " +
          std::to_string(nb::len(node)));
    }
    // The database is used only to build the texts to search for. The replacement text is rendered
    // without it, from schema and identifier alone.
    nb::object database = node[0], schema = node[1], identifier = node[2];
    // Rendered before any search, for every node: its errors surface even
    // when the SQL never names the source.
    std::string target_ref = render(relation_class, nb::none(), schema, identifier);

    std::vector<std::string> candidates =
        core::relation_text_forms(part_text(database), part_text(schema), part_text(identifier));
    // Longer forms are tried first, so a form that contains a shorter one wins. The stable sort
    // keeps relation_text_forms' order among forms of equal length.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& candidate : candidates) {
      if (core::contains_whole_name(sql, candidate)) {
        sql = core::replace_whole_names(sql, candidate, target_ref);
        // Only the first form found is replaced for each node; other forms of the same source stay
        // as written.
        break;
      }
    }
  }
  // Nodes are applied in order to the same text, so a later node searches SQL already rewritten by
  // earlier ones.
  return qpy::py_text(sql);
}

}  // namespace

// Every bound parameter accepts None from Python; each function's own checks decide what None
// does.
NB_MODULE(warehouse_link, m) {
  m.def("load_adapter_plugin", &load_adapter_plugin, "adapter_type"_a.none(),
        "Loads the dbt adapter plugin of a type; False when it cannot be loaded.");
  m.def("get_relation_class", &get_relation_class, "adapter_type"_a.none(),
        "The relation class of an adapter type, or None.");
  m.def("render_relation", &render_relation, "adapter_type"_a.none(), "schema"_a.none(),
        "identifier"_a.none(), "database"_a.none() = nb::none(),
        "A relation rendered in the adapter's quoting, or None without a relation class.");
  m.def("rerender_source_refs", &rerender_source_refs, "compiled_sql"_a.none(),
        "source_nodes"_a.none(), "target_type"_a.none(),
        "Compiled SQL with its source references rendered by the target's adapter.");
}
