/*
 * Checks the helpers that name and clean up scratch and cache files. It covers scratch ids that
 * carry the writing process's id, and result and extract file names. It also covers reading a
 * kernel lock list for one process's locks and moving a damaged database aside with its log. Each
 * case folds its result into a short string and compares it with check::equal, so a failure prints
 * both texts.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "check.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/files.hpp"

using quorix::core::extract_file_name;
using quorix::core::result_file_name;
using quorix::core::scratch_file_id;
using quorix::core::scratch_file_owner;

namespace {

// Turns the reading of an id into text: the pid that scratch_file_owner finds, or "none" when it
// finds no owner.
std::string owner_text(std::string_view id) {
  auto pid = scratch_file_owner(id);
  return pid ? std::to_string(*pid) : "none";
}

}  // namespace

// Each altered copy differs from a real id in one character, and the owner reading must then give
// nothing. The last row is a fixed UUID-shaped text.
CHECK_CASE(scratch_file_ids_name_their_writer_on_this_host_alone) {
  std::string id = scratch_file_id(4242);
  check::equal(std::to_string(id.size()), "32", "digits");
  check::equal(owner_text(id), "4242", "own id");
  check::equal(id == scratch_file_id(4242) ? "same" : "new", "new", "a new id each time");
  std::string other_host = id;
  // Toggling between '0' and '1' changes the character whatever it was, so the copy always differs
  // from the id.
  other_host[9] = other_host[9] == '0' ? '1' : '0';
  std::string no_mark = id;
  no_mark[18] = no_mark[18] == '0' ? '1' : '0';
  std::string version_4 = id;
  version_4[12] = '4';
  std::string upper = id;
  upper[20] = 'A';
  struct Row {
    const char* what;
    std::string id;
  };
  for (const Row& row :
       {Row{"another host's", other_host}, Row{"unmarked", no_mark}, Row{"random UUID", version_4},
        Row{"upper case", upper}, Row{"short", id.substr(1)},
        Row{"uuid4", "0000109a6ce94b1f9a1c3d2e4f5a6b7c"}}) {
    check::equal(owner_text(row.id), "none", row.what);
  }
}

CHECK_CASE(scratch_file_names) {
  // Only the first 15 characters and those from 39 on are checked. The counter 7 is padded to
  // eight digits, and the 24 characters between are left open.
  std::string result = result_file_name(7);
  check::equal(result.substr(0, 15) + "|" + result.substr(39), "result_00000007|.parquet",
               "result name");
  // The dot becomes an underscore, and the run of space, two-byte é and dash becomes a single
  // underscore, giving src_orders_x.
  std::string extract = extract_file_name("src.orders \xc3\xa9-x", 7);
  check::equal(extract.substr(0, 29), "extract_src_orders_x_00000007", "extract name");
  check::equal(extract.substr(extract.size() - 8), ".parquet", "extract suffix");
  std::string long_table(100, 'a');
  // A 100-character table name is cut to 60: 8 for extract_, 60 for the stem, 1 underscore, 32 for
  // the counter and what follows it, and 8 for .parquet, 109 in all.
  check::equal(std::to_string(extract_file_name(long_table, 7).size()),
               std::to_string(8 + 60 + 1 + 32 + 8), "stem limit");
}

CHECK_CASE(file_locks_of_a_process_are_read_from_the_kernels_list) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 4242 fd:01:1234 0 EOF\n"
      "1: -> POSIX  ADVISORY  WRITE 5151 fd:01:99 0 EOF\n"
      "2: OFDLCK ADVISORY  READ  -1 08:10:77 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 4242 08:10:55 0 EOF\n";
  auto named = [&](long pid, unsigned major, unsigned minor, unsigned long long inode) {
    return quorix::core::lock_list_names(locks, pid, major, minor, inode) ? "held" : "free";
  };
  check::equal(named(4242, 0xfd, 1, 1234), "held", "a record lock of the process");
  // Device fields are hex, so 08:10 is major 8, minor 16; the FLOCK line counts like a POSIX one.
  check::equal(named(4242, 8, 16, 55), "held", "a whole-file lock, device in hex");
  // A line with -> is a waiter queued behind the lock above it, so its pid holds nothing.
  check::equal(named(5151, 0xfd, 1, 99), "free", "a waiter holds nothing");
  check::equal(named(4243, 0xfd, 1, 1234), "free", "another process");
  check::equal(named(4242, 0xfd, 2, 1234), "free", "another device");
  check::equal(named(4242, 0xfd, 1, 1235), "free", "another file");
  check::equal(quorix::core::lock_list_names("", 1, 0, 0, 0) ? "held" : "free", "free", "none");
}

CHECK_CASE(a_damaged_database_goes_aside_with_its_log) {
  namespace fs = std::filesystem;
  // The directory name carries the pid so concurrent runs do not share it; remove_all first clears
  // any directory left behind.
  const fs::path dir =
      fs::temp_directory_path() / ("quorix-aside-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "cache.duckdb").string();
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(db, "first");
  write(db + ".wal", "log");
  std::error_code error;
  std::string first = quorix::core::set_aside_damaged_file(db, error);
  // The new name is the database path plus .damaged-, nine characters, then more text this check
  // leaves open; the error must read Success.
  check::equal(error.message() + "|" + first.substr(0, db.size() + 9),
               "Success|" + db + ".damaged-", "moved");
  check::equal(read(first) + "|" + read(first + ".wal"), "first|log", "file and log moved");
  check::equal(fs::exists(db) || fs::exists(db + ".wal") ? "left" : "gone", "gone", "place free");
  // Another in the same second takes a name of its own; no log, none moved.
  write(db, "second");
  std::string second = quorix::core::set_aside_damaged_file(db, error);
  // Equal or empty names count as a clash, so a second set-aside must pick a path distinct from
  // the first.
  check::equal(second == first || second.empty() ? "clash" : read(second), "second", "second");
  check::equal(fs::exists(second + ".wal") ? "log" : "none", "none", "no log");
  // Nothing to move: the error, nothing made.
  std::string none = quorix::core::set_aside_damaged_file(db, error);
  check::equal(none.empty() && error ? "refused" : none, "refused", "missing file");
  fs::remove_all(dir);
}

CHECK_CASE(damaged_database_texts) {
  using quorix::core::names_damaged_database;
  check::equal(names_damaged_database("IO Error: The file \"x\" exists, but it is not a valid "
                                      "DuckDB database file!")
                   ? "damaged"
                   : "not",
               "damaged", "not a database");
  // A lock conflict must not be classed as damage, so a database another process holds is told
  // apart from a broken one.
  check::equal(names_damaged_database("IO Error: Could not set lock on file \"x\": Conflicting "
                                      "lock is held")
                   ? "damaged"
                   : "not",
               "not", "held by another process");
}
