#include "quorix/py/adapters.hpp"

#include "quorix/py/values.hpp"

namespace quorix::py {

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

}  // namespace quorix::py
