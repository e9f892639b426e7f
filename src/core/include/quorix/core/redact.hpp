// Masking of secrets in texts bound for a log line or an error message.
#pragma once

#include <string>
#include <string_view>

namespace quorix::core {

inline constexpr std::string_view kRedacted = "***";

// Replaces the password of URL user-info ("scheme://user:secret@host"),
// and the values of secret-bearing parameters and assignments
// (password=, pass=, secret_access_key=, access_key=, token=, AccountKey=,
// ...), with "***". Everything else is kept as it is.
std::string redact_secrets(std::string_view text);

}  // namespace quorix::core
