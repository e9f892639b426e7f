#include "quorix/core/paths.hpp"

#include <filesystem>
#include <vector>

namespace quorix::core {

namespace fs = std::filesystem;

std::string join_path(std::string_view base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  if (base.empty() || base.back() == '/') return std::string(base) + std::string(part);
  return std::string(base) + "/" + std::string(part);
}

std::string normal_path(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  // POSIX gives two leading slashes a meaning of their own; more count as one.
  std::string prefix = leading == 0 ? "" : leading == 2 ? "//" : "/";
  std::vector<std::string_view> parts;
  std::size_t pos = leading;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (prefix.empty()) {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string absolute_path(std::string_view path, std::string_view cwd) {
  if (!path.empty() && path.front() == '/') return normal_path(path);
  return normal_path(join_path(cwd, path));
}

std::error_code make_directories(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (!error && !fs::is_directory(path, error) && !error) {
    error = std::make_error_code(std::errc::file_exists);
  }
  return error;
}

void remove_tree_best_effort(const std::string& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (error) return;
  if (fs::is_directory(status)) {
    std::vector<std::string> children;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      children.push_back(it->path().string());
    }
    for (const auto& child : children) remove_tree_best_effort(child);
  }
  fs::remove(path, error);
}

}  // namespace quorix::core
