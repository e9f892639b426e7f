#include "quorix/core/instance_identity.hpp"

#include "quorix/core/redact.hpp"

namespace quorix::core {

const InstanceKeys& instance_keys(std::string_view adapter_type) {
  static constexpr InstanceKeys kOther{"", {"host"}, 1, false};
  for (const auto& entry : kInstanceKeys) {
    if (entry.adapter_type == adapter_type) return entry;
  }
  return kOther;
}

std::string instance_identity(const ConfigView& c) {
  auto type = c.get("type");
  // Only a text names a type of the table; null and other values do not.
  const InstanceKeys& entry =
      instance_keys(type && type->is_text() ? std::string_view(type->text) : std::string_view());
  std::string name;
  for (auto key : entry.key_list()) {
    auto value = c.get(key);
    if (value && value->set) {
      // The identity is saved in the state file and shown in messages: a
      // token inside a path ("md:db?motherduck_token=...") stays out of both.
      name = redact_secrets(value->text);
      break;
    }
  }
  if (name.empty() || !entry.with_port) return name;
  auto port = c.get("port");
  if (port && port->set) name += ":" + port->text;
  return name;
}

}  // namespace quorix::core
