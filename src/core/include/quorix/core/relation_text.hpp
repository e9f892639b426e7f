// How compiled SQL names a relation: the four relation text forms, and
// finding or replacing one of them where it stands as a whole name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::core {

// The relation text forms of (database, schema, name) in their standard
// order: quoted three-part and plain three-part (database and schema
// present), then quoted two-part and plain two-part (schema present). A part
// is present when it is not empty; parts are inserted unchanged.
std::vector<std::string> relation_text_forms(std::string_view database, std::string_view schema,
                                             std::string_view name);

// Start offsets, left to right and not overlapping, where `name` stands in
// `sql` as a whole name: outside string literals ('...') and comments (-- and
// /* */), not inside a quoted identifier unless it begins at that
// identifier's opening quote, not preceded by a name character, a dot or a
// quote (the tail of a longer qualified name), and not followed by a name
// character or a quote (a longer name). Name characters are ASCII letters,
// digits, "_", "$" and every non-ASCII byte. An empty `name` is never found.
std::vector<std::size_t> whole_name_positions(std::string_view sql, std::string_view name);

bool contains_whole_name(std::string_view sql, std::string_view name);

// `sql` with every whole-name occurrence of `name` replaced.
std::string replace_whole_names(std::string_view sql, std::string_view name,
                                std::string_view replacement);

}  // namespace quorix::core
