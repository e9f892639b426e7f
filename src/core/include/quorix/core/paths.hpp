// Path texts and the few file-system steps of the local cache, with the
// ordinary POSIX rules (those of os.path): joining, lexical normalisation.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace quorix::core {

// `base` joined with `part`; an absolute `part` replaces `base`.
std::string join_path(std::string_view base, std::string_view part);

// Lexically normalised: redundant separators and "." and ".." segments
// removed, symbolic links untouched.
std::string normal_path(std::string_view path);

// `path` made absolute against `cwd` and normalised.
std::string absolute_path(std::string_view path, std::string_view cwd);

// Creates the directory and its missing parents; an existing directory is
// fine. The error of the operating system, or none.
std::error_code make_directories(const std::string& path);

// Removes the tree at `path`, going on past every entry that cannot be
// removed (those stay). Symbolic links are removed, never followed.
void remove_tree_best_effort(const std::string& path);

}  // namespace quorix::core
