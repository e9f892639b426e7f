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

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (lead >= 0xF8 || pos + extra >= text.size()) extra = 0;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      extra = 0;
      cp = lead;
      break;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += extra + 1;
  return cp;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) utf8_next(text, pos);
  return std::string(text.substr(0, pos));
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
