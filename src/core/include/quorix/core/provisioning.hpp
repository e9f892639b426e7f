// Rules of tool provisioning that need no Python: reading the Sling
// executable's version text, and the DuckDB extensions that adapter types
// need, with the statement that installs one.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::core {

// The version in the text that `sling --version` printed (already stripped):
// the first white-space-separated word that starts with a digit, or with
// lower-case "v" characters followed by a digit (those "v" removed); the
// whole text when no word qualifies.
std::string version_from_output(std::string_view output);

// Adapter type to the DuckDB extensions it needs, in order.
struct AdapterExtensions {
  std::string_view adapter_type;
  std::vector<std::string_view> extensions;
};
extern const std::array<AdapterExtensions, 9> kAdapterExtensions;

// The extensions every project needs, whatever its adapter types.
inline constexpr std::array<std::string_view, 4> kAlwaysInstall = {"delta", "json", "parquet",
                                                                   "excel"};

// The distinct extensions that these adapter types need, with
// kAlwaysInstall, sorted by code point. Types are matched exactly.
std::vector<std::string> required_extensions(const std::vector<std::string>& adapter_types);

// A name DuckDB can be given as a plain identifier: non-empty, ASCII letters,
// digits and underscores only.
bool is_extension_name(std::string_view name);

// How an extension is installed: where it is missing, or again over an
// installed file that DuckDB cannot load (FORCE INSTALL).
enum class InstallMode { Missing, Again };

// "INSTALL <name>", or "INSTALL <name> FROM '<repository>'" when a local
// repository (a directory holding v<version>/<platform>/<name>.duckdb_extension)
// is given; "FORCE INSTALL ..." to install it again. `name` must pass
// is_extension_name.
std::string install_statement(std::string_view name, std::string_view repository,
                              InstallMode mode = InstallMode::Missing);

// Whether the file at `path` is the Sling client package's own console
// script rather than the engine: offline, without SLING_BINARY, the client
// takes the first `sling` on PATH as its executable, which may be that
// script, and each run of it starts the script again without end.
bool is_sling_client_script(const std::string& path);

}  // namespace quorix::core
