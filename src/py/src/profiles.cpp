/*
 * Searches raw profile mappings for a default target and for a named output's config, skipping any
 * entry that is not a map. Also copies a stored output config so that it always has a "type" key,
 * and raises the QUORIX101 error for an unknown output.
 */
#include "quorix/py/profiles.hpp"

#include <string>

#include "quorix/py/errors.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

std::optional<nb::object> first_profile_target(nb::handle raw_profiles) {
  for (nb::handle entry : nb::iter(raw_profiles.attr("values")())) {
    if (!is_map(entry)) continue;
    // The first map profile holding a target wins, in the order that values() yields.
    if (auto target = get_given(entry, "target")) return target;
  }
  return std::nullopt;
}

std::optional<nb::object> find_profile_output(nb::handle raw_profiles, nb::handle output_name) {
  for (nb::handle entry : nb::iter(raw_profiles.attr("values")())) {
    if (!is_map(entry)) continue;
    auto outputs = get_given(entry, "outputs");
    if (!outputs || !is_map(*outputs)) continue;
    auto config = get_given(*outputs, output_name);
    if (config && is_map(*config)) return config;
  }
  return std::nullopt;
}

nb::dict output_config_copy(nb::handle stored) {
  nb::dict copy;
  // PyDict_Merge with override 1 makes a shallow copy of every key; a missing "type" is then added
  // as an empty text.
  if (PyDict_Merge(copy.ptr(), stored.ptr(), 1) != 0) throw nb::python_error();
  if (!copy.contains("type")) copy["type"] = "";
  return copy;
}

void raise_unknown_output(nb::handle output_name, const std::string& why) {
  std::string message =
      "QUORIX101: Connection '" + text_form(output_name) + "' not found in profiles.yml";
  if (!why.empty()) message += " (" + why + ")";
  raise_runtime(message);
}

}  // namespace quorix::py
