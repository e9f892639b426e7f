#include "quorix/core/sql_names.hpp"

#include <algorithm>
#include <set>

#include "quorix/core/text.hpp"

namespace quorix::core {

namespace {

bool starts_name(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool continues_name(unsigned char c) {
  return starts_name(c) || (c >= '0' && c <= '9') || c == '$';
}

// The names a SQL text writes unquoted and those it writes in double quotes,
// outside its string literals and comments.
struct WrittenNames {
  std::set<std::string> unquoted, quoted;
};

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
  return at;
}

WrittenNames written_names(std::string_view sql) {
  WrittenNames names;
  size_t at = 0;
  while (at < sql.size()) {
    unsigned char c = static_cast<unsigned char>(sql[at]);
    if (c == '\'') {
      at = closing_mark(sql, at + 1, '\'', nullptr);
    } else if (c == '"') {
      std::string name;
      at = closing_mark(sql, at + 1, '"', &name);
      names.quoted.insert(std::move(name));
    } else if (sql.substr(at, 2) == "--") {
      size_t end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '$') {
      // A dollar-quoted string ($$...$$, $tag$...$tag$); `$1` is a parameter.
      size_t end = at + 1;
      while (end < sql.size() && continues_name(static_cast<unsigned char>(sql[end])) &&
             sql[end] != '$') {
        ++end;
      }
      bool tag = end < sql.size() && sql[end] == '$' &&
                 (end == at + 1 || starts_name(static_cast<unsigned char>(sql[at + 1])));
      if (!tag) {
        at = end;
        continue;
      }
      std::string_view mark = sql.substr(at, end + 1 - at);
      size_t close = sql.find(mark, end + 1);
      at = close == std::string_view::npos ? sql.size() : close + mark.size();
    } else if (starts_name(c)) {
      size_t end = at;
      while (end < sql.size() && continues_name(static_cast<unsigned char>(sql[end]))) ++end;
      names.unquoted.insert(std::string(sql.substr(at, end - at)));
      at = end;
    } else if (c >= '0' && c <= '9') {
      // A number, with its exponent or suffix (1e5 names nothing).
      while (at < sql.size() &&
             (continues_name(static_cast<unsigned char>(sql[at])) || sql[at] == '.')) {
        ++at;
      }
    } else {
      ++at;
    }
  }
  return names;
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

const std::string* find_exact(const std::vector<std::string>& columns, std::string_view name) {
  auto found = std::find(columns.begin(), columns.end(), name);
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
  if (name.quoted && names == NameCase::FoldsLower) {
    found = find_exact(columns, name.name);
  } else {
    if (!name.quoted && names == NameCase::FoldsLower) {
      found = find_exact(columns, ascii_lower(name.name));
    }
    if (!found) found = find_exact(columns, name.name);
    if (!found) found = find_any_case(columns, name.name);
  }
  if (!found) return std::nullopt;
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
    std::string listed;
    for (const auto& column : columns) listed += (listed.empty() ? "" : ", ") + column;
    named.refusal = std::string(setting) + " '" + text + "' names no column of " +
                    std::string(where) + " (" + listed + ")";
    named.names.clear();
    return named;
  }
  return named;
}

std::vector<std::string> target_column_names(const std::vector<std::string>& columns,
                                             const std::vector<std::string>& existing,
                                             std::string_view sql, NameCase names) {
  if (names != NameCase::FoldsLower) return columns;
  WrittenNames written = written_names(sql);
  std::vector<std::string> out;
  for (const auto& column : columns) {
    const std::string* in_table = find_exact(existing, column);
    if (!in_table) in_table = find_any_case(existing, column);
    if (in_table) {
      out.push_back(*in_table);
    } else if (written.unquoted.count(column) && !written.quoted.count(column)) {
      out.push_back(ascii_lower(column));
    } else {
      out.push_back(column);
    }
  }
  return out;
}

}  // namespace quorix::core
