// Instance identity: the text that names the database instance an output
// config points at, used to notice a moved default target and to spot source
// declarations that point back at the default target's own instance.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "quorix/core/value.hpp"

namespace quorix::core {

struct InstanceKeys {
  std::string_view adapter_type;
  // Output-config keys whose value names the instance, in order of preference.
  std::array<std::string_view, 2> keys;
  std::size_t key_count;
  // Whether the port belongs to the identity (two databases of one server
  // type on one host are told apart by it).
  bool with_port;

  std::span<const std::string_view> key_list() const { return {keys.data(), key_count}; }
};

inline constexpr std::array<InstanceKeys, 19> kInstanceKeys = {{
    {"postgres", {"host"}, 1, true},
    {"redshift", {"host"}, 1, true},
    {"mysql", {"host", "server"}, 2, true},
    {"mariadb", {"host", "server"}, 2, true},
    {"sqlserver", {"host", "server"}, 2, true},
    {"oracle", {"host"}, 1, true},
    {"snowflake", {"account"}, 1, false},
    {"bigquery", {"project"}, 1, false},
    {"databricks", {"host"}, 1, false},
    {"duckdb", {"path", "database"}, 2, false},
    {"spark", {"host"}, 1, true},
    {"clickhouse", {"host"}, 1, true},
    {"trino", {"host"}, 1, true},
    {"sqlite", {"path", "database"}, 2, false},
    {"fabric", {"host", "server"}, 2, false},
    {"singlestore", {"host", "server"}, 2, true},
    {"athena", {"region_name"}, 1, false},
    {"vertica", {"host"}, 1, true},
    {"mysql5", {"host", "server"}, 2, true},
}};

// The entry for an adapter type; types outside the table use `host` and no
// port.
const InstanceKeys& instance_keys(std::string_view adapter_type);

// The instance identity of an output config: the text form of the first set
// instance key, followed by ":" and the port for port-bearing types when the
// port is set; the empty text when no instance key is set.
std::string instance_identity(const ConfigView& c);

}  // namespace quorix::core
