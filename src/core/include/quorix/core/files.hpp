// File-system helpers of the engine's configuration: replacing a small file
// atomically, and listing a project's schema YAML files.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorix/core/paths.hpp"  // make_directories

namespace quorix::core {

// Replaces `path` with `content` through a temporary file in the same
// directory and a rename, so that readers see the old or the new content,
// never an empty or partial file. A file that exists and is not writable by
// this process is left alone. The new file is readable by everyone (mode
// 0644). Returns the error, empty on success; the temporary file is removed
// on failure.
std::error_code replace_file(const std::string& path, std::string_view content);

// Removes a file, or a directory with everything in it (the part files of
// a Parquet path); a path that is missing or cannot be removed is left as
// it is.
void remove_quietly(const std::string& path);

// The path beside `path` under which a new version of it is written before
// it takes the old one's place: `suffix` goes before the file name's
// extension ("/d/orders.parquet", "__new" gives "/d/orders__new.parquet").
std::string beside_path(std::string_view path, std::string_view suffix);

// Puts `fresh` (a file, or a directory of part files) in the place of
// `path`: a previous `path` moves to `backup`, `fresh` is renamed to `path`
// and the backup is removed. When `fresh` cannot take the place, the
// previous `path` is put back. Returns the error, empty on success.
std::error_code switch_into_place(const std::string& fresh, const std::string& path,
                                  const std::string& backup);

// What stands at a local bucket object's path when the engine did not
// write it, which a write of the object must leave as it is: for a CSV or
// JSON object anything but a regular file; for a Parquet object
// (`parquet`), which the engine writes only as a directory of part files
// ("data_001.parquet", ...), anything but such a directory: "a plain file
// there", "a directory there", or the path of a file in it that is no part
// file; empty when nothing stands there or the engine's own object does.
std::string foreign_object(const std::string& path, bool parquet);

// The first of `keys` (those of a remote store that begin with `object`)
// that the engine did not write: for a CSV or JSON object, all of whose
// keys the Sling engine removes before it writes one, any but the object
// itself; for a Parquet object (`parquet`), a plain object at its path or a
// key under it that is no part file. Empty when there is none.
std::string foreign_key(std::string_view object, const std::vector<std::string>& keys,
                        bool parquet = false);

// The sentence that refuses the write of `object` over `what` (as
// foreign_object or foreign_key give it).
std::string foreign_object_refusal(std::string_view object, std::string_view what);

// True for a file name ending in ".yml" or ".yaml" (case-sensitive).
bool is_yaml_name(std::string_view name);

// The YAML files under `root`, depth first and top-down: a directory's own
// files (in the order the file system lists them) before its
// subdirectories, each walked completely in turn. Hidden directories are
// entered; symbolic links to directories are not; a symbolic link to a file
// counts as a file; a directory that cannot be listed is passed over.
std::vector<std::string> yaml_files_under(const std::string& root);

// Whether no process of that id runs: what a killed run left behind may go.
// A process of another user, which cannot be asked, counts as running; an id
// above the kernel's limit names no process.
bool process_gone(long pid);

// Whether the kernel's list of file locks (the text of /proc/locks) holds a
// lock of process `pid` on the file with that device and inode number;
// waiters ("->" lines) do not count.
bool lock_list_names(std::string_view locks, long pid, unsigned device_major, unsigned device_minor,
                     unsigned long long inode);

// Whether this process holds a lock on the file at `path` (DuckDB's on its
// database file), as /proc/locks lists it. The file itself is never opened:
// closing any descriptor of a file releases the process's locks on it.
bool process_locks_file(const std::string& path);

// Whether `path` itself (not what a link names) belongs to this user.
bool owned_by_user(const std::string& path);

// Private directories of a process: "<prefix><pid>-<random>" under a base
// directory, created owner-only.
std::string private_dir_pattern(std::string_view prefix, long pid);

// The engine's private directories in the temporary directory: the Sling
// engine's replication files, and the text of a seed being loaded.
inline constexpr std::string_view kSlingDirPrefix = "quorix-sling-";
inline constexpr std::string_view kSeedDirPrefix = "quorix-seed-";

// Removes what processes that no longer run left in their private
// directories under `base` (a run that was killed): every directory named
// "<prefix><pid>-…", owned by this user, whose process is gone, with all it
// holds (the engine's and its children's scratch directories; a symbolic
// link is removed, never followed). Directories of running processes (this one
// included) and of other users are left alone; failures are ignored.
void remove_stale_private_dirs(const std::string& base, std::string_view prefix);

}  // namespace quorix::core
