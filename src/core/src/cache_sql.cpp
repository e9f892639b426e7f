#include "quorix/core/cache_sql.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <random>

#include "quorix/core/files.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace quorix::core {

namespace {

std::string quote_with(std::string_view text, char mark) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(mark);
  for (char ch : text) {
    if (ch == mark) out.push_back(mark);
    out.push_back(ch);
  }
  out.push_back(mark);
  return out;
}

bool ascii_lower_letter(char32_t cp) { return cp >= 'a' && cp <= 'z'; }
bool ascii_upper_letter(char32_t cp) { return cp >= 'A' && cp <= 'Z'; }

}  // namespace

std::string quote_identifier(std::string_view name) { return quote_with(name, '"'); }

std::string cache_table_reference(std::string_view name) {
  return is_plain_identifier(name) ? std::string(name) : quote_identifier(name);
}

std::string quote_literal(std::string_view text) { return quote_with(text, '\''); }

std::string snake_case(std::string_view name, const LowerCase& lower) {
  std::string out;
  out.reserve(name.size() + 8);
  bool in_space = false;
  // The last character written: white space has already become "_", which
  // is no lower-case letter, so "a B" gives "a_B" and never "a__B".
  char32_t previous = 0;
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    char32_t cp = utf8_next(name, pos);
    if (is_unicode_space(cp)) {
      if (!in_space) out.push_back('_');
      in_space = true;
      previous = '_';
      continue;
    }
    in_space = false;
    if (ascii_lower_letter(previous) && ascii_upper_letter(cp)) out.push_back('_');
    out.append(name.substr(start, pos - start));
    previous = cp;
  }
  return lower(out);
}

std::string parquet_files_literal(std::string_view parquet_path) {
  std::string path(parquet_path);
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += "/**/*.parquet";
  }
  return quote_literal(path);
}

bool is_bounded_type(std::string_view duckdb_type) {
  static constexpr std::array<std::string_view, 22> kBounded = {"BOOLEAN",
                                                                "TINYINT",
                                                                "SMALLINT",
                                                                "INTEGER",
                                                                "BIGINT",
                                                                "HUGEINT",
                                                                "UTINYINT",
                                                                "USMALLINT",
                                                                "UINTEGER",
                                                                "UBIGINT",
                                                                "UHUGEINT",
                                                                "FLOAT",
                                                                "DOUBLE",
                                                                "DECIMAL",
                                                                "DATE",
                                                                "TIME",
                                                                "TIMESTAMP",
                                                                "INTERVAL",
                                                                "UUID",
                                                                "TIMESTAMP WITH TIME ZONE",
                                                                "TIME WITH TIME ZONE",
                                                                "BIT"};
  std::string_view base = duckdb_type.substr(0, duckdb_type.find('('));
  if (base.starts_with("TIMESTAMP_")) return true;  // TIMESTAMP_S, _MS, _NS
  for (auto name : kBounded) {
    if (base == name) return true;
  }
  return false;
}

std::string longest_row_query(std::string_view parquet_path,
                              const std::vector<std::pair<std::string, std::string>>& columns) {
  // The row's size is one list of the lengths of its unbounded values, summed,
  // and a constant for the rest: no expression nests deeper with more
  // columns (DuckDB refuses an expression nested 1,000 levels deep).
  std::int64_t fixed = 0;
  std::string lengths;
  std::string each;
  for (const auto& [name, type] : columns) {
    if (is_bounded_type(type)) {
      fixed += 49;
      continue;
    }
    std::string length = "coalesce(strlen(CAST(" + quote_identifier(name) + " AS VARCHAR)), 0)";
    fixed += 1;
    lengths += (lengths.empty() ? "" : ", ") + length;
    each += ", max(" + length + ")";
  }
  std::string total = std::to_string(fixed);
  if (!lengths.empty()) total += " + CAST(list_sum([" + lengths + "]) AS BIGINT)";
  return "SELECT max(" + total + ")" + each + " FROM read_parquet(" +
         parquet_files_literal(parquet_path) + ")";
}

std::string create_from_parquet_sql(std::string_view table, std::string_view parquet_path) {
  return "CREATE OR REPLACE TABLE " + quote_identifier(table) + " AS SELECT * FROM read_parquet(" +
         parquet_files_literal(parquet_path) + ")";
}

std::string column_names_sql(std::string_view table) {
  return "SELECT column_name FROM information_schema.columns WHERE table_name = " +
         quote_literal(table);
}

std::string rename_column_sql(std::string_view table, std::string_view from, std::string_view to) {
  return "ALTER TABLE " + quote_identifier(table) + " RENAME COLUMN " + quote_identifier(from) +
         " TO " + quote_identifier(to);
}

std::string count_rows_sql(std::string_view table) {
  return "SELECT COUNT(*) FROM " + quote_identifier(table);
}

std::string save_query_sql(std::string_view table, std::string_view query, bool append) {
  // The closing parenthesis goes on a line of its own: a query that ends in
  // a "--" comment would otherwise comment it out.
  std::string body = "(" + std::string(query) + "\n)";
  if (append) return "INSERT INTO " + quote_identifier(table) + " BY NAME " + body;
  return "CREATE OR REPLACE TABLE " + quote_identifier(table) + " AS " + body;
}

std::string copy_to_parquet_sql(std::string_view table, std::string_view parquet_path) {
  return "COPY " + quote_identifier(table) + " TO " + quote_literal(parquet_path) +
         " (FORMAT PARQUET)";
}

std::string copy_from_view_sql(std::string_view table, std::string_view view) {
  return "CREATE OR REPLACE TABLE " + quote_identifier(table) + " AS SELECT * FROM " +
         quote_identifier(view);
}

std::string delete_matching_rows_sql(std::string_view table, std::string_view other,
                                     const std::vector<std::string>& keys) {
  std::string sql =
      "DELETE FROM " + quote_identifier(table) + " USING " + quote_identifier(other) + " WHERE ";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) sql += " AND ";
    std::string column = quote_identifier(keys[i]);
    sql += quote_identifier(table) + "." + column + " = " + quote_identifier(other) + "." + column;
  }
  return sql;
}

std::string increment_model_name(std::string_view model_name) {
  return std::string(model_name) + "__quorix_increment";
}

std::string table_exists_sql(std::string_view table) {
  return "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = " +
         quote_literal(table);
}

std::string drop_table_sql(std::string_view table) {
  return "DROP TABLE IF EXISTS " + quote_identifier(table);
}

std::string drop_view_sql(std::string_view view) {
  return "DROP VIEW IF EXISTS " + quote_identifier(view);
}

std::string memory_limit_sql(std::string_view memory_limit) {
  return "SET memory_limit = " + quote_literal(memory_limit);
}

std::string threads_sql(std::int64_t threads) { return "SET threads = " + std::to_string(threads); }

namespace {
constexpr std::string_view kResultPrefix = "result_";
constexpr std::string_view kResultSuffix = ".parquet";
constexpr std::size_t kResultDigits = 32;
constexpr std::size_t kPidDigits = 8;
}  // namespace

std::string result_file_name(long pid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;  // the kernel's random source on Linux
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    auto word = static_cast<std::uint32_t>(device());
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  // The UUID's first field carries the writer's process id.
  auto owner = static_cast<std::uint32_t>(pid);
  for (std::size_t j = 0; j < 4; ++j) bytes[j] = static_cast<unsigned char>(owner >> (8 * (3 - j)));
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string name(kResultPrefix);
  for (unsigned char byte : bytes) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0x0F]);
  }
  return name.append(kResultSuffix);
}

void remove_stale_result_files(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::directory_iterator entries(dir, ignored);
  if (ignored) return;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (name.size() != kResultPrefix.size() + kResultDigits + kResultSuffix.size() ||
        !name.starts_with(kResultPrefix) || !name.ends_with(kResultSuffix)) {
      continue;
    }
    std::string_view digits = std::string_view(name).substr(kResultPrefix.size(), kResultDigits);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    long pid = std::stol(std::string(digits.substr(0, kPidDigits)), nullptr, 16);
    if (!process_gone(pid) || !owned_by_user(entry.path().string())) continue;
    remove_quietly(entry.path().string());
  }
}

}  // namespace quorix::core
