/*
 * Checks names that the engine would write (column names, table and schema names, object names)
 * and returns a message naming the problem and a remedy, or nullopt when the names pass. Each
 * check scans in order and reports only the first offending name or character it meets. Character
 * rules map one byte to a RefusedCharacter, first_refused applies such a rule across a name, and
 * engine_variable finds brace-enclosed names the engine would expand. table_name_refusal and
 * object_name_refusal chain these checks in a fixed order, so the earliest failing check decides
 * the message; rename_place and alias_remedy supply the remedy wording.
 */
#include "quorix/core/column_names.hpp"

#include <unordered_map>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/case_fold.hpp"
#include "quorix/core/sql_dialects.hpp"

namespace quorix::core {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only: any byte outside ASCII, such as each byte of a multibyte UTF-8 character, is not a
// word character whether char is signed or not.
bool is_word_character(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

// Seed gets the CSV-header wording; every other ColumnsOf value gets the model wording.
std::string_view rename_place(ColumnsOf of) {
  return of == ColumnsOf::Seed ? "in the seed's CSV header" : "in the model";
}

std::optional<std::string> overlong_column(const std::vector<std::string>& columns,
                                           std::string_view adapter_type, ColumnsOf of) {
  // A limit of zero means the dialect sets no limit, and every name passes.
  const std::size_t limit = dialect_of(adapter_type).identifier_limit;
  if (limit == 0) return std::nullopt;
  for (const auto& name : columns) {
    // Sizes count bytes, not characters: with a limit of 63, a name of 62 ASCII letters plus one
    // two-byte letter is 64 bytes and is refused.
    if (name.size() <= limit) continue;
    const std::string bytes = std::to_string(limit);
    return "column name " + quote_identifier(name) + " (" + std::to_string(name.size()) +
           " bytes) is longer than the " + bytes + "-byte identifier limit of " +
           std::string(adapter_type) + ", which would cut it; rename the column " +
           std::string(rename_place(of)) + " to at most " + bytes + " bytes";
  }
  return std::nullopt;
}

std::optional<std::string> statement_cutting_column(const std::vector<std::string>& columns,
                                                    std::string_view adapter_type, ColumnsOf of) {
  for (const auto& name : columns) {
    // Only the first name holding a semicolon is reported, wherever in the name it stands.
    if (name.find(';') == std::string::npos) continue;
    return "column name " + quote_identifier(name) +
           " holds a semicolon, at which the Sling engine cuts its statements on " +
           std::string(adapter_type) +
           " and runs each piece (the rest of the name would run as SQL); rename the column " +
           std::string(rename_place(of)) + " without semicolons";
  }
  return std::nullopt;
}

std::optional<std::string> engine_case_twins(const std::vector<std::string>& columns,
                                             std::string_view adapter_type, ColumnsOf of) {
  // The pointers point into `columns`, which is not changed during the scan, so they stay valid
  // until the function returns.
  std::unordered_map<std::u32string, const std::string*> seen;
  for (const auto& name : columns) {
    // When a second name gives the same key as an earlier one, emplace keeps the earlier pointer,
    // and the message names the earlier name first.
    auto [at, added] = seen.emplace(engine_case_key(name), &name);
    if (added) continue;
    return "columns " + quote_identifier(*at->second) + " and " + quote_identifier(name) +
           " differ only in case, which the Sling engine does not tell apart writing to " +
           std::string(adapter_type) +
           " (it matches column names regardless of case, in every alphabet, and would write "
           "the values of one under the other); rename one of them " +
           std::string(rename_place(of));
  }
  return std::nullopt;
}

bool csv_header_keeps(std::string_view name) {
  // An empty name passes: the front check is skipped and the loop never runs. "2x" and "a-b" are
  // refused, "a_1" is kept.
  if (!name.empty() && is_ascii_digit(name.front())) return false;
  for (char c : name) {
    if (!is_word_character(c)) return false;
  }
  return true;
}

std::optional<std::string> object_column_refusal(const std::vector<std::string>& columns,
                                                 std::string_view format, ColumnsOf of) {
  // Only csv, json and jsonlines have rules here; any other format passes every name.
  if (format == "csv") {
    for (const auto& name : columns) {
      if (csv_header_keeps(name)) continue;
      return "column name " + quote_identifier(name) +
             " cannot stand in the header of a CSV object: the Sling engine writes only ASCII "
             "letters, digits and \"_\" there, not starting with a digit; rename the column " +
             std::string(rename_place(of)) + ", or write the object as parquet";
    }
  }
  if (format == "json" || format == "jsonlines") {
    // Adjacent pairs only; equal neighbours pass since only a strictly smaller name is refused.
    // For ["b", "a"], i = 1 finds "a" < "b" and the message says "b" comes before "a".
    for (std::size_t i = 1; i < columns.size(); ++i) {
      // std::string compares through char_traits<char>, which orders bytes as unsigned char, so
      // the check follows byte order.
      if (!(columns[i] < columns[i - 1])) continue;
      return "column " + quote_identifier(columns[i - 1]) + " comes before " +
             quote_identifier(columns[i]) +
             ", but the Sling engine writes the keys of a JSON object in the byte order of "
             "their names; " +
             (of == ColumnsOf::Seed ? "order the seed's columns by name in its CSV header"
                                    : "order the model's columns by name") +
             ", or write the object as csv or parquet";
    }
  }
  return std::nullopt;
}

std::string seed_value_remedy(std::string_view model_remedy) {
  constexpr std::string_view kOtherFormat = "write the object as ";
  std::string remedy =
      "change the value in the seed's file, or give the column another type in the seed's "
      "column_types";
  // The model's remedy is cut from its "write the object as " phrase to its end, so "cast it, or
  // write the object as csv" adds ", or write the object as csv" to the seed's remedy.
  std::size_t other = model_remedy.find(kOtherFormat);
  if (other != std::string_view::npos) remedy += ", or " + std::string(model_remedy.substr(other));
  return remedy;
}

namespace {

// A character a name may not hold on a road: what it is called, in the
// singular and the plural, and what the road would do with it.
struct RefusedCharacter {
  // `what` names one occurrence and is followed by `why` in a message; `plural` fills "without
  // ..." in a remedy.
  std::string_view what, plural, why;
};

constexpr RefusedCharacter kQuote{"a quote", "quotes",
                                  "which the Sling engine cannot take in a table name"};

std::optional<RefusedCharacter> refused_in_table(unsigned char c) {
  // Checks run in order, so the first matching class gives the wording; bytes from 0x80 up pass
  // every test.
  if (c == '\'' || c == '"' || c == '`') return kQuote;
  if (c == '.')
    return RefusedCharacter{"a dot", "dots",
                            "which the Sling engine reads as the end of a schema's name"};
  if (c == ';') {
    return RefusedCharacter{"a semicolon", "semicolons",
                            "which the Sling engine reads as the end of a statement"};
  }
  // Covers the space, tab, NUL and every other byte below 0x20, and DEL.
  if (c <= ' ' || c == 0x7f) {
    return RefusedCharacter{"a blank or a control character", "blanks",
                            "which the Sling engine cannot take in a table name"};
  }
  return std::nullopt;
}

// Object names may hold dots, semicolons and blanks; only quotes, backslashes and wildcard
// characters are refused.
std::optional<RefusedCharacter> refused_in_object(unsigned char c) {
  if (c == '\'' || c == '"' || c == '`') {
    return RefusedCharacter{"a quote", "quotes",
                            "which the Sling engine writes into its statements unescaped"};
  }
  if (c == '\\') {
    return RefusedCharacter{"a backslash", "backslashes",
                            "which the Sling engine writes as a slash"};
  }
  if (c == '*' || c == '?' || c == '[') {
    return RefusedCharacter{"a wildcard (*, ? or [)", "wildcards",
                            "which would match other objects where the object is written and "
                            "read back"};
  }
  return std::nullopt;
}

template <typename Rule>
std::optional<RefusedCharacter> first_refused(std::string_view text, Rule rule) {
  for (char c : text) {
    // The byte is passed as unsigned char, so bytes above 0x7f arrive as 128 to 255 and do not
    // match the `c <= ' '` test of refused_in_table.
    if (auto refused = rule(static_cast<unsigned char>(c))) return refused;
  }
  return std::nullopt;
}

// dbt names one schema by the node's schema, whatever it holds; the Sling
// engine would read a dot in it as the end of a database's name, and write
// the table into the schema after it (of another database, or of none).
std::optional<RefusedCharacter> refused_in_schema(std::string_view schema) {
  return first_refused(schema, [](unsigned char c) -> std::optional<RefusedCharacter> {
    // A dot is caught here first, so in a schema the table rule's dot wording never applies; every
    // other byte follows the table rule.
    if (c == '.') {
      return RefusedCharacter{"a dot", "dots",
                              "which the Sling engine reads as the end of a database's name"};
    }
    return refused_in_table(c);
  });
}

// The variables that the Sling engine (1.4.11) replaces in a query it reads:
// its format map (stream, object and connection names, the run's time) and
// the names its statement templates and incremental reads fill in. Names
// in upper case (date parts, the run's environment) are variables too.
constexpr std::string_view kQueryVariables[] = {"run_timestamp",
                                                "source_type",
                                                "source_kind",
                                                "target_type",
                                                "target_kind",
                                                "source_name",
                                                "target_name",
                                                "stream_run_id",
                                                "stream_schema",
                                                "stream_schema_lower",
                                                "stream_schema_upper",
                                                "stream_table",
                                                "stream_table_lower",
                                                "stream_table_upper",
                                                "stream_full_name",
                                                "stream_name",
                                                "object_name",
                                                "object_schema",
                                                "object_table",
                                                "object_full_name",
                                                "target_schema",
                                                "target_table",
                                                "stream_file_path",
                                                "stream_file_name",
                                                "stream_file_folder",
                                                "stream_file_ext",
                                                "stream_scanner",
                                                "source_bucket",
                                                "source_account",
                                                "source_container",
                                                "target_bucket",
                                                "target_account",
                                                "target_container",
                                                "timestamp",
                                                "source",
                                                "target",
                                                "stream",
                                                "object",
                                                "hh",
                                                "mm",
                                                "ss",
                                                "where_cond",
                                                "incremental_where_cond",
                                                "incremental_value",
                                                "update_key",
                                                "fields",
                                                "fields_array",
                                                "table",
                                                "table_name",
                                                "table_schema",
                                                "limit",
                                                "value",
                                                "column",
                                                "partition_by",
                                                "cluster_by"};

bool is_query_variable(std::string_view name) {
  // Any non-empty name made only of upper-case letters, digits and underscores counts, "YYYY", "_"
  // and "123" included; an empty name never does.
  bool upper = !name.empty();
  for (char c : name) upper &= (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_';
  if (upper) return true;
  // Otherwise only an exact, case-sensitive match with the list counts: "Table" is not a variable,
  // "table" is.
  for (std::string_view known : kQueryVariables) {
    if (name == known) return true;
  }
  return false;
}

// How a refusal names what a name holds and why.
constexpr std::string_view kExpanded =
    "which the Sling engine reads as a template variable of its own";

// Only the kind "model" gets the config(alias=...) hint; any other kind gets "its alias config",
// as in "give the seed an alias without dots (its alias config)".
std::string alias_remedy(std::string_view kind, const RefusedCharacter& refused) {
  return "give the " + std::string(kind) + " an alias without " + std::string(refused.plural) +
         (kind == "model" ? " (config(alias='...'))" : " (its alias config)");
}

}  // namespace

std::optional<std::string> engine_variable(std::string_view text, EngineText where) {
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    // The group ends at the first '}' after the '{'; when none is left, the scan stops and later
    // text is not examined.
    std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(open + 1, close - open - 1);
    // "{}" is skipped; the search then resumes one byte after its '{'.
    if (inside.empty()) continue;
    // In object text every non-empty brace group is reported; in query text only a known variable
    // is. For "orders_{stream_table}" in query text the result is "{stream_table}", braces
    // included, while "{x}" is passed over.
    if (where == EngineText::Object || is_query_variable(inside)) {
      return std::string(text.substr(open, close - open + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> table_name_refusal(std::string_view schema, std::string_view name,
                                              std::string_view kind) {
  // The table is shown as schema.name, or as the bare name when the schema is empty.
  std::string table =
      schema.empty() ? std::string(name) : std::string(schema) + "." + std::string(name);
  // The order of checks decides the message: name characters, then variables in the name, then
  // schema characters, then braces in the schema.
  if (auto refused = first_refused(name, refused_in_table)) {
    return "its table " + table + " holds " + std::string(refused->what) + ", " +
           std::string(refused->why) + "; " + alias_remedy(kind, *refused);
  }
  // The name is read as query text, so only known variables are refused; the placeholder character
  // gives the remedy "an alias without it".
  if (auto variable = engine_variable(name, EngineText::Query)) {
    return "its table " + table + " holds " + *variable + ", " + std::string(kExpanded) + "; " +
           alias_remedy(kind, {"", "it", ""});
  }
  if (auto refused = refused_in_schema(schema)) {
    return "its table " + table + " is in the schema " + std::string(schema) + ", which holds " +
           std::string(refused->what) + ", " + std::string(refused->why) + "; give the " +
           std::string(kind) + " a schema without " + std::string(refused->plural);
  }
  // The schema is read as object text, so any non-empty brace group in it is refused, not just
  // known variables.
  if (auto variable = engine_variable(schema, EngineText::Object)) {
    return "its table " + table + " is in the schema " + std::string(schema) + ", which holds " +
           *variable + ", " + std::string(kExpanded) + "; give the " + std::string(kind) +
           " a schema without braces";
  }
  return std::nullopt;
}

std::optional<std::string> object_name_refusal(std::string_view name, std::string_view kind) {
  // Characters are checked before braces, so a name holding both a quote and "{x}" is reported for
  // the quote.
  if (auto refused = first_refused(name, refused_in_object)) {
    return "its object name " + std::string(name) + " holds " + std::string(refused->what) + ", " +
           std::string(refused->why) + "; " + alias_remedy(kind, *refused);
  }
  // Any non-empty brace group is refused in an object name, hence a remedy of an alias "without
  // braces".
  if (auto variable = engine_variable(name, EngineText::Object)) {
    return "its object name " + std::string(name) + " holds " + *variable + ", " +
           std::string(kExpanded) + "; " + alias_remedy(kind, {"", "braces", ""});
  }
  return std::nullopt;
}

}  // namespace quorix::core
