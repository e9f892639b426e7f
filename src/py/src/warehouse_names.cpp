#include "quorix/py/warehouse_names.hpp"

#include <nanobind/stl/string.h>

#include <optional>

#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

using namespace nb::literals;

namespace {

using Part = std::optional<std::string_view>;

nb::object text(Part part) { return part ? nb::str(part->data(), part->size()) : nb::none(); }

std::string render(nb::handle adapter, Part database, Part schema, std::string_view identifier) {
  nb::object relation_class = adapter.attr("Relation");
  nb::object defaults = relation_class.attr("get_default_quote_policy")();
  auto quoted = [&](const char* kind, Part part) {
    nb::object quoted_by_default = defaults.attr(kind);
    return is_set(quoted_by_default) || (part && !core::is_plain_identifier(*part));
  };
  nb::dict policy;
  policy["database"] = quoted("database", database);
  policy["schema"] = quoted("schema", schema);
  policy["identifier"] = quoted("identifier", identifier);
  nb::object relation =
      relation_class.attr("create")("database"_a = text(database), "schema"_a = text(schema),
                                    "identifier"_a = text(identifier), "quote_policy"_a = policy);
  return text_form(relation.attr("render")());
}

}  // namespace

std::string render_table(nb::handle adapter, std::string_view dotted) {
  Part database, schema;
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
  return render(adapter, std::nullopt, schema.empty() ? Part() : Part(schema), identifier);
}

}  // namespace quorix::py
