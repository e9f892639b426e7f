#include "quorix/py/warehouse_names.hpp"

#include <nanobind/stl/string.h>

#include "quorix/py/values.hpp"

namespace quorix::py {

using namespace nb::literals;

std::string render_table(nb::handle adapter, std::string_view dotted) {
  auto text = [](std::string_view part) -> nb::object { return nb::str(part.data(), part.size()); };
  nb::object database = nb::none(), schema = nb::none(), identifier;
  std::size_t last = dotted.rfind('.');
  identifier = text(last == std::string_view::npos ? dotted : dotted.substr(last + 1));
  if (last != std::string_view::npos) {
    std::string_view qualifier = dotted.substr(0, last);
    std::size_t middle = qualifier.rfind('.');
    if (middle == std::string_view::npos) {
      schema = text(qualifier);
    } else {
      schema = text(qualifier.substr(middle + 1));
      database = text(qualifier.substr(0, middle));
    }
  }
  nb::object relation = adapter.attr("Relation")
                            .attr("create")("database"_a = database, "schema"_a = schema,
                                            "identifier"_a = identifier);
  return text_form(relation.attr("render")());
}

}  // namespace quorix::py
