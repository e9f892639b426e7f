/*
 * Matches column names written in configuration to a relation's real columns, and works out the
 * names a target table's columns take. `read_config_name` trims a written name and unquotes it
 * when the whole text is one quoted name. `config_column` and `config_columns` then look that name
 * up, with stricter rules for quoted names under lowercase folding. `place_output_names` lines up
 * a select list's names with result positions around `*` items. `target_column_names` prefers the
 * spelling already in the target table, and `shared_target_name` reports two columns that end up
 * with one name.
 */
#include "quorix/core/sql_names.hpp"

#include <algorithm>
#include <unordered_map>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/text.hpp"

namespace quorix::core {

namespace {

// The end of a run from `at` (just past its opening `mark`) to the mark that
// closes it, a doubled mark standing for one inside; the text's end when
// none closes it. The run's text, doubled marks made single, goes to `out`.
size_t closing_mark(std::string_view sql, size_t at, char mark, std::string* out) {
  while (at < sql.size()) {
    if (sql[at] != mark) {
      if (out) *out += sql[at];
      ++at;
    } else if (at + 1 < sql.size() && sql[at + 1] == mark) {
      if (out) *out += mark;
      at += 2;
    } else {
      return at + 1;
    }
  }
  // An unclosed run ends at the text's end; the caller tells this apart by checking the last byte.
  return at;
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

const std::string* find_exact(const std::vector<std::string>& columns, std::string_view name) {
  auto found = std::find(columns.begin(), columns.end(), name);
  // The pointer refers into `columns` and stays valid only while that vector is unchanged.
  return found == columns.end() ? nullptr : &*found;
}

const std::string* find_any_case(const std::vector<std::string>& columns, std::string_view name) {
  auto found = std::find_if(columns.begin(), columns.end(),
                            [&](const std::string& column) { return same_name(column, name); });
  return found == columns.end() ? nullptr : &*found;
}

}  // namespace

ConfigName read_config_name(std::string_view text) {
  std::string_view trimmed = strip_space(text);
  // `"Order Id"` gives `Order Id` quoted, and `"a""b"` gives `a"b` quoted. `"a" b` closes before
  // the end, so the whole trimmed text, quotes included, is used unquoted. A lone `"` is too short
  // to count as quoted.
  if (trimmed.size() >= 2 && trimmed.front() == '"') {
    std::string name;
    size_t end = closing_mark(trimmed, 1, '"', &name);
    // The whole text one quoted name: anything after it is no column name.
    if (end == trimmed.size() && trimmed.back() == '"') return {std::move(name), true};
  }
  return {std::string(trimmed), false};
}

std::optional<std::string> config_column(std::string_view text,
                                         const std::vector<std::string>& columns, NameCase names) {
  ConfigName name = read_config_name(text);
  const std::string* found = nullptr;
  // A quoted name under lowercase folding must match exactly. For example, `"Id"` does not find a
  // column `id`.
  if (name.quoted && names == NameCase::FoldsLower) {
    found = find_exact(columns, name.name);
  } else {
    // An unquoted name under lowercase folding is tried lowercased first (`Id` finds `id`), then
    // as written, then in any case. Otherwise only the last two tries apply.
    if (!name.quoted && names == NameCase::FoldsLower) {
      found = find_exact(columns, ascii_lower(name.name));
    }
    if (!found) found = find_exact(columns, name.name);
    if (!found) found = find_any_case(columns, name.name);
  }
  if (!found) return std::nullopt;
  // Returns the column's own spelling, not the configured one.
  return *found;
}

NamedColumns config_columns(std::string_view setting, const std::vector<std::string>& texts,
                            const std::vector<std::string>& columns, NameCase names,
                            std::string_view where) {
  NamedColumns named;
  for (const auto& text : texts) {
    if (auto column = config_column(text, columns, names)) {
      named.names.push_back(std::move(*column));
      continue;
    }
    // The first name that matches nothing stops the loop. The refusal lists every column, and the
    // names found so far are cleared so the caller never gets a partial list.
    std::string listed;
    for (const auto& column : columns) listed += (listed.empty() ? "" : ", ") + column;
    named.refusal = std::string(setting) + " '" + text + "' names no column of " +
                    std::string(where) + " (" + listed + ")";
    named.names.clear();
    return named;
  }
  return named;
}

std::string postgres_name(std::string_view written, bool quoted) {
  return quoted ? std::string(written) : ascii_lower(written);
}

std::vector<std::optional<std::string>> place_output_names(const std::vector<OutputName>& items,
                                                           std::size_t count) {
  std::vector<std::optional<std::string>> out(count);
  auto is_star = [](const OutputName& item) { return item.star; };
  auto first_star = std::find_if(items.begin(), items.end(), is_star);
  // Without any `*`, the names line up only when their count equals `count`; otherwise every
  // position stays unnamed.
  if (first_star == items.end() && items.size() != count) return out;
  auto last_star = std::find_if(items.rbegin(), items.rend(), is_star).base();
  const auto head = static_cast<std::size_t>(first_star - items.begin());
  const auto tail = static_cast<std::size_t>(items.end() - last_star);
  // Items before the first `*` name the leading positions and items after the last `*` name the
  // trailing ones, while the stars cover the rest. For `[a, *, b]` and a count of 4, the result is
  // `[a, -, -, b]`. Names between two stars get no position. If the fixed items outnumber `count`,
  // all positions stay unnamed.
  if (first_star != items.end() && head + tail > count) return out;
  for (std::size_t i = 0; i < head; ++i) out[i] = items[i].name;
  for (std::size_t i = 0; first_star != items.end() && i < tail; ++i) {
    out[count - tail + i] = last_star[static_cast<std::ptrdiff_t>(i)].name;
  }
  return out;
}

std::vector<std::string> target_column_names(
    const std::vector<std::string>& columns, const std::vector<std::string>& existing,
    const std::vector<std::optional<std::string>>& sql_names, NameCase names) {
  // Only lowercase-folding targets rename; other targets take the result columns as they are.
  if (names != NameCase::FoldsLower) return columns;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::optional<std::string>& named = i < sql_names.size() ? sql_names[i] : std::nullopt;
    const std::string* in_table = named ? find_exact(existing, *named) : nullptr;
    if (!in_table) in_table = find_exact(existing, columns[i]);
    if (!in_table) in_table = find_any_case(existing, columns[i]);
    // The name comes from the first of these that exists: a table column equal to the SQL name,
    // then one equal to the result column, then one equal in any case. Failing all three, it is
    // the SQL name, else the result column.
    out.push_back(in_table ? *in_table : named.value_or(columns[i]));
  }
  return out;
}

std::optional<std::string> shared_target_name(const std::vector<std::string>& columns,
                                              const std::vector<std::string>& names) {
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < names.size() && i < columns.size(); ++i) {
    // `emplace` fails on a repeated name, and `at` then holds the first index that took it. Only
    // the first collision is reported. The map's keys are views into `names`, which outlives the
    // loop.
    auto [at, added] = seen.emplace(names[i], i);
    if (added) continue;
    return "columns " + quote_identifier(columns[at->second]) + " and " +
           quote_identifier(columns[i]) + " both take the name " + quote_identifier(names[i]) +
           " in the target's table, as PostgreSQL names them, and a table holds one column of "
           "a name; give them aliases of their own in the model";
  }
  return std::nullopt;
}

}  // namespace quorix::core
