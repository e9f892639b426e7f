// Column names as SQL reads them on a target: the columns a model's config
// names (its unique key and merge column lists are SQL text, as dbt's macros
// write them into their statements) and the names a result's columns take
// in a target's table (a target that folds unquoted names keeps a column
// under its folded name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/sql_dialects.hpp"

namespace quorix::core {

// A column as a model's config names it: the text is SQL, so a name in
// double quotes (a doubled quote inside stands for one) is quoted and keeps
// its case; any other text is an unquoted name (blanks around it dropped).
struct ConfigName {
  std::string name;
  bool quoted = false;
};
ConfigName read_config_name(std::string_view text);

// The column of `columns` that a config's name means on a target whose
// names follow `names`: a quoted name means the column of exactly that name
// where the target tells case apart (PostgreSQL), any other name the column
// of that name regardless of case, its folded name first (`ID` means a column
// `id`; `EventId` means `"EventId"` too, where dbt-postgres would look for
// `eventid`); nothing when none.
std::optional<std::string> config_column(std::string_view text,
                                         const std::vector<std::string>& columns, NameCase names);

// The columns of `columns` that the texts of the setting `setting` name, in
// their order, or the sentence refusing the first text that names none
// ("unique_key '\"EventId\"' names no column of its new rows (id, kind)"),
// for the caller to put after the model's name. `where` names what
// `columns` are the columns of.
struct NamedColumns {
  std::vector<std::string> names;
  std::string refusal;
};
NamedColumns config_columns(std::string_view setting, const std::vector<std::string>& texts,
                            const std::vector<std::string>& columns, NameCase names,
                            std::string_view where);

// The names that a result's columns take in the model's table on a target
// whose names follow `names`, as its dbt adapter would name them running
// the model's SQL (`sql`; empty for a model without SQL, whose names are
// kept): where the target folds unquoted names, a column of `existing` (the
// table's columns; empty for a new table) that matches a result's column
// regardless of case is that column (an earlier build folded it), and a
// column the table lacks gets its folded name when the SQL writes its name
// only unquoted (`select code as CODE` gives `code`), and keeps its name
// when the SQL quotes it anywhere (`"CODE"`) or does not write it (a
// `select *` of an upstream model's `"ProductCode"`). Elsewhere every name
// is kept.
std::vector<std::string> target_column_names(const std::vector<std::string>& columns,
                                             const std::vector<std::string>& existing,
                                             std::string_view sql, NameCase names);

}  // namespace quorix::core
