/*
 * Provides file helpers used around writes and scans. replace_file replaces a file through a
 * temporary file and a rename, and switch_into_place swaps a fresh object in while keeping a
 * backup until the swap succeeds. foreign_object and foreign_key find things at a target that the
 * engine did not write, and yaml_files_under lists YAML files under a directory.
 * remove_stale_private_dirs clears private directories left by processes that have exited. Several
 * helpers call POSIX functions and read /proc/locks directly.
 */
#include "quorix/core/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorix::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// write may write only part of the buffer, so the loop continues until everything is written,
// retrying when the call is interrupted (EINTR).
std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::error_code replace_file(const std::string& path, std::string_view content) {
  // A read-only state file stays as it is, as it would with a plain write.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0) return last_error();

  fs::path target(path);
  // The temporary file is hidden in the target's own directory so the rename stays within one
  // filesystem; for example, "out/state.json" gives "out/.state.json.XXXXXX".
  fs::path temp_pattern = target.parent_path() / ("." + target.filename().string() + ".XXXXXX");
  std::string temp = temp_pattern.string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return last_error();

  std::error_code error = write_all(fd, content);
  // mkstemp creates the file with mode 0600; fchmod sets 0644 so the result has ordinary
  // permissions.
  if (!error && ::fchmod(fd, 0644) != 0) error = last_error();
  // fsync runs before the rename so that the renamed file already holds the full content.
  if (!error && ::fsync(fd) != 0) error = last_error();
  // close always runs so the descriptor is released, but its error is kept only if no earlier step
  // failed.
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
  // On any failure the temporary file is removed; on success the rename has already used it up.
  if (error) remove_quietly(temp);
  return error;
}

std::string beside_path(std::string_view path, std::string_view suffix) {
  std::size_t name_start = path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  std::size_t dot = path.rfind('.');
  // A dot counts only inside the last name and not as its first character: "a/b.csv" with "_old"
  // gives "a/b_old.csv", and ".env" gives ".env_old".
  if (dot == std::string_view::npos || dot <= name_start) dot = path.size();
  return std::string(path.substr(0, dot)) + std::string(suffix) + std::string(path.substr(dot));
}

std::error_code switch_into_place(const std::string& fresh, const std::string& path,
                                  const std::string& backup) {
  namespace fs = std::filesystem;
  std::error_code error;
  // symlink_status is used so that a link counts as present even if its target is not.
  if (!fs::exists(fs::symlink_status(fresh, error))) {
    return error ? error : std::make_error_code(std::errc::no_such_file_or_directory);
  }
  // Any leftover backup is cleared first so that renaming onto the backup name cannot fail because
  // of it.
  remove_quietly(backup);
  bool moved = fs::exists(fs::symlink_status(path, error));
  if (moved) {
    fs::rename(path, backup, error);
    if (error) return error;
  }
  fs::rename(fresh, path, error);
  if (error) {
    std::error_code ignored;
    // If the fresh object cannot move in, the original is moved back from the backup; a failure of
    // that restore is ignored, and the rename's error is returned.
    if (moved) fs::rename(backup, path, ignored);
    return error;
  }
  // The backup is deleted only after the fresh object is in place.
  if (moved) remove_quietly(backup);
  return {};
}

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  // remove_all handles both files and directories, and its errors are ignored.
  fs::remove_all(fs::path(path), ignored);
}

namespace {

// A part file of a Parquet object as the Sling engine names it.
bool is_part_file_name(std::string_view name) {
  constexpr std::string_view kHead = "data_", kTail = ".parquet";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  // Accepts names like "data_0.parquet" and "data_12.parquet", and refuses "data_.parquet" and
  // "data_1a.parquet".
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string foreign_object(const std::string& path, bool parquet) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  // An empty result means nothing stands in the way, including when the path cannot be examined.
  if (error || status.type() == fs::file_type::not_found) return {};
  // The engine writes a Parquet object as a folder of part files, never as
  // one file: a file there is the user's.
  if (fs::is_regular_file(status)) return parquet ? "a plain file there" : std::string();
  if (fs::is_symlink(status)) return "a symbolic link there";
  if (!fs::is_directory(status)) return "a special file there";
  if (!parquet) return "a directory there";
  fs::directory_iterator entries(path, error);
  // Listing stops at the first error. The first entry that is not a plain part file is returned as
  // its full path.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    std::error_code probe;
    std::string name = entries->path().filename().string();
    if (!entries->is_regular_file(probe) || entries->is_symlink(probe) ||
        !is_part_file_name(name)) {
      return entries->path().string();
    }
  }
  if (error) return "a directory there that cannot be listed (" + error.message() + ")";
  return {};
}

std::string foreign_key(std::string_view object, const std::vector<std::string>& keys,
                        bool parquet) {
  for (const auto& key : keys) {
    if (!key.starts_with(object)) continue;
    if (!parquet) {
      // For non-Parquet objects, a key equal to the object is the object itself, and any longer
      // key that starts with it, such as "obj.csv.bak", is foreign.
      if (key != object) return key;
      continue;
    }
    std::string_view rest = std::string_view(key).substr(object.size());
    // A Parquet key equal to the object is a single file where a folder of parts is expected.
    if (rest.empty()) return key;
    // Keys that merely share the prefix without a following '/', such as "objx", are skipped.
    if (rest.starts_with('/') && !is_part_file_name(rest.substr(1))) return key;
  }
  return {};
}

std::string foreign_object_refusal(std::string_view object, std::string_view what) {
  return "the write of " + std::string(object) + " would remove " + std::string(what) +
         ", which the engine did not write; it is left as it is: move it away or write the "
         "object under another name";
}

bool is_yaml_name(std::string_view name) {
  return name.ends_with(".yml") || name.ends_with(".yaml");
}

namespace {

// Each directory's YAML files are collected before its subdirectories are walked, in listing
// order. Links to directories are never entered, and an error in one directory stops only that
// directory's walk; results found before the error are kept.
void walk(const fs::path& dir, std::vector<std::string>& found) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return;
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const fs::directory_entry& entry = *it;
    std::error_code probe;
    // is_directory follows links: a link to a directory is a directory here
    // (not a file), but it is not entered below.
    if (entry.is_directory(probe)) {
      if (!entry.is_symlink(probe)) subdirs.push_back(entry.path());
      continue;
    }
    std::string name = entry.path().filename().string();
    if (is_yaml_name(name)) found.push_back((dir / name).string());
  }
  if (error) return;
  for (const auto& sub : subdirs) walk(sub, found);
}

}  // namespace

std::vector<std::string> yaml_files_under(const std::string& root) {
  std::vector<std::string> found;
  walk(fs::path(root), found);
  return found;
}

}  // namespace quorix::core

namespace quorix::core {

std::string private_dir_pattern(std::string_view prefix, long pid) {
  // For example, prefix "qx-" and pid 42 give "qx-42-XXXXXX", a template for mkdtemp.
  return std::string(prefix) + std::to_string(pid) + "-XXXXXX";
}

bool process_gone(long pid) {
  constexpr long kPidLimit = 4194304;  // PID_MAX_LIMIT of 64-bit Linux
  if (pid <= 0) return false;
  if (pid > kPidLimit) return true;
  // Signal 0 only probes the process. Only ESRCH counts as gone; EPERM means the process exists
  // under another user.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool lock_list_names(std::string_view locks, long pid, unsigned device_major, unsigned device_minor,
                     unsigned long long inode) {
  // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF": the device in hex.
  std::istringstream lines{std::string(locks)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, holder, file;
    // Lines whose second field is "->" are skipped, as are lines that are too short to parse.
    if (!(fields >> id >> kind) || kind == "->") continue;
    if (!(fields >> advisory >> mode >> holder >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long node = 0;
    long owner = 0;
    // The device is read as hexadecimal major:minor and the inode as decimal, so "08:01:1234"
    // gives 8, 1 and 1234.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3) continue;
    if (std::sscanf(holder.c_str(), "%ld", &owner) != 1) continue;
    if (owner == pid && major == device_major && minor == device_minor && node == inode) {
      return true;
    }
  }
  return false;
}

bool process_locks_file(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  std::ifstream list("/proc/locks");
  std::stringstream text;
  text << list.rdbuf();
  // Only locks held by this process count.
  return lock_list_names(text.str(), static_cast<long>(::getpid()), major(info.st_dev),
                         minor(info.st_dev), static_cast<unsigned long long>(info.st_ino));
}

bool owned_by_user(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::getuid();
}

void remove_stale_private_dirs(const std::string& base, std::string_view prefix) {
  std::error_code ignored;
  fs::directory_iterator entries(base, ignored);
  if (ignored) return;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::size_t dash = rest.find('-');
    // A name must continue with digits and then '-'; names with no pid or no dash are skipped.
    if (dash == 0 || dash == std::string_view::npos) continue;
    long pid = 0;
    bool digits = true;
    for (char ch : rest.substr(0, dash)) {
      // The cap on the value stops overflow on a long run of digits.
      if (ch < '0' || ch > '9' || pid > 1'000'000'000) {
        digits = false;
        break;
      }
      pid = pid * 10 + (ch - '0');
    }
    if (!digits || !process_gone(pid)) continue;
    struct stat info{};
    std::string dir = entry.path().string();
    // lstat skips symlinks, and only directories owned by the current user are removed.
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !owned_by_user(dir)) {
      continue;
    }
    fs::remove_all(fs::path(dir), ignored);
  }
}

}  // namespace quorix::core
