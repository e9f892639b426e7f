// What a target keeps of a result's column names, and the names it cannot
// hold: a warehouse cuts a name past its identifier limit (sql_dialects.hpp),
// the Sling engine rewrites a CSV object's header and writes the keys of a
// JSON object in name order. Each check returns the sentence that refuses
// the first such column, for the caller to put after the model's name;
// nothing when every name arrives as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::core {

// Whose columns a refusal speaks of, and so where its remedy points: a
// model's (its SQL) or a seed's (its CSV file: the header, the values, the
// seed's column_types).
enum class ColumnsOf { Model, Seed };

// Where a column is renamed: "in the model", "in the seed's CSV header".
std::string_view rename_place(ColumnsOf of);

// A column name longer, in bytes, than the identifier limit of the adapter
// type's warehouse: PostgreSQL and its kin cut it without a word, and two
// names that share their start would then be told apart by a suffix that
// the engine makes up.
std::optional<std::string> overlong_column(const std::vector<std::string>& columns,
                                           std::string_view adapter_type,
                                           ColumnsOf of = ColumnsOf::Model);

// A column whose name would cut a statement of the Sling engine where the
// engine writes the result's own names into its statements (a warehouse
// load that nothing decodes, so that no column travels by its place): the
// engine quotes the name, but cuts its statements at every semicolon outside
// a single-quoted literal and runs each piece, so that the rest of the name
// would run as SQL.
std::optional<std::string> statement_cutting_column(const std::vector<std::string>& columns,
                                                    std::string_view adapter_type,
                                                    ColumnsOf of = ColumnsOf::Model);

// Two columns whose names the Sling engine folds into one where it writes
// the result's own names (a bucket object, or a warehouse load that nothing
// decodes): it keys a stream's columns by their names lower-cased, and
// matches names regardless of case, in every alphabet (engine_case_key), so
// that the values of one would go under the other. The sentence names both.
std::optional<std::string> engine_case_twins(const std::vector<std::string>& columns,
                                             std::string_view adapter_type,
                                             ColumnsOf of = ColumnsOf::Model);

// Whether the Sling engine writes `name` unchanged into a CSV header: it
// trims blanks, turns each run of characters other than ASCII letters,
// digits and "_" into one "_", and puts "_" before a leading digit.
bool csv_header_keeps(std::string_view name);

// A column that an object of `format` ("csv", "json", "jsonlines",
// "parquet", ...) would not hold by its name and in its place: a name the
// CSV header rewrites, or, for JSON, a column that comes before one whose
// name sorts first (the engine writes each record's keys in byte order of
// their names).
std::optional<std::string> object_column_refusal(const std::vector<std::string>& columns,
                                                 std::string_view format,
                                                 ColumnsOf of = ColumnsOf::Model);

// The remedy of a refused value of a seed, from the one the value's check
// gives a model ("remove it in the model, ...", "cast it in the model to
// text, or write the object as parquet or csv"): the value changed in the
// seed's file or the column given another type in its column_types, and the
// other formats the model's remedy names.
std::string seed_value_remedy(std::string_view model_remedy);

// Where a text reaches the Sling engine, which expands template variables
// of its own in both: the object it writes (a table, a file or a bucket
// object), where it replaces every `{...}`, one it does not know by nothing,
// and a query it reads, where it replaces only the variables it knows (its
// stream and object names, dates, incremental conditions) and those of its
// environment.
enum class EngineText { Object, Query };

// The first `{...}` of `text` that the engine would replace where `where`
// says the text goes, or nothing when it arrives as it stands.
std::optional<std::string> engine_variable(std::string_view text, EngineText where);

// The names of a model's or seed's table (`schema`, which may be empty, and
// `name`, its relation name) that the Sling engine cannot write: it takes a
// table name unquoted, splits it at dots and its statements at semicolons,
// and refuses a quote or a blank; a schema holding a `{...}` and a table name
// holding one of its variables would be expanded (the engine loads a scratch
// table of the engine's in that schema, named without the braces of the
// table's name, and reads the table itself in queries). The sentence refuses
// the first such character, naming the table and what it holds, for the
// caller to put after the node's name; `kind` is "model" or "seed".
std::optional<std::string> table_name_refusal(std::string_view schema, std::string_view name,
                                              std::string_view kind);

// The same for the name of a bucket object (the node's relation name, which
// the object's path ends in): the Sling engine writes the path into a
// statement of the DuckDB process it drives without escaping a quote, and
// turns a backslash into a slash; a wildcard (*, ? or [) in the path makes
// the engine and the object's read-back match other files; a `{...}` is
// expanded as a template variable.
std::optional<std::string> object_name_refusal(std::string_view name, std::string_view kind);

}  // namespace quorix::core
