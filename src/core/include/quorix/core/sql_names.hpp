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

// A name as PostgreSQL reads it: quoted, as written; unquoted, its ASCII
// letters folded to lower case (a UTF-8 server leaves other letters alone).
std::string postgres_name(std::string_view written, bool quoted);

// A column of a query's output as the target names it, read from the
// query's select list (PostgreSQL's names: an alias, a column reference, a
// function's name, `?column?`): `name` none where the engine cannot tell it;
// `star` for the columns of a table that a star expands, how many of them
// and how named unknown.
struct OutputName {
  std::optional<std::string> name;
  bool star = false;
};

// The output names `items` of a select list placed on a result of `count`
// columns, in order: the names before the first unknown star from the first
// column on, those after the last from the last column back, and none for
// the columns between (or for all, when the list and the result do not
// fit).
std::vector<std::optional<std::string>> place_output_names(const std::vector<OutputName>& items,
                                                           std::size_t count);

// The names that a result's columns take in the model's table on a target
// whose names follow `names`, as its dbt adapter names them running the
// model's SQL: where the target folds unquoted names, a column of
// `existing` (the table's columns; empty for a new table) that bears the
// name the SQL gives the column (`sql_names`, by place_output_names; none
// where unknown), or the result's own name in any case, keeps the table's
// spelling (an earlier build made it); any other column takes the name the
// SQL gives it (`select "OrderId" as OrderId` gives `orderid`, `select 1`
// gives `?column?`), and keeps its own where the SQL does not tell (a
// `select *` of an upstream model's `"ProductCode"`, a model without SQL).
// Elsewhere every name is kept.
std::vector<std::string> target_column_names(
    const std::vector<std::string>& columns, const std::vector<std::string>& existing,
    const std::vector<std::optional<std::string>>& sql_names, NameCase names);

// The refusal, after the model's name, of a result two of whose columns
// (`columns`) take the same name `names` on the target: PostgreSQL refuses a
// table with two columns of one name (`select 1, 2` names both `?column?`).
std::optional<std::string> shared_target_name(const std::vector<std::string>& columns,
                                              const std::vector<std::string>& names);

}  // namespace quorix::core
