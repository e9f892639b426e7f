#include "quorix/py/adapters.hpp"

#include <nanobind/stl/string.h>

#include "quorix/core/retract_plan.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

using namespace nb::literals;

void commit_thread_connection(nb::handle adapter) {
  nb::object connections = adapter.attr("connections");
  nb::object connection = connections.attr("get_thread_connection")();
  if (connection.is_none()) return;
  nb::object handle = nb::getattr(connection, "handle", nb::none());
  if (handle.is_none()) return;
  if (nb::hasattr(handle, "commit")) {
    handle.attr("commit")();
  } else if (is_set(nb::getattr(connection, "transaction_open", nb::none()))) {
    connections.attr("commit")();
  }
}

std::string quoted_relation(nb::handle adapter, std::string_view schema,
                            std::string_view identifier) {
  nb::object relation_class = adapter.attr("Relation");
  nb::object defaults = relation_class.attr("get_default_quote_policy")();
  auto quote = [&](const char* kind, std::string_view part) {
    return is_set(defaults.attr(kind)) || !core::is_plain_identifier(part);
  };
  nb::dict policy;
  policy["database"] = is_set(defaults.attr("database"));
  policy["schema"] = quote("schema", schema);
  policy["identifier"] = quote("identifier", identifier);
  nb::object schema_part = schema.empty() ? nb::none() : nb::str(schema.data(), schema.size());
  nb::object relation = relation_class.attr("create")(
      "database"_a = nb::none(), "schema"_a = schema_part,
      "identifier"_a = nb::str(identifier.data(), identifier.size()), "quote_policy"_a = policy);
  return text_form(relation.attr("render")());
}

}  // namespace quorix::py
