/*
 * Renders table names through a dbt adapter's Relation class, and builds extraction table names
 * whose quoting comes from the node, the project or the adapter's defaults. render_table splits a
 * dotted name into database, schema and identifier, and render quotes each part that the class
 * default quotes or that core::is_plain_identifier rejects, then returns the text of
 * Relation.create(...).render(). extraction_table instead settles quoting part by part in
 * quoted_extraction_table. It falls back from the relation's own quoting config to the project's
 * quoting map and then to default_quote_policy, and leaves the final text to
 * core::extraction_table_name.
 */
#include "quorix/py/warehouse_names.hpp"

#include <nanobind/stl/string.h>

#include <optional>

#include "quorix/core/relation_text.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

using namespace nb::literals;

namespace {

using Part = std::optional<std::string_view>;

// An absent part becomes None, so Relation.create receives None rather than an empty string.
nb::object text(Part part) { return part ? nb::str(part->data(), part->size()) : nb::none(); }

std::string render(nb::handle adapter, Part database, Part schema, std::string_view identifier) {
  nb::object relation_class = adapter.attr("Relation");
  nb::object defaults = relation_class.attr("get_default_quote_policy")();
  auto quoted = [&](const char* kind, Part part) {
    nb::object quoted_by_default = defaults.attr(kind);
    // An absent part follows the class default alone; a present part is also quoted whenever
    // core::is_plain_identifier rejects it.
    return is_set(quoted_by_default) || (part && !core::is_plain_identifier(*part));
  };
  nb::dict policy;
  policy["database"] = quoted("database", database);
  policy["schema"] = quoted("schema", schema);
  // identifier converts to a filled Part, so it always counts as present.
  policy["identifier"] = quoted("identifier", identifier);
  nb::object relation =
      relation_class.attr("create")("database"_a = text(database), "schema"_a = text(schema),
                                    "identifier"_a = text(identifier), "quote_policy"_a = policy);
  return text_form(relation.attr("render")());
}

// The default quote policy of the Relation class of an adapter type, or None
// when no plugin of that type can be had.
nb::object default_quote_policy(nb::handle adapter_type) {
  // A falsy adapter type, such as None or "", skips the factory entirely.
  if (!is_set(adapter_type)) return nb::none();
  nb::object factory = modules::dbt_adapter_factory.attr("FACTORY");
  auto relation_class = [&]() -> nb::object {
    try {
      // The first attempt uses whatever the factory already has loaded. Errors that is_ordinary
      // accepts are swallowed and move on to the next attempt; all others propagate.
      return factory.attr("get_relation_class_by_name")(adapter_type);
    } catch (nb::python_error& error) {
      if (!is_ordinary(error)) throw;
    }
    try {
      // No plugin installed: dbt would report its import failure as an event.
      nb::object plugin_module = nb::str("dbt.adapters.") + nb::str(adapter_type);
      // When find_spec returns None there is no such module, so load_plugin is never called.
      if (modules::importlib_util.attr("find_spec")(plugin_module).is_none()) return nb::none();
      factory.attr("load_plugin")(adapter_type);
      // After the plugin loads, the lookup is tried once more.
      return factory.attr("get_relation_class_by_name")(adapter_type);
    } catch (nb::python_error& error) {
      if (!is_ordinary(error)) throw;
    }
    return nb::none();
  };
  nb::object relation = relation_class();
  if (relation.is_none()) return relation;
  try {
    // Errors that is_ordinary accepts from the policy call itself also fall back to None.
    return relation.attr("get_default_quote_policy")();
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
  }
  return nb::none();
}

}  // namespace

std::string render_table(nb::handle adapter, std::string_view dotted) {
  Part database, schema;
  // The identifier is cut at the last dot and the schema at the dot before it, so any further dots
  // stay in the database part. For example, "a.b.c.d" gives database "a.b", schema "c" and
  // identifier "d", while "t" gives only an identifier.
  std::size_t last = dotted.rfind('.');
  std::string_view identifier = last == std::string_view::npos ? dotted : dotted.substr(last + 1);
  if (last != std::string_view::npos) {
    std::string_view qualifier = dotted.substr(0, last);
    std::size_t middle = qualifier.rfind('.');
    if (middle == std::string_view::npos) {
      schema = qualifier;
    } else {
      schema = qualifier.substr(middle + 1);
      database = qualifier.substr(0, middle);
    }
  }
  return render(adapter, database, schema, identifier);
}

std::string render_table(nb::handle adapter, std::string_view schema, std::string_view identifier) {
  // An empty schema is passed as absent, so Relation.create receives schema None.
  return render(adapter, std::nullopt, schema.empty() ? Part() : Part(schema), identifier);
}

namespace {

// `schema`.`identifier` quoted part by part as `quoting` (a relation's own
// quoting config, or None) says, else the project's `quoting:` (a map or
// None), else the default quote policy of the adapter type's Relation class.
std::string quoted_extraction_table(std::string_view schema, std::string_view identifier,
                                    nb::handle quoting, nb::handle adapter_type,
                                    nb::handle project_quoting) {
  nb::object defaults = default_quote_policy(adapter_type);
  // nullopt means no level decided, which leaves the choice to core::extraction_table_name.
  auto quoted = [&](const char* part) -> std::optional<bool> {
    nb::object own = attr_or_none(quoting, part);
    // The relation's own setting wins over every other level; a None here means it is not set.
    if (!own.is_none()) return is_set(own);
    // The project's quoting is read only when it is a mapping; None or any other value is passed
    // over.
    if (is_map(project_quoting)) {
      nb::object project = project_quoting.attr("get")(part);
      if (!project.is_none()) return is_set(project);
    }
    // With no default policy, for an unknown or unloadable adapter type, the part stays undecided.
    if (defaults.is_none()) return std::nullopt;
    nb::object by_default = attr_or_none(defaults, part);
    return by_default.is_none() ? std::nullopt : std::optional<bool>(is_set(by_default));
  };
  std::optional<bool> quote_schema = quoted("schema");
  std::optional<bool> quote_identifier = quoted("identifier");
  return core::extraction_table_name(schema, quote_schema, identifier, quote_identifier);
}

}  // namespace

std::string extraction_table(nb::handle source_node, nb::handle adapter_type,
                             nb::handle project_quoting) {
  std::string identifier = attr_text(source_node, "identifier");
  // An empty identifier falls back to the node's name.
  if (identifier.empty()) identifier = attr_text(source_node, "name");
  nb::object quoting = attr_or_none(source_node, "quoting");
  return quoted_extraction_table(attr_text(source_node, "schema"), identifier, quoting,
                                 adapter_type, project_quoting);
}

std::string extraction_table(std::string_view schema, std::string_view identifier,
                             nb::handle adapter_type) {
  // With no node quoting and no project quoting, only the adapter type's defaults decide.
  return quoted_extraction_table(schema, identifier, nb::none(), adapter_type, nb::none());
}

}  // namespace quorix::py
