#include "quorix/core/redact.hpp"

#include <array>

#include "quorix/core/text.hpp"

namespace quorix::core {
namespace {

constexpr std::array<std::string_view, 22> kSecretNames = {"password",
                                                           "pass",
                                                           "passwd",
                                                           "pwd",
                                                           "secret",
                                                           "secret_access_key",
                                                           "aws_secret_access_key",
                                                           "access_key",
                                                           "token",
                                                           "access_token",
                                                           "refresh_token",
                                                           "session_token",
                                                           "aws_session_token",
                                                           "accountkey",
                                                           "account_key",
                                                           "api_key",
                                                           "apikey",
                                                           "client_secret",
                                                           "private_key",
                                                           "passphrase",
                                                           "sas_token",
                                                           "sharedaccesssignature"};

bool is_ident(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

bool ends_value(char ch) {
  return ch == '&' || ch == ';' || ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' ||
         ch == '\r' || ch == '"' || ch == '\'';
}

bool ends_authority(char ch) {
  return ch == '/' || ch == '?' || ch == '#' || ch == ' ' || ch == '\t' || ch == '\n' ||
         ch == '\r' || ch == '"' || ch == '\'' || ch == '>' || ch == '<';
}

bool is_secret_name(std::string_view name) {
  std::string lowered = ascii_lower(name);
  for (auto secret : kSecretNames) {
    if (lowered == secret) return true;
  }
  return false;
}

// "scheme://user:secret@host" -> "scheme://user:***@host".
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
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon + 1));
        out.append(kRedacted);
      } else {
        out.append(userinfo);
      }
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// "password=secret", "AccountKey=secret;" -> value masked.
std::string mask_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!is_ident(text[i]) || (i > 0 && is_ident(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_ident(text[end])) ++end;
    std::string_view name = text.substr(i, end - i);
    out.append(name);
    i = end;
    if (i < text.size() && text[i] == '=' && is_secret_name(name)) {
      out.push_back('=');
      ++i;
      size_t value_end = i;
      while (value_end < text.size() && !ends_value(text[value_end])) ++value_end;
      if (value_end > i) out.append(kRedacted);
      i = value_end;
    }
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) { return mask_assignments(mask_userinfo(text)); }

}  // namespace quorix::core
