/*
 * Matches relation names in SQL by whole dotted-name chains rather than raw substrings. lex_sql
 * tokenises the text, for_each_chain hands over the token indices of each dotted chain, and
 * chain_prefix slices out the text of the chain's first parts. WholeNameIndex keeps every prefix
 * of every chain for lookups. replace_whole_names rewrites the longest matching prefix of each
 * chain. shared_relation_text looks the spellings built by relation_forms up in the index to find
 * two cached relations written the same way.
 */
#include "quorix/core/relation_text.hpp"

#include <algorithm>
#include <unordered_map>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/sql_lexer.hpp"

namespace quorix::core {

namespace {

bool present(const RelationPart& part) { return part.has_value() && !part->empty(); }

std::string quoted(std::string_view part) {
  std::string out;
  out.reserve(part.size() + 2);
  out.push_back('"');
  out.append(part);
  out.push_back('"');
  return out;
}

// The text of the chain's first `count` parts.
std::string_view chain_prefix(std::string_view sql, const std::vector<Token>& tokens,
                              const std::vector<std::size_t>& parts, std::size_t count) {
  // The slice runs from the first token's start to the end of token `count - 1`, so dots and any
  // spacing between the parts stay as written; with "a . b.c" and count 2 this gives "a . b".
  // parts must be non-empty and count must lie between 1 and parts.size().
  std::size_t begin = tokens[parts.front()].begin;
  return sql.substr(begin, tokens[parts[count - 1]].end - begin);
}

bool plain_lower_case(std::string_view part) {
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  return !part.empty() && head(part.front()) &&
         std::all_of(part.begin() + 1, part.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

bool plain_identifier(std::string_view part) {
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  return !part.empty() && head(part.front()) &&
         std::all_of(part.begin() + 1, part.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

std::string extraction_part(std::string_view part, std::optional<bool> quote) {
  // With an explicit quote flag, a part stays bare only when the flag is false and the part is a
  // plain identifier of either case. Without a flag, only plain lower-case parts stay bare, so
  // "Orders" is quoted but "orders_2" is not.
  bool bare = quote ? !*quote && plain_identifier(part) : plain_lower_case(part);
  return bare ? std::string(part) : quote_identifier(part);
}

}  // namespace

std::string extraction_table_name(std::string_view schema, std::optional<bool> quote_schema,
                                  std::string_view table, std::optional<bool> quote_table) {
  std::string name = extraction_part(table, quote_table);
  return schema.empty() ? name : extraction_part(schema, quote_schema) + "." + name;
}

// With no schema, or an empty one, the result is empty even when a database is given. For d, s, t
// the order is "d"."s"."t", d.s.t, "s"."t", s.t, with the most qualified forms first.
std::vector<std::string> relation_forms(const RelationPart& database, const RelationPart& schema,
                                        std::string_view name) {
  std::vector<std::string> forms;
  if (!present(schema)) return forms;
  const std::string& s = *schema;
  if (present(database)) {
    const std::string& d = *database;
    forms.push_back(quoted(d) + "." + quoted(s) + "." + quoted(name));
    forms.push_back(d + "." + s + "." + std::string(name));
  }
  forms.push_back(quoted(s) + "." + quoted(name));
  forms.push_back(s + "." + std::string(name));
  return forms;
}

WholeNameIndex::WholeNameIndex(std::string_view sql) {
  std::vector<Token> tokens = lex_sql(sql);
  for_each_chain(tokens, [&](const std::vector<std::size_t>& parts) {
    // Every prefix is indexed, so "a.b" is found in "a.b.c", but the tail "b.c" is not.
    for (std::size_t count = 1; count <= parts.size(); ++count) {
      names_.insert(chain_prefix(sql, tokens, parts, count));
    }
  });
}

bool WholeNameIndex::contains(std::string_view form) const { return names_.count(form) != 0; }

std::string replace_whole_names(std::string_view sql, const Replacements& replacements) {
  if (replacements.empty()) return std::string(sql);
  std::unordered_map<std::string_view, std::string_view> values;
  values.reserve(replacements.size() * 2);
  // The map holds views into `replacements`, which outlives the call; for a repeated key, the
  // later value wins.
  for (const auto& [key, value] : replacements) values[key] = value;

  std::vector<Token> tokens = lex_sql(sql);
  std::string out;
  out.reserve(sql.size());
  std::size_t copied = 0;
  for_each_chain(tokens, [&](const std::vector<std::size_t>& parts) {
    // Prefixes are tried longest first, and only one match per chain is replaced. With {"x.y":
    // "q"}, the text "x.y.z" becomes "q.z", because `copied` skips only the matched prefix and the
    // ".z" is copied later.
    for (std::size_t count = parts.size(); count >= 1; --count) {
      std::string_view name = chain_prefix(sql, tokens, parts, count);
      auto hit = values.find(name);
      if (hit == values.end()) continue;
      std::size_t begin = tokens[parts.front()].begin;
      out.append(sql.substr(copied, begin - copied));
      out.append(hit->second);
      copied = begin + name.size();
      break;
    }
  });
  out.append(sql.substr(copied));
  return out;
}

// Each relation contributes its first form found as a whole name. The first relation to use a text
// claims it, and a later relation with the same text is a conflict only when both its connection
// and its cache table differ from the claimant's. The first conflict is returned as (claimant
// index, later index, text).
std::optional<SharedRelationText> shared_relation_text(
    std::string_view sql, const std::vector<CachedRelation>& relations) {
  WholeNameIndex index(sql);
  std::unordered_map<std::string, std::size_t> claimed;  // text -> its first relation
  for (std::size_t i = 0; i < relations.size(); ++i) {
    const CachedRelation& relation = relations[i];
    auto form = std::find_if(relation.forms.begin(), relation.forms.end(),
                             [&](const std::string& f) { return index.contains(f); });
    if (form == relation.forms.end()) continue;
    auto [at, fresh] = claimed.emplace(*form, i);
    const CachedRelation& other = relations[at->second];
    if (!fresh && other.connection != relation.connection &&
        other.cache_table != relation.cache_table) {
      return SharedRelationText{at->second, i, *form};
    }
  }
  return std::nullopt;
}

std::vector<std::string> relation_text_forms(std::string_view database, std::string_view schema,
                                             std::string_view name) {
  // Empty strings become present-but-empty parts, which present() treats as absent, so an empty
  // schema yields no forms.
  return relation_forms(std::string(database), std::string(schema), name);
}

// Records at most one offset per chain, the start of its first token, when any prefix of that
// chain equals name.
std::vector<std::size_t> whole_name_positions(std::string_view sql, std::string_view name) {
  std::vector<std::size_t> positions;
  if (name.empty()) return positions;
  std::vector<Token> tokens = lex_sql(sql);
  for_each_chain(tokens, [&](const std::vector<std::size_t>& parts) {
    for (std::size_t count = 1; count <= parts.size(); ++count) {
      if (chain_prefix(sql, tokens, parts, count) == name) {
        positions.push_back(tokens[parts.front()].begin);
        break;
      }
    }
  });
  return positions;
}

bool contains_whole_name(std::string_view sql, std::string_view name) {
  return !whole_name_positions(sql, name).empty();
}

// Single-pair form of the map-based replacement above.
std::string replace_whole_names(std::string_view sql, std::string_view name,
                                std::string_view replacement) {
  return replace_whole_names(sql, Replacements{{std::string(name), std::string(replacement)}});
}

}  // namespace quorix::core
