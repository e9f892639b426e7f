// Connection URLs of the Sling engine, one form per adapter type.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/value.hpp"

namespace quorix::core {

using UrlForm = std::string (*)(const ConfigView&);

struct UrlFormEntry {
  std::string_view adapter_type;
  std::string_view form_name;  // the Python-facing name of the form
  UrlForm form;
};

// In dispatch-table order; "mariadb" and "mysql5" share the mysql form.
extern const std::array<UrlFormEntry, 21> kUrlForms;

const UrlFormEntry* find_url_form(std::string_view adapter_type);

// The adapter types with a URL form, in ascending code-point order.
std::vector<std::string> supported_url_types();

// The URL of an output config; InvalidValue when `type` is not set or has
// no form.
std::string map_to_url(const ConfigView& c);

// The URL with the engine's connection time-out in seconds, for the adapter
// types whose engine driver takes one (postgres, redshift: their URLs
// always have a query part): the output's `connect_timeout` (a whole number
// of seconds, as a number or a text), else `default_seconds`. A host that
// accepts a connection and never answers then fails the transfer instead of
// holding it. Other URLs come back unchanged. InvalidValue when the output's
// value is not a whole number of seconds.
std::string with_connect_timeout(std::string url, const ConfigView& c, long default_seconds);

// The URL of a source's connection with its lock wait in milliseconds, for
// the adapter types whose rows name the parameter (`Dialect::lock_wait`:
// postgres, sqlite): a read that finds its table locked by another session
// or its file by another process then fails after that long instead of
// waiting as long as the lock lasts (or giving up at once). Other URLs come
// back unchanged.
std::string with_lock_timeout(std::string url, const ConfigView& c, long milliseconds);

}  // namespace quorix::core
