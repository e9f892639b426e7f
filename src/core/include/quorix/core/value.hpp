// Loosely typed configuration values as the pure core sees them.
//
// Profile outputs arrive as Python objects of any type. The binding layer
// reads each looked-up value once into a `Value`, keeping the facts that the
// value rules need (null, set, text form, kind), and hands the core a
// `ConfigView` to look keys up. The core never sees a Python object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorix::core {

enum class Kind { Null, Bool, Number, Text, List, Map, Other };

struct Value {
  Kind kind = Kind::Null;
  // Set: given and neither null, false, numeric zero nor an empty text,
  // list or map.
  bool set = false;
  // Text form: text unchanged, numbers and booleans as Python writes them,
  // null as "None".
  std::string text = "None";
  // Opaque reference to the original object, valid while the view lives;
  // only the view that produced it interprets it.
  const void* origin = nullptr;

  bool is_null() const { return kind == Kind::Null; }
  bool is_text() const { return kind == Kind::Text; }

  static Value of_text(std::string s) {
    Value v;
    v.kind = Kind::Text;
    v.set = !s.empty();
    v.text = std::move(s);
    return v;
  }
  static Value null() { return Value{}; }
};

// A string-keyed map of loosely typed values (an output config).
class ConfigView {
 public:
  virtual ~ConfigView() = default;
  // The value under `key`, or nothing when the key is absent.
  virtual std::optional<Value> get(std::string_view key) const = 0;
  // The entry of a nested map value under the key `key` (any value), or
  // nothing when absent. `map` must have kind Map.
  virtual std::optional<Value> get_in(const Value& map, const Value& key) const = 0;
  // Lower-casing of text by the host's Unicode rules.
  virtual std::string lower(std::string_view text) const;
};

// First given: the value of the first key that the map holds, whatever it
// is (null included); `fallback` only when it holds none of them.
Value first_given(const ConfigView& c, std::initializer_list<std::string_view> keys,
                  std::optional<std::string_view> fallback = std::nullopt);

// Raw insertion: the text form, null as the empty text.
std::string safe(const Value& v);
// Encoded insertion: the form-encoding of the text form, null as the empty text.
std::string quote(const Value& v);
// Encoded insertion into URL user-info (user names, passwords, tokens).
std::string quote_userinfo(const Value& v);

}  // namespace quorix::core
