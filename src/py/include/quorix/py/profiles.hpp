// Walks over a raw profiles map (profile name -> profile map with "target"
// and "outputs"), as read from profiles.yml, shared by the credential
// catalog and the node executor's stand-by lookup. Entries whose value is no
// map are passed over; so is an "outputs" entry that is no map.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

namespace quorix::py {

namespace nb = nanobind;

// The "target" of the first profile (in map order) that has one, unchanged
// (also when empty); nothing when no profile has one.
std::optional<nb::object> first_profile_target(nb::handle raw_profiles);

// The output map stored under `output_name` in the first profile (in map
// order) whose outputs hold a map under that name; nothing when none does.
std::optional<nb::object> find_profile_output(nb::handle raw_profiles, nb::handle output_name);

// What a lookup hands out for a stored output: a new top-level map (nested
// values stay shared) in which "type" is always present, the empty text when
// the output has none.
nb::dict output_config_copy(nb::handle stored);

// The QUORIX101 runtime error of a connection that no profile defines,
// followed by why in parentheses when a reason is given.
[[noreturn]] void raise_unknown_output(nb::handle output_name, const std::string& why = "");

}  // namespace quorix::py
