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

}  // namespace quorix::core
