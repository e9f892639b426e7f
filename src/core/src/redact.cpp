#include "quorix/core/redact.hpp"

#include <algorithm>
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
  return name == "connection_string" || name.ends_with("_key") || name == "authorization" ||
         name == "proxy_authorization";
}

// An HTTP authentication scheme in front of its credentials.
bool is_auth_scheme(std::string_view word) {
  std::string lowered = ascii_lower(word);
  return lowered == "bearer" || lowered == "basic" || lowered == "token" || lowered == "digest";
}

// Whether `text` at `i` starts an assignment: a name, blanks, "=" or ":".
bool starts_assignment(std::string_view text, size_t i) {
  size_t j = i;
  while (j < text.size() && is_name_char(text[j])) ++j;
  if (j == i) return false;
  while (j < text.size() && is_blank(text[j])) ++j;
  return j < text.size() && (text[j] == '=' || text[j] == ':');
}

// The end of a bare (unquoted) value starting at `i`. A blank does not end
// it when more of the value follows ("password=ab cd"): it runs on to a
// delimiter or to the next assignment.
size_t bare_value_end(std::string_view text, size_t i) {
  size_t end = i;
  while (true) {
    while (end < text.size() && !ends_bare_value(text[end])) ++end;
    size_t next = end;
    while (next < text.size() && is_blank(text[next])) ++next;
    if (next == end || next >= text.size() || ends_bare_value(text[next]) ||
        starts_assignment(text, next)) {
      return end;
    }
    end = next;
  }
}

// The closing quote of a quoted value opened at `open`; a quote escaped
// with a backslash does not close it.
size_t closing_quote(std::string_view text, size_t open) {
  char quote = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return text.size();
}

bool ends_url(char ch) {
  return ch == '\n' || ch == '\r' || ch == '"' || ch == '\'' || ch == '<' || ch == '>';
}

// Where the user-info of a URL whose authority starts at `start` and ends
// at `end` (its first '/', '?' or '#') stops: at its last '@'. An unencoded
// password may hold '@' or '/': when the text before the first '/' reads
// "user:…", an '@' further on still closes the user-info, up to the first
// blank after the first '@'.
size_t userinfo_end(std::string_view text, size_t start, size_t end) {
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t found = at == std::string_view::npos ? at : start + at;
  if (authority.find(':') == std::string_view::npos) return found;
  size_t first_at = text.find('@', start);
  if (first_at == std::string_view::npos) return found;
  size_t stop = first_at;
  while (stop < text.size() && !ends_url(text[stop]) && !is_blank(text[stop])) ++stop;
  for (size_t i = start; i < stop; ++i) {
    if (ends_url(text[i])) return found;
    if (text[i] == '@') found = i;
  }
  return found;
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
    size_t at = userinfo_end(text, start, end);
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos && at > start) {
      std::string_view userinfo = text.substr(start, at - start);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) out.append(userinfo.substr(0, colon + 1));
      out.append(kRedacted);
      end = std::max(end, at);
      out.append(text.substr(at, end - at));
    } else {
      out.append(text.substr(start, end - start));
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
      size_t close = closing_quote(text, i);
      out.push_back(quote);
      if (close > i + 1) out.append(kRedacted);
      i = close;  // the closing quote is copied by the main loop
      continue;
    }
    // "Authorization: Bearer <token>": the scheme stays readable.
    size_t word = i;
    while (word < text.size() && is_name_char(text[word])) ++word;
    if (word < text.size() && is_blank(text[word]) && is_auth_scheme(text.substr(i, word - i))) {
      while (word < text.size() && is_blank(text[word])) ++word;
      out.append(text.substr(i, word - i));
      i = word;
    }
    size_t value_end = bare_value_end(text, i);
    if (value_end > i) out.append(kRedacted);
    i = value_end;
  }
  return out;
}

// "Bearer <token>" wherever it stands (a header written without its name).
std::string mask_bearer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool at_word = i == 0 || !is_name_char(text[i - 1]);
    if (at_word && i + 6 < text.size() && ascii_lower(text.substr(i, 6)) == "bearer" &&
        is_blank(text[i + 6])) {
      size_t token = i + 6;
      while (token < text.size() && is_blank(text[token])) ++token;
      out.append(text.substr(i, token - i));
      size_t end = token;
      while (end < text.size() && !ends_bare_value(text[end])) ++end;
      if (end > token && text.substr(token, end - token) != kRedacted)
        out.append(kRedacted);
      else
        out.append(text.substr(token, end - token));
      i = end;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  return mask_bearer(mask_assignments(mask_userinfo(text)));
}

}  // namespace quorix::core
