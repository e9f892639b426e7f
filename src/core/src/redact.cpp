#include "quorix/core/redact.hpp"

#include <array>

#include "quorix/core/text.hpp"

namespace quorix::core {
namespace {

bool is_name_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '-';
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

bool ends_bare_value(char ch) {
  return ch == '&' || ch == ';' || ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' ||
         ch == '\r' || ch == '"' || ch == '\'' || ch == '}' || ch == ')' || ch == ']';
}

// Where the authority of a URL can no longer go on (user-info may hold
// unencoded blanks, so a blank does not end it).
bool ends_authority(char ch) {
  return ch == '/' || ch == '?' || ch == '#' || ch == '\n' || ch == '\r' || ch == '"' ||
         ch == '\'' || ch == '<' || ch == '>';
}

// Names whose value is a secret: anything about passwords, secrets, tokens,
// signatures and keys (but not key ids), and a few short forms.
bool is_secret_name(std::string_view raw_name) {
  std::string name = ascii_lower(raw_name);
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  constexpr std::array<std::string_view, 4> kExact = {"pass", "pwd", "sig", "key"};
  for (auto exact : kExact) {
    if (name == exact) return true;
  }
  if (name.ends_with("_id") || name.ends_with("_name")) return false;
  constexpr std::array<std::string_view, 12> kParts = {
      "password", "passwd",  "secret",     "token",       "signature",  "apikey",
      "api_key",  "private", "accountkey", "account_key", "access_key", "conn_str"};
  for (auto part : kParts) {
    if (name.find(part) != std::string::npos) return true;
  }
  return name == "connection_string" || name.ends_with("_key");
}

// "scheme://user:secret@host" -> "scheme://user:***@host"; user-info without
// a password (a token standing alone) is masked whole.
std::string mask_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    std::string_view authority = text.substr(start, end - start);
    size_t at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos && at > 0) {
      std::string_view userinfo = authority.substr(0, at);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) out.append(userinfo.substr(0, colon + 1));
      out.append(kRedacted);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// name=value, name: value, "name": "value", name = 'value' -> value masked.
std::string mask_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_name_char(text[end])) ++end;
    std::string_view name = text.substr(i, end - i);
    out.append(name);
    i = end;
    if (!is_secret_name(name)) continue;
    // Optional closing quote of a quoted key, blanks, then "=" or ":".
    size_t j = i;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) continue;
    ++j;
    while (j < text.size() && is_blank(text[j])) ++j;
    out.append(text.substr(i, j - i));
    i = j;
    // Already masked (a URL's user-info such as "token:***@host").
    if (text.substr(i).starts_with(kRedacted)) continue;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      char quote = text[i];
      size_t close = text.find(quote, i + 1);
      if (close == std::string_view::npos) close = text.size();
      out.push_back(quote);
      if (close > i + 1) out.append(kRedacted);
      i = close;  // the closing quote is copied by the main loop
      continue;
    }
    size_t value_end = i;
    while (value_end < text.size() && !ends_bare_value(text[value_end])) ++value_end;
    if (value_end > i) out.append(kRedacted);
    i = value_end;
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) { return mask_assignments(mask_userinfo(text)); }

}  // namespace quorix::core
