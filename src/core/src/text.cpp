/*
 * Small text helpers. These are percent-encoding for forms and URL user info, ASCII-only lowering
 * and prefix tests, UTF-8 decoding used to trim Unicode white space and to cut a text to a count
 * of characters, null-tolerant renderings of config values, and folding multi-line text into one
 * line.
 */
#include "quorix/core/text.hpp"

#include "quorix/core/value.hpp"

namespace quorix::core {

namespace {

// Keeps the unreserved characters and writes every other byte as %XX in upper-case hex, one escape
// per UTF-8 byte. The form variant of "a b/é" gives "a+b%2F%C3%A9". The reserve covers the worst
// case of three bytes each.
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

// Only the text's prefix is lowered, so `prefix` must already be lower case to ever match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

bool is_unicode_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Requires pos < text.size(). A lead byte of 0xF8 or above, a sequence running past the end, or a
// bad continuation byte yields the lead byte alone and advances one byte. For "é" (C3 A9): extra
// is 1, the masked lead is 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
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

namespace {

// Length of the white-space character that starts at `pos`, 0 when none.
size_t space_at(std::string_view text, size_t pos) {
  size_t next = pos;
  char32_t cp = utf8_next(text, next);
  // A stray byte of a broken sequence is no white space.
  if (cp >= 0x80 && next - pos == 1) return 0;
  return is_unicode_space(cp) ? next - pos : 0;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Returns a view into `text`, valid only as long as that text is.
std::string_view strip_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    // The character must decode to white space that ends exactly at `end`. A broken sequence whose
    // bytes do not fit that span stops the trimming.
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Counts lead bytes and stops at the lead byte of character count + 1. For "héllo" with count 2 it
// stops at byte 3 and returns "hé". A count of 0 returns an empty view.
std::string_view utf8_prefix(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t seen = 0; pos < text.size(); ++pos) {
    if (is_continuation(static_cast<unsigned char>(text[pos]))) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, pos);
}

std::string ConfigView::lower(std::string_view text) const { return ascii_lower(text); }

// Keys are tried in order and the first that the config holds wins; otherwise the fallback becomes
// text, or the value is null when no fallback is given.
Value first_given(const ConfigView& c, std::initializer_list<std::string_view> keys,
                  std::optional<std::string_view> fallback) {
  for (auto key : keys) {
    if (auto v = c.get(key)) return *v;
  }
  return fallback ? Value::of_text(std::string(*fallback)) : Value::null();
}

std::string safe(const Value& v) { return v.is_null() ? std::string() : v.text; }

std::string quote(const Value& v) { return v.is_null() ? std::string() : form_encode(v.text); }

// Unlike quote, a space becomes %20 rather than "+".
std::string quote_userinfo(const Value& v) {
  return v.is_null() ? std::string() : userinfo_encode(v.text);
}

// Each line break, together with the blanks and breaks after it, becomes one space, and blanks
// before a break are dropped; nothing is added at the start or end. For example, "a  \r\n\t b\n"
// gives "a b". Blanks within a line and before the first break are kept.
std::string one_line(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto line_break = [](char c) { return c == '\r' || c == '\n'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!line_break(text[i])) {
      out += text[i++];
      continue;
    }
    while (!out.empty() && blank(out.back())) out.pop_back();
    while (i < text.size() && (blank(text[i]) || line_break(text[i]))) ++i;
    if (!out.empty() && i < text.size()) out += ' ';
  }
  return out;
}

}  // namespace quorix::core
