// Text helpers shared by the pure core.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorix::core {

// application/x-www-form-urlencoded with RFC 3986's unreserved set: letters,
// digits and "-._~" stay, a space becomes "+", every other byte of the UTF-8
// text becomes %XX with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);

// The same percent-encoding for the user-info part of a URL, where a space
// must be %20: URL parsers read "+" there literally.
std::string userinfo_encode(std::string_view text);

// ASCII-only lower-casing, for texts known to be ASCII.
std::string ascii_lower(std::string_view text);

bool starts_with_ci(std::string_view text, std::string_view prefix);

// The code point that starts at `pos` of a UTF-8 text; `pos` moves past it.
// A byte that starts no valid sequence counts as one code point of its own.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// True for Python's white space (str.isspace(), what "\s" of a Unicode
// regular expression matches): ASCII 9-13 and 28-32, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_space(char32_t code_point);

// Leading and trailing white space removed, by Python's str.strip() rules
// (Unicode white space) on UTF-8 text.
std::string_view strip_space(std::string_view text);

// The first `count` code points of UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, size_t count);

// The text on one line: each line break (CR, LF), with the blanks and tabs
// around it, becomes one blank; a break at either end goes.
std::string one_line(std::string_view text);

}  // namespace quorix::core
