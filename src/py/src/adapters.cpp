#include "quorix/py/adapters.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

using namespace nb::literals;

nb::object fetch_table(nb::handle adapter, const std::string& sql) {
  nb::object answer = adapter.attr("execute")(sql, "auto_begin"_a = true, "fetch"_a = true);
  auto [response, table] = nb::cast<std::pair<nb::object, nb::object>>(answer);
  return table;
}

void commit_thread_connection(nb::handle adapter) {
  nb::object connections = adapter.attr("connections");
  nb::object connection = connections.attr("get_thread_connection")();
  if (connection.is_none()) return;
  nb::object handle = attr_or_none(connection, "handle");
  if (handle.is_none()) return;
  if (nb::hasattr(handle, "commit")) {
    handle.attr("commit")();
  } else if (is_set(attr_or_none(connection, "transaction_open"))) {
    connections.attr("commit")();
  }
}

}  // namespace quorix::py
