// Case folding as the Sling engine (Go) does it, without ICU: the engine
// keys a stream's columns by strings.ToLower of their names and matches
// names with strings.EqualFold, both rune by rune over Unicode's simple
// mappings, so that `Σx` and `σx`, or `Ä` and `ä`, are one column to it.
#pragma once

#include <string>
#include <string_view>

namespace quorix::core {

// The key under which the engine's two foldings meet: each code point of
// the UTF-8 text lower-cased by Unicode's simple lowercase mapping (Go's
// unicode.ToLower: `Σ` -> `σ`, `İ` -> `i`, Kelvin sign -> `k`), then
// simple-case-folded (`ς` -> `σ`, `ſ` -> `s`, micro sign -> `μ`). Two names
// with the same key are one column to the engine. Covers every code point
// with such a mapping in Unicode 15.0 (the tables of Go 1.21 and later);
// no mapping changes the length in code points (`ß` stays `ß`).
std::u32string engine_case_key(std::string_view text);

}  // namespace quorix::core
