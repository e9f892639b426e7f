/*
 * Writes the DuckDB SQL that the cache runs: quoting, reading Parquet files, saving and promoting
 * model results, the table that records each result's origin, and the session settings. It also
 * names scratch Parquet files with a 32-digit id that holds the writer's process id and a tag of
 * its host and PID namespace. That id lets remove_stale_scratch_files delete the files of
 * processes that are gone on this host. The host tag is computed once per process and shared by
 * the functions that make ids and the one that reads them back. Last, it recognises database files
 * that are damaged or not DuckDB's, and moves them aside together with their write-ahead log.
 */
#include "quorix/core/cache_sql.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <unordered_map>

#include "quorix/core/files.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/warehouse_sql.hpp"

namespace quorix::core {

namespace {

// Doubles each mark inside the text: a"b quoted with '"' gives "a""b".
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

// Plain identifiers stay bare, and any other name is quoted.
std::string cache_table_reference(std::string_view name) {
  return is_plain_identifier(name) ? std::string(name) : quote_identifier(name);
}

// "src" and "orders" give "src__orders".
std::string source_cache_table(std::string_view source_name, std::string_view table_name) {
  return std::string(source_name) + "__" + std::string(table_name);
}

// Returns the indices of the first two sources whose cache table names are equal apart from ASCII
// case. ("A","b") and ("a","B") both give "a__b", so the answer is (0, 1). Nothing when every name
// differs, including for an empty list.
std::optional<std::pair<std::size_t, std::size_t>> shared_cache_table(
    const std::vector<SourceNames>& sources) {
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    auto [found, added] =
        seen.emplace(ascii_lower(source_cache_table(sources[i].first, sources[i].second)), i);
    if (!added) return std::make_pair(found->second, i);
  }
  return std::nullopt;
}

std::string quote_literal(std::string_view text) { return quote_with(text, '\''); }

// Each run of Unicode white space becomes one "_", and a "_" goes between an ASCII lower-case
// letter and an ASCII capital; then `lower` is applied. "fooBar baz" becomes "foo_Bar_baz", then
// "foo_bar_baz".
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
    // Copies the code point's own bytes, so text other than ASCII passes through unchanged until
    // `lower`.
    out.append(name.substr(start, pos - start));
    previous = cp;
  }
  return lower(out);
}

// Gives the first two names with the same snake_case form: the earlier one, the later one, and
// that form. The stored pointers point into `names`, which outlives the map.
std::optional<SnakeTwins> snake_twin_columns(const std::vector<std::string>& names,
                                             const LowerCase& lower) {
  std::unordered_map<std::string, const std::string*> seen;
  for (const auto& name : names) {
    auto [at, added] = seen.emplace(snake_case(name, lower), &name);
    if (!added) return SnakeTwins{*at->second, name, at->first};
  }
  return std::nullopt;
}

// A directory becomes a glob over every Parquet file below it, with its trailing slashes trimmed
// and a lone "/" kept. A path that stat cannot read, or one that is not a directory, is quoted as
// given.
std::string parquet_files_literal(std::string_view parquet_path) {
  std::string path(parquet_path);
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += "/**/*.parquet";
  }
  return quote_literal(path);
}

std::string read_parquet_sql(std::string_view files) {
  return "read_parquet(" + std::string(files) + ", " + std::string(kNoPartitionColumns) + ")";
}

std::string read_parquet_path(std::string_view parquet_path) {
  return read_parquet_sql(parquet_files_literal(parquet_path));
}

// Matches the type's name before any "(", so "DECIMAL(18,3)" counts as DECIMAL and is bounded.
// Every "TIMESTAMP_" variant counts too, while VARCHAR, lists and structs do not.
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

// The first column is the largest estimated row size. Each bounded column adds 49, and each
// unbounded one adds 1 plus the length of its text form, with NULL counting 0. The further columns
// are each unbounded column's largest length. For (id INTEGER, name VARCHAR) this gives "SELECT
// max(50 + CAST(list_sum([len]) AS BIGINT)), max(len) FROM ...".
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
  // With only bounded columns the size is the constant alone, and no list is built.
  if (!lengths.empty()) total += " + CAST(list_sum([" + lengths + "]) AS BIGINT)";
  return "SELECT max(" + total + ")" + each + " FROM " + read_parquet_path(parquet_path);
}

std::string create_from_parquet_sql(std::string_view table, std::string_view parquet_path) {
  return "CREATE OR REPLACE TABLE " + quote_identifier(table) + " AS SELECT * FROM " +
         read_parquet_path(parquet_path);
}

// Matches on the table name alone, in any schema of the catalog.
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
  // BY NAME matches the query's columns to the table's by name, not by position.
  if (append) return "INSERT INTO " + quote_identifier(table) + " BY NAME " + body;
  return "CREATE OR REPLACE TABLE " + quote_identifier(table) + " AS " + body;
}

std::string copy_to_parquet_sql(std::string_view table, std::string_view parquet_path,
                                std::string_view select_list, std::string_view metadata) {
  // "*" copies the table itself; any other select list copies a subquery over it. `metadata` is
  // added to the COPY options as given.
  std::string from = select_list == "*" ? quote_identifier(table)
                                        : "(SELECT " + std::string(select_list) + " FROM " +
                                              quote_identifier(table) + ")";
  std::string options = metadata.empty() ? "" : ", " + std::string(metadata);
  return "COPY " + from + " TO " + quote_literal(parquet_path) + " (FORMAT PARQUET" + options + ")";
}

std::string copy_from_view_sql(std::string_view table, std::string_view view) {
  return "CREATE OR REPLACE TABLE " + quote_identifier(table) + " AS SELECT * FROM " +
         quote_identifier(view);
}

// Deletes every row of `table` that has a row in `other` equal on all key columns, with the
// comparisons joined by AND.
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

// Both suffixes hold kEngineNameMark, so is_engine_name recognises these tables as the engine's
// own.
std::string increment_model_name(std::string_view model_name) {
  return std::string(model_name) + "__quorix_increment";
}

std::string pending_model_name(std::string_view model_name) {
  return std::string(model_name) + "__quorix_pending";
}

namespace {
// One row per model (model is the primary key): the target that its result came from and that
// target's state.
constexpr std::string_view kResultOrigins = "__quorix_result_origins";
}  // namespace

std::string result_origins_table_sql() {
  return "CREATE TABLE IF NOT EXISTS " + quote_identifier(kResultOrigins) +
         " (model VARCHAR PRIMARY KEY, target VARCHAR NOT NULL, target_state VARCHAR)";
}

// Gives 1 when the table has a target_state column and 0 when it does not, in which case
// add_result_origins_state_column_sql adds it.
std::string result_origins_state_column_query() {
  return "SELECT COUNT(*) FROM information_schema.columns WHERE table_name = " +
         quote_literal(kResultOrigins) + " AND column_name = 'target_state'";
}

std::string add_result_origins_state_column_sql() {
  return "ALTER TABLE " + quote_identifier(kResultOrigins) +
         " ADD COLUMN IF NOT EXISTS target_state VARCHAR";
}

std::string result_origin_query(std::string_view model_name) {
  return "SELECT target, target_state FROM " + quote_identifier(kResultOrigins) +
         " WHERE model = " + quote_literal(model_name);
}

std::string forget_result_origin_sql(std::string_view model_name) {
  return "DELETE FROM " + quote_identifier(kResultOrigins) +
         " WHERE model = " + quote_literal(model_name);
}

std::string record_result_origin_sql(std::string_view model_name, std::string_view target,
                                     std::string_view target_state) {
  // INSERT OR REPLACE uses the primary key on model, so recording a model again replaces its row.
  // An empty state is stored as NULL.
  return "INSERT OR REPLACE INTO " + quote_identifier(kResultOrigins) +
         " (model, target, target_state) VALUES (" + quote_literal(model_name) + ", " +
         quote_literal(target) + ", " +
         (target_state.empty() ? std::string("NULL") : quote_literal(target_state)) + ")";
}

// Runs in one transaction and in this order. The drop frees the result's name for the rename, and
// the origin is recorded in the same transaction as the result it describes.
std::vector<std::string> promote_pending_sql(std::string_view result_table,
                                             std::string_view pending_table,
                                             std::string_view model_name, std::string_view target,
                                             std::string_view target_state) {
  return {"BEGIN TRANSACTION", drop_table_sql(result_table),
          "ALTER TABLE " + quote_identifier(pending_table) + " RENAME TO " +
              quote_identifier(result_table),
          record_result_origin_sql(model_name, target, target_state), "COMMIT"};
}

std::string table_exists_sql(std::string_view table) {
  return "SELECT COUNT(*) FROM information_schema.tables WHERE table_name = " +
         quote_literal(table);
}

std::string all_tables_sql() {
  return "SELECT schema_name, table_name FROM duckdb_tables() "
         "WHERE database_name = current_database()";
}

std::string database_kind_sql() {
  return "SELECT type FROM duckdb_databases() WHERE database_name = current_database()";
}

std::string storage_info_sql(std::string_view schema, std::string_view table) {
  return "SELECT COUNT(*) FROM pragma_storage_info(" +
         quote_literal(quote_identifier(schema) + "." + quote_identifier(table)) + ")";
}

// Hashes every value and XORs the hashes into one value for the whole table. XOR does not depend
// on the order of the rows, so any row order gives the same result.
std::string read_every_value_sql(std::string_view schema, std::string_view table) {
  return "SELECT bit_xor(hash(COLUMNS(*))) FROM " + quote_identifier(schema) + "." +
         quote_identifier(table);
}

std::string drop_table_sql(std::string_view table) {
  return "DROP TABLE IF EXISTS " + quote_identifier(table);
}

std::string memory_limit_sql(std::string_view memory_limit) {
  return "SET memory_limit = " + quote_literal(memory_limit);
}

std::string threads_sql(std::int64_t threads) { return "SET threads = " + std::to_string(threads); }

namespace {
constexpr std::string_view kResultPrefix = "result_";
constexpr std::string_view kExtractPrefix = "extract_";
constexpr std::string_view kScratchSuffix = ".parquet";
// Scratch ids are 32 lower-case hex digits, and kStemLimit caps the part of an extract file's name
// taken from its table.
constexpr std::size_t kIdDigits = 32;
constexpr std::size_t kStemLimit = 60;
constexpr std::string_view kHex = "0123456789abcdef";
// Digit 12 is the UUID version, digit 16 the variant (8, 9, a or b); the
// engine's mark follows the variant.
constexpr char kVersion = '8';
constexpr std::string_view kMark = "9c5";

// 28 bits of the host name and the PID namespace: process ids name the
// same process only where both are the same.
std::uint32_t host_tag() {
  // Computed once per process. The host name is cut at its first NUL, or is empty when gethostname
  // fails; the text of the PID namespace link is empty when it cannot be read. The 64-bit hash is
  // folded in half and kept to 28 bits.
  static const std::uint32_t tag = [] {
    std::string identity(256, '\0');
    if (::gethostname(identity.data(), identity.size()) != 0) identity.clear();
    identity.resize(identity.find('\0') == std::string::npos ? identity.size()
                                                             : identity.find('\0'));
    std::error_code ignored;
    identity += '\n' + std::filesystem::read_symlink("/proc/self/ns/pid", ignored).string();
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char ch : identity) hash = (hash ^ ch) * 1099511628211ULL;
    return static_cast<std::uint32_t>((hash ^ (hash >> 32)) & 0x0FFFFFFF);
  }();
  return tag;
}

void put_hex(std::string& out, std::uint64_t value, std::size_t digits) {
  // Writes the lowest `digits` hex digits, most significant first, so 0x1234 with 3 digits gives
  // "234".
  for (std::size_t i = digits; i-- > 0;) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

// Accepts only lower-case hex digits, as put_hex writes them; "A" gives nothing.
std::optional<std::uint64_t> read_hex(std::string_view digits) {
  std::uint64_t value = 0;
  for (char ch : digits) {
    std::size_t at = kHex.find(ch);
    if (at == std::string_view::npos) return std::nullopt;
    value = value * 16 + at;
  }
  return value;
}

// The id of a scratch file's name with `prefix`, or empty text.
std::string_view id_of(std::string_view name, std::string_view prefix) {
  // A result file is "result_<id>.parquet" exactly, and an extract file is
  // "extract_<stem>_<id>.parquet" with a stem that may be empty. Any other name gives empty text.
  if (!name.starts_with(prefix) || !name.ends_with(kScratchSuffix)) return {};
  name.remove_suffix(kScratchSuffix.size());
  if (name.size() < prefix.size() + kIdDigits) return {};
  std::string_view id = name.substr(name.size() - kIdDigits);
  if (prefix == kResultPrefix) return name.size() == prefix.size() + kIdDigits ? id : "";
  // extract_<table>_<id>
  if (name.size() < prefix.size() + kIdDigits + 1 || name[name.size() - kIdDigits - 1] != '_')
    return {};
  return id;
}
}  // namespace

// Layout: digits 0-7 hold the process id (its low 32 bits), 8-11 the tag's high 16 bits, 12 the
// version, 13-15 the tag's low 12 bits, 16 the variant, 17-19 kMark, and 20-31 random bits, 32
// digits in all.
std::string scratch_file_id(long pid) {
  std::random_device device;  // the kernel's random source on Linux
  std::uint64_t random = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::uint32_t tag = host_tag();
  std::string id;
  id.reserve(kIdDigits);
  put_hex(id, static_cast<std::uint32_t>(pid), 8);
  put_hex(id, tag >> 12, 4);
  id.push_back(kVersion);
  put_hex(id, tag & 0xFFF, 3);
  // 8 with two random bits gives 8, 9, a or b.
  id.push_back(kHex[8 | (random & 0x3)]);  // RFC 4122 variant
  id.append(kMark);
  put_hex(id, random >> 2, 12);
  return id;
}

// Reverses scratch_file_id. It refuses a wrong length, version or mark, any digit outside
// lower-case hex, or a host tag other than this host's, so an id made here by
// scratch_file_id(4242) gives 4242.
std::optional<long> scratch_file_owner(std::string_view id) {
  if (id.size() != kIdDigits || id[12] != kVersion || id.substr(17, kMark.size()) != kMark)
    return std::nullopt;
  auto pid = read_hex(id.substr(0, 8));
  auto tag_high = read_hex(id.substr(8, 4));
  auto tag_low = read_hex(id.substr(13, 3));
  // Read only to check that the remaining 16 characters are hex digits.
  auto rest = read_hex(id.substr(16));
  if (!pid || !tag_high || !tag_low || !rest || (*tag_high << 12 | *tag_low) != host_tag())
    return std::nullopt;
  return static_cast<long>(*pid);
}

std::string result_file_name(long pid) {
  return std::string(kResultPrefix) + scratch_file_id(pid) + std::string(kScratchSuffix);
}

// Keeps ASCII letters, digits and "_", turns each run of other bytes into one "_", and cuts the
// result to 60 bytes: "sales.order items" gives "sales_order_items", and "a..b" gives "a_b".
std::string extract_file_name(std::string_view table, long pid) {
  std::string stem;
  bool in_run = false;
  for (char ch : table) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '_';
    if (plain) {
      stem.push_back(ch);
    } else if (!in_run) {
      stem.push_back('_');
    }
    in_run = !plain;
  }
  stem.resize(std::min(stem.size(), kStemLimit));
  return std::string(kExtractPrefix) + stem + "_" + scratch_file_id(pid) +
         std::string(kScratchSuffix);
}

// A directory that cannot be read removes nothing. A file is removed only when its id names a
// process on this host that is gone and the file belongs to the user; any other file is left.
void remove_stale_scratch_files(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::directory_iterator entries(dir, ignored);
  if (ignored) return;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::string_view id = id_of(name, kResultPrefix);
    if (id.empty()) id = id_of(name, kExtractPrefix);
    if (id.empty()) continue;
    std::optional<long> pid = scratch_file_owner(id);
    if (!pid || !process_gone(*pid) || !owned_by_user(entry.path().string())) continue;
    remove_quietly(entry.path().string());
  }
}

// Case-sensitive search for DuckDB's wording for a file it cannot read as a database.
bool names_damaged_database(std::string_view error_text) {
  for (std::string_view words :
       {"not a valid DuckDB database file", "Could not read enough bytes from file",
        "Corrupt database file"}) {
    if (error_text.find(words) != std::string_view::npos) return true;
  }
  return false;
}

// Empty when nothing is at the path or it is a regular file (status follows symbolic links).
// Otherwise it names what stands there, for the caller's message.
std::string no_database_file(const std::string& path) {
  std::error_code probe;  // set for a path that is not there, which is no refusal
  auto status = std::filesystem::status(path, probe);
  if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return {};
  return std::filesystem::is_directory(status) ? "a directory" : "no regular file";
}

// True for a regular file that this process does not lock and that is shorter than 12 bytes, an
// empty one included, or lacks "DUCK" at offset 8. A file that cannot be opened gives false.
bool foreign_database_file(const std::string& path) {
  // A DuckDB database file begins with its header's checksum (8 bytes), then
  // the magic bytes.
  constexpr std::string_view kMagic = "DUCK";
  constexpr std::size_t kMagicOffset = 8;
  std::error_code probe;
  if (!std::filesystem::is_regular_file(path, probe)) return false;
  // A file this process locks is DuckDB's, in use here; and opening it to
  // read would release that lock when closed.
  if (process_locks_file(path)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::array<char, kMagicOffset + kMagic.size()> head{};
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (file.gcount() != static_cast<std::streamsize>(head.size())) return true;
  return std::string_view(head.data() + kMagicOffset, kMagic.size()) != kMagic;
}

// The aside name is "<path>.damaged-<UTC stamp>", then "-2", "-3" and so on until no entry, not
// even a dangling link, holds it. A failed rename leaves `error` set and returns empty text.
std::string set_aside_damaged_file(const std::string& path, std::error_code& error) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  std::string base = path + ".damaged-" + stamp.data();
  std::string aside = base;
  std::error_code probe;  // set for a path that is not there, which is what is looked for
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, probe)); ++n) {
    aside = base + "-" + std::to_string(n);
  }
  error.clear();
  std::filesystem::rename(path, aside, error);
  if (error) return {};
  // The log belongs to the damaged file: replayed into a new one it would
  // fail, or write blocks of the old one there.
  std::string wal = path + ".wal";
  // When moving the log fails, the database file is renamed back, and `error` holds the log's
  // failure.
  if (std::filesystem::exists(std::filesystem::symlink_status(wal, probe))) {
    std::filesystem::rename(wal, aside + ".wal", error);
    if (error) {
      std::error_code ignored;
      std::filesystem::rename(aside, path, ignored);
      return {};
    }
  }
  return aside;
}

}  // namespace quorix::core
