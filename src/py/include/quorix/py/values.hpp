// Python values under the engine's value rules, and the one place where
// Python objects become core values.
//
// Every binding file includes this header; conversions are not written
// anywhere else.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/value.hpp"

namespace quorix::py {

namespace nb = nanobind;

// Text form of a value: text unchanged, None as "None", anything else as
// Python's str() writes it (ints, bools, floats, Decimals, dates, ...).
// Every byte is kept, NUL included.
std::string text_form(nb::handle value);

// Python text of UTF-8 bytes, whole (a NUL does not end it); raises
// UnicodeDecodeError for bytes that are not UTF-8.
inline nb::str py_text(std::string_view text) { return nb::str(text.data(), text.size()); }

// Python's str.lower() of a UTF-8 text (the full Unicode mapping).
std::string unicode_lower(std::string_view text);

// The `type` of an output's configuration (its adapter type) as text,
// empty when the key is absent or None.
std::string config_type(nb::handle output_config);

// A path given as text, bytes or an os.PathLike object, as text; ValueError
// naming the path when it is not UTF-8.
std::string path_text(nb::handle path);

// Whether a path (text, bytes or os.PathLike) names a regular file, as
// os.path.isfile answers (following links, false on any error).
bool is_file(nb::handle path);

// Text form of an object's attribute; empty when the attribute is missing,
// None or not set (empty, zero, False).
std::string attr_text(nb::handle obj, const char* name);

// Set: not None, False, zero, or an empty text, list or map.
bool is_set(nb::handle value);

// A key is given when the map holds it, whatever its value.
bool is_given(nb::handle map, const char* key);

// The value under `key`, or nothing when absent.
std::optional<nb::object> get_given(nb::handle map, const char* key);
std::optional<nb::object> get_given(nb::handle map, nb::handle key);

// The text form of the value under `key`; empty when absent or None.
std::string given_text(nb::handle map, const char* key);

// First given with a default: the value under `key` whatever it is (None
// included), `fallback` only when the key is absent.
inline nb::object get_or(nb::handle map, const char* key, nb::object fallback) {
  auto found = get_given(map, key);
  return found ? *found : fallback;
}

// A dict or any other collections.abc.Mapping.
bool is_map(nb::handle value);

// A path argument (text or os.PathLike) as the file system's bytes.
std::string fs_path(nb::handle path);

core::Value to_value(nb::handle value);

// A Python mapping seen by the pure core. It borrows the mapping: keep the
// mapping alive while the view is in use.
class PyConfigView final : public core::ConfigView {
 public:
  explicit PyConfigView(nb::handle map) : map_(map) {}
  std::optional<core::Value> get(std::string_view key) const override;
  std::optional<core::Value> get_in(const core::Value& map, const core::Value& key) const override;
  std::string lower(std::string_view text) const override;

 private:
  std::optional<core::Value> keep(std::optional<nb::object> found) const;

  nb::handle map_;
  mutable std::vector<nb::object> kept_;
};

}  // namespace quorix::py
