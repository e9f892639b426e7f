#include "quorix/core/text.hpp"

#include "quorix/core/value.hpp"

namespace quorix::core {

namespace {

std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char ch : text) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string form_encode(std::string_view text) { return percent_encode(text, true); }

std::string userinfo_encode(std::string_view text) { return percent_encode(text, false); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string ConfigView::lower(std::string_view text) const { return ascii_lower(text); }

Value first_given(const ConfigView& c, std::initializer_list<std::string_view> keys,
                  std::optional<std::string_view> fallback) {
  for (auto key : keys) {
    if (auto v = c.get(key)) return *v;
  }
  return fallback ? Value::of_text(std::string(*fallback)) : Value::null();
}

std::string safe(const Value& v) { return v.is_null() ? std::string() : v.text; }

std::string quote(const Value& v) { return v.is_null() ? std::string() : form_encode(v.text); }

std::string quote_userinfo(const Value& v) {
  return v.is_null() ? std::string() : userinfo_encode(v.text);
}

}  // namespace quorix::core
