#include "quorix/core/provisioning.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/text.hpp"

namespace quorix::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The version in one word, or nothing when the word is none.
bool version_of_word(std::string_view word, std::string& version) {
  if (word.empty()) return false;
  if (is_digit(word.front())) {
    version = std::string(word);
    return true;
  }
  std::size_t digits = word.find_first_not_of('v');
  if (digits == 0 || digits == std::string_view::npos || !is_digit(word[digits])) return false;
  version = std::string(word.substr(digits));
  return true;
}

}  // namespace

std::string version_from_output(std::string_view output) {
  std::size_t pos = 0, word_start = 0;
  std::string version;
  auto word_ends = [&](std::size_t end) {
    return version_of_word(output.substr(word_start, end - word_start), version);
  };
  while (pos < output.size()) {
    std::size_t at = pos;
    if (is_unicode_space(utf8_next(output, pos))) {
      if (word_ends(at)) return version;
      word_start = pos;
    }
  }
  if (word_ends(output.size())) return version;
  return std::string(output);
}

const std::array<AdapterExtensions, 9> kAdapterExtensions = {{
    {"postgres", {"postgres_scanner"}},
    {"redshift", {"postgres_scanner"}},
    {"mysql", {"mysql_scanner"}},
    {"mariadb", {"mysql_scanner"}},
    {"sqlite", {"sqlite_scanner"}},
    {"s3", {"httpfs", "parquet", "delta", "json", "excel"}},
    {"gcs", {"httpfs", "parquet", "delta", "json", "excel"}},
    {"azure", {"azure", "parquet", "delta", "json", "excel"}},
    {"filesystem", {"parquet", "delta", "json", "excel"}},
}};

std::vector<std::string> required_extensions(const std::vector<std::string>& adapter_types) {
  std::set<std::string> names;
  for (auto name : kAlwaysInstall) names.emplace(name);
  for (const auto& type : adapter_types) {
    for (const auto& entry : kAdapterExtensions) {
      if (entry.adapter_type != type) continue;
      for (auto name : entry.extensions) names.emplace(name);
    }
  }
  // std::string orders by byte, which is code-point order for UTF-8.
  return {names.begin(), names.end()};
}

bool is_extension_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
  });
}

std::string install_statement(std::string_view name, std::string_view repository,
                              InstallMode mode) {
  std::string sql =
      (mode == InstallMode::Again ? "FORCE INSTALL " : "INSTALL ") + std::string(name);
  if (!repository.empty()) sql += " FROM " + quote_literal(repository);
  return sql;
}

bool is_sling_client_script(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(4096, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  return head.starts_with("#!") && head.find("from sling import") != std::string::npos;
}

}  // namespace quorix::core
