#include "quorix/py/adapters.hpp"

#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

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
