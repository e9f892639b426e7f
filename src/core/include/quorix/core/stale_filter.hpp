// Removal of a stale incremental filter from compiled model SQL.
//
// An incremental model compiled while the cache lost its previous result
// still reads the model's result table in its filter. The conditions that
// read that table are removed from their WHERE clause, and nothing else:
// the rest of the clause, and every clause after it, stays as written.
#pragma once

#include <string>
#include <string_view>

namespace quorix::core {

// `sql` without the WHERE conditions that read `table` (a whole name part,
// letter case ignored; literals and comments do not count). A condition is
// one operand of the AND chain of the nearest WHERE clause around the
// reference; the whole WHERE goes when nothing else is left in it. Raises
// RuntimeFailure, naming `model_name` and advising a full refresh, when a
// reference cannot be removed that way: it stands outside every WHERE (in a
// FROM, a select list, a common table expression), the WHERE mixes OR into
// its conditions, or the reference sits in a parenthesised AND/OR group.
std::string strip_stale_filter(std::string_view sql, std::string_view table,
                               std::string_view model_name);

}  // namespace quorix::core
