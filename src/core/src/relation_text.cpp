#include "quorix/core/relation_text.hpp"

#include <cstdint>

namespace quorix::core {

std::vector<std::string> relation_text_forms(std::string_view database, std::string_view schema,
                                             std::string_view name) {
  std::vector<std::string> forms;
  auto join = [](std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto piece : pieces) out += piece;
    return out;
  };
  if (!database.empty() && !schema.empty()) {
    forms.push_back(join({"\"", database, "\".\"", schema, "\".\"", name, "\""}));
    forms.push_back(join({database, ".", schema, ".", name}));
  }
  if (!schema.empty()) {
    forms.push_back(join({"\"", schema, "\".\"", name, "\""}));
    forms.push_back(join({schema, ".", name}));
  }
  return forms;
}

namespace {

enum class Region : std::uint8_t { Code, Identifier, Hidden };

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// Marks each byte as code, part of a quoted identifier ("..." or `...`,
// quotes included), or hidden (string literal or comment). `opening` marks
// the first quote of each quoted identifier.
void scan_regions(std::string_view sql, std::vector<Region>& region, std::vector<bool>& opening) {
  const std::size_t n = sql.size();
  region.assign(n, Region::Code);
  opening.assign(n, false);
  std::size_t i = 0;
  auto mark = [&](std::size_t from, std::size_t to, Region r) {
    for (std::size_t k = from; k < to && k < n; ++k) region[k] = r;
  };
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted run; a doubled quote inside stands for one quote character.
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      std::size_t end = j < n ? j + 1 : n;
      mark(i, end, c == '\'' ? Region::Hidden : Region::Identifier);
      if (c != '\'') opening[i] = true;
      i = end;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      end = end == std::string_view::npos ? n : end;
      mark(i, end, Region::Hidden);
      i = end;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? n : end + 2;
      mark(i, end, Region::Hidden);
      i = end;
    } else {
      ++i;
    }
  }
}

bool stands_whole(std::string_view sql, std::size_t at, std::size_t len,
                  const std::vector<Region>& region, const std::vector<bool>& opening) {
  if (region[at] == Region::Hidden) return false;
  if (region[at] == Region::Identifier && !opening[at]) return false;
  for (std::size_t k = at; k < at + len; ++k) {
    if (region[k] == Region::Hidden) return false;
  }
  if (at > 0) {
    unsigned char before = static_cast<unsigned char>(sql[at - 1]);
    if (is_name_char(before) || before == '.' || before == '"' || before == '`') return false;
  }
  if (at + len < sql.size()) {
    unsigned char after = static_cast<unsigned char>(sql[at + len]);
    if (is_name_char(after) || after == '"' || after == '`') return false;
  }
  return true;
}

}  // namespace

std::vector<std::size_t> whole_name_positions(std::string_view sql, std::string_view name) {
  std::vector<std::size_t> found;
  if (name.empty() || sql.find(name) == std::string_view::npos) return found;
  std::vector<Region> region;
  std::vector<bool> opening;
  scan_regions(sql, region, opening);
  std::size_t at = sql.find(name);
  while (at != std::string_view::npos) {
    if (stands_whole(sql, at, name.size(), region, opening)) {
      found.push_back(at);
      at = sql.find(name, at + name.size());
    } else {
      at = sql.find(name, at + 1);
    }
  }
  return found;
}

bool contains_whole_name(std::string_view sql, std::string_view name) {
  return !whole_name_positions(sql, name).empty();
}

std::string replace_whole_names(std::string_view sql, std::string_view name,
                                std::string_view replacement) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at : whole_name_positions(sql, name)) {
    out.append(sql.substr(copied, at - copied));
    out.append(replacement);
    copied = at + name.size();
  }
  out.append(sql.substr(copied));
  return out;
}

}  // namespace quorix::core
