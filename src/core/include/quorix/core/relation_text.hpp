// Relation text forms and whole-name rewriting of compiled model SQL.
//
// Compiled SQL names a relation in one of four forms ("db"."schema"."name",
// db.schema.name, "schema"."name", schema.name). A form counts as found, and
// is replaced, only where it stands as a whole qualified name: at the start
// of a chain of name parts (never its tail), ending at a part boundary (so
// raw.orders is not found inside raw.orders_archive, while raw.orders.id is
// the column id of raw.orders), and never inside a string literal or a
// comment. Letter case counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorix::core {

// A part of a relation reference: nothing, or its text. A part is present
// when it is given and not empty.
using RelationPart = std::optional<std::string>;

// The forms of a reference in the standard order: quoted three-part, plain
// three-part (database and schema present), quoted two-part, plain two-part
// (schema present). None without a schema.
std::vector<std::string> relation_forms(const RelationPart& database, const RelationPart& schema,
                                        std::string_view name);

// Every whole qualified name of a SQL text and each of its leading
// sub-names (db, db.schema, db.schema.name for db.schema.name). Views into
// the SQL: the index must not outlive the text.
class WholeNameIndex {
 public:
  explicit WholeNameIndex(std::string_view sql);
  bool contains(std::string_view form) const;

 private:
  std::unordered_set<std::string_view> names_;
};

// A source table as an extraction query names it, in DuckDB SQL (which the
// extraction renders into the source database's dialect): the schema, when
// not empty, a dot and the table, each part as dbt renders the source
// relation. A part's flag is its quoting (the source's, else the project's,
// else the source adapter's default): true stands it in double quotes;
// false leaves a plain identifier ([A-Za-z_][A-Za-z0-9_]*) bare, so that a
// database that folds unquoted names reads `Orders` as it always did (ORDERS
// on Snowflake); no flag (the adapter's default is not known) leaves only a
// plain lower-case identifier bare. Anything else (a blank, a quote, a
// letter outside ASCII) is always quoted.
std::string extraction_table_name(std::string_view schema, std::optional<bool> quote_schema,
                                  std::string_view table, std::optional<bool> quote_table);

using Replacements = std::vector<std::pair<std::string, std::string>>;

// Replaces every whole-name occurrence of the keys by their values in one
// pass over the text. Where keys of different lengths could apply to one
// name, the longest wins, so a three-part form is replaced whole before the
// two-part form it ends with. Replaced text is not looked at again. A later
// duplicate key replaces the value of the earlier one. Keys that are not a
// qualified name (a blank inside a plain form, for example) never match.
std::string replace_whole_names(std::string_view sql, const Replacements& replacements);

// One relation of a model's compiled SQL that the cache road rewrites to
// its cache table, and the connection it is read from. Its reference is the
// first of its forms that the SQL holds (dbt renders a relation in one form).
struct CachedRelation {
  std::vector<std::string> forms;
  std::string connection;
  std::string cache_table;
};

// A text of the SQL that two relations (indexes into the list) would both
// rewrite.
struct SharedRelationText {
  std::size_t first = 0, second = 0;
  std::string text;
};

// The first text of `sql` that two relations read from different
// connections into different cache tables would both rewrite, or nothing.
// The SQL does not tell which relation each of its references means, so the
// rewriting would read one of them for both. (Alike on one connection, two
// relations are one table: either copy reads right.)
std::optional<SharedRelationText> shared_relation_text(
    std::string_view sql, const std::vector<CachedRelation>& relations);

// The same matching for one name at a time (the warehouse link renders one
// relation after another). A part is present when it is not empty.
std::vector<std::string> relation_text_forms(std::string_view database, std::string_view schema,
                                             std::string_view name);
// Start offsets of the whole-name occurrences of `name`, left to right.
std::vector<std::size_t> whole_name_positions(std::string_view sql, std::string_view name);
bool contains_whole_name(std::string_view sql, std::string_view name);
std::string replace_whole_names(std::string_view sql, std::string_view name,
                                std::string_view replacement);

}  // namespace quorix::core
