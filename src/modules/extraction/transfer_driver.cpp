// quorix.extraction.transfer_driver: TransferDriver, the one place that runs
// replications of the Sling engine. Every transfer builds one replication
// through the engine's client package (imported at a driver's first use) and
// runs it; the output is logged at debug level and read for a row count, and
// a failure becomes a one-line RuntimeError.
//
// Each engine run gets a home directory of its own, and the runs on one
// DuckDB file take turns with each other and with this process's own
// connections to the file (DuckdbFileUse), whatever the number of threads.
//
// The engine runs as a watched child process: it is killed with its caller,
// ended on an interruption, and ended with an error when it stalls (no
// output and no data moved for QUORIX_SLING_STALL_SECONDS, 600 by default).
// A run between local files and DuckDB databases whose engine and DuckDB
// processes wait on each other is ended within seconds, and run again when
// a repeat writes the same rows.
// Parquet file targets are written as a directory of part files (the
// engine's one-file writer replaces each part of about 100 MB with the
// next), and an extraction's rows are counted against the engine's count.
//
// Reading the engine's output and cleaning its errors is pure logic in the
// core (sling_output); this file holds the driver's state and its calls into
// the client package.
#include <fcntl.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/child_process.hpp"
#include "quorix/core/column_names.hpp"
#include "quorix/core/endpoint_urls.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/files.hpp"
#include "quorix/core/provisioning.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/sling_output.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/children.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/held_files.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

const qpy::Logger kLog("quorix.extraction.transfer_driver");

// Module attribute: the cause of a failed import of the client package in
// this process, or None.
constexpr const char* kLoadFailure = "_CLIENT_LOAD_FAILURE";

// SLING_PROCESS_BW=false: the engine no longer writes every row a second
// time as text only to count its bytes (a row count is all the driver
// reads); about a tenth of a large load's time.
constexpr std::pair<const char*, const char*> kBaseEnv[] = {{"SLING_LOADED_AT_COLUMN", "false"},
                                                            {"SLING_PROCESS_BW", "false"}};

// Rows per Parquet part file; the engine also starts a new part after about
// 100 MB of data.
constexpr long long kPartRows = 1000000;

constexpr const char* kStallVariable = "QUORIX_SLING_STALL_SECONDS";
constexpr double kDefaultStallSeconds = 600;

// A run whose every end is a local file or DuckDB database has no server
// to wait for: when its engine and the DuckDB processes it drives all wait
// for each other this long, the engine has lost track of a statement (it
// reads the DuckDB command-line tool's output with timers that a loaded
// machine can outrun). Such a run is ended then, not after the stall limit,
// and run again when a repeat writes the same rows, as is such a run that
// fails.
constexpr double kDeadlockSeconds = 10;
constexpr int kDeadlockRetries = 2;

constexpr const char* kInterrupted = "the transfer was stopped: the run is being interrupted";

// How long an interruption waits for the engine runs under way to end: each
// gets a short grace period before it is killed.
constexpr double kInterruptWaitSeconds = 15;

constexpr const char* kSlingMissing =
    "QUORIX106: Sling is required for cross-engine extraction but was not found. "
    "Run 'quorix sync' or install Sling manually.";

// A new map with the base environment. The client merges the process
// environment into the map it is given, so no run may get a shared one.
nb::dict base_env() {
  nb::dict env;
  for (const auto& [name, value] : kBaseEnv) env[name] = value;
  return env;
}

// The base environment with a caller's per-call variables (bucket
// credentials) over it. A new map per call: neither the base environment nor
// the caller's map changes, so concurrent loads never see each other's
// credentials.
nb::dict base_env_with(nb::handle extra) {
  nb::dict env = base_env();
  if (!extra.is_none() && qpy::is_set(extra)) env.attr("update")(extra);
  return env;
}

constexpr std::string_view kPrivateDirPrefix = core::kSlingDirPrefix;
constexpr const char* kHomeVariable = "SLING_HOME_DIR";
// Where the engine (SLING_TEMP_DIR, else TMPDIR) and its children (TMPDIR)
// put their scratch files.
constexpr const char* kScratchVariables[] = {"SLING_TEMP_DIR", "TMPDIR"};

std::string temp_dir() {
  return qpy::text_form(quorix::py::modules::tempfile.attr("gettempdir")());
}

// The environment variables that name the engine's connections in a
// replication file: the engine reads a connection from a variable whose
// value is its URL.
constexpr std::pair<const char*, const char*> kConnectionVariables[] = {
    {"source", "QUORIX_SOURCE"}, {"target", "QUORIX_TARGET"}};

// The replication file that the client would write holds the connection
// URLs (passwords included) and the per-call environment. It is written
// here instead, readable by the owner only, in a private directory, and
// removed after the run whatever its outcome. For a replication of the
// client package itself, which the driver runs, the file names the
// connections only: their URLs and the run's environment go to the engine
// through its process environment (`engine_env`), so that no secret reaches
// the disk, not even when the process is killed before it can remove the
// file. A local file location (file://) carries no secret and stays.
class PrivateReplicationFile {
 public:
  PrivateReplicationFile(nb::handle replication, bool secrets_in_env) : replication_(replication) {
    std::string base = temp_dir();
    std::string dir = base + "/" + core::private_dir_pattern(kPrivateDirPrefix, ::getpid());
    if (!mkdtemp(dir.data())) fail("cannot create a private directory in " + base);
    dir_ = dir;
    path_ = dir_ + "/replication.json";
    try {
      write(config_json(secrets_in_env));
      replication_.attr("file_path") = path_;
    } catch (...) {
      remove();
      throw;
    }
  }
  ~PrivateReplicationFile() {
    try {
      replication_.attr("file_path") = nb::none();
    } catch (nb::python_error&) {
      // The replication is dropped after the run; nothing depends on it.
    }
    remove();
  }
  PrivateReplicationFile(const PrivateReplicationFile&) = delete;
  PrivateReplicationFile& operator=(const PrivateReplicationFile&) = delete;

  const std::string& path() const { return path_; }
  // The run's private directory, also the engine's home directory.
  const std::string& dir() const { return dir_; }
  // The variables that the engine's process needs beside the file.
  const nb::dict& engine_env() const { return engine_env_; }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw core::RuntimeFailure("replication file: " + what + ": " + std::strerror(errno));
  }

  // The same document as the client writes, through its own encoder.
  std::string config_json(bool secrets_in_env) {
    nb::dict config;
    for (const char* key : {"source", "target", "defaults", "streams", "env", "hooks"}) {
      // Read first: a failing read must not happen inside a (noexcept) cast.
      nb::object value = replication_.attr(key);
      config[key] = value;
    }
    if (secrets_in_env) move_secrets(config);
    // The module of the client's class (the replication may be of a subclass).
    nb::object encoder = nb::none();
    for (nb::handle cls : nb::handle(Py_TYPE(replication_.ptr())).attr("__mro__")) {
      nb::object module_name = cls.attr("__module__");
      nb::object module = quorix::py::import_module(qpy::text_form(module_name).c_str());
      if (nb::hasattr(module, "JsonEncoder")) {
        encoder = module.attr("JsonEncoder");
        break;
      }
    }
    if (encoder.is_none()) encoder = quorix::py::modules::json.attr("JSONEncoder");
    return qpy::text_form(quorix::py::modules::json.attr("dumps")(config, "cls"_a = encoder));
  }

  void move_secrets(nb::dict& config) {
    nb::object env = config["env"];
    if (!env.is_none() && qpy::is_set(env)) engine_env_.attr("update")(env);
    config["env"] = nb::dict();
    for (const auto& [key, variable] : kConnectionVariables) {
      nb::object location = config[key];
      if (!PyUnicode_Check(location.ptr())) continue;
      std::string url = qpy::text_form(location);
      if (url.find("://") == std::string::npos || url.starts_with("file://")) continue;
      engine_env_[variable] = location;
      config[key] = variable;
    }
  }

  void write(const std::string& text) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create " + path_);
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        fail("cannot write " + path_);
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) fail("cannot write " + path_);
  }

  void remove() {
    if (!path_.empty()) core::remove_quietly(path_);
    // With the engine's state files, when it ran with this home directory.
    if (!dir_.empty()) core::remove_quietly(dir_);
    path_.clear();
    dir_.clear();
  }

  nb::handle replication_;
  nb::dict engine_env_;
  std::string dir_;
  std::string path_;
};

// The row count of the engine's output (None when no line names one); every
// non-blank line is logged at debug level as it stands.
nb::object read_output(nb::handle output) {
  if (!qpy::is_set(output)) return nb::none();
  if (!PyUnicode_Check(output.ptr())) {
    throw core::RuntimeFailure(std::string("engine output is not text (") +
                               Py_TYPE(output.ptr())->tp_name + ")");
  }
  std::string text = qpy::text_form(output);
  bool debug = kLog.enabled_for(10);
  auto digits = core::scan_engine_output(text, [&](std::string_view line) {
    if (debug) kLog.debug(core::without_colours(line));
  });
  if (!digits) return nb::none();
  std::string number(*digits);
  PyObject* count = PyLong_FromString(number.c_str(), nullptr, 10);
  if (!count) throw nb::python_error();
  return nb::steal(count);
}

// Target options that make the engine write a Parquet object as numbered
// part files in a directory of that name, none replacing another.
nb::dict part_file_options(nb::handle given = nb::handle()) {
  nb::dict options;
  if (given.is_valid() && !given.is_none() && qpy::is_set(given)) options.attr("update")(given);
  if (!options.contains("file_max_rows")) options["file_max_rows"] = kPartRows;
  return options;
}

bool is_parquet_object(nb::handle object) {
  return !object.is_none() && qpy::text_form(object).ends_with(".parquet");
}

std::string decimal(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Refuses, before the run, a Parquet file with a row that the engine would
// read as a line of 64 KiB or more: it would wait for ever on it. A file
// that carries a result in its travel form names its columns by their
// places: `names` (when given) are the columns' own, by place, and the
// refusal names those and the result, never the file.
void refuse_long_rows(const std::string& path, nb::handle names) {
  if (::access(path.c_str(), F_OK) != 0) return;  // the engine reports a missing file
  auto columns = qpy::parquet_path_columns(path);
  nb::object row = qpy::with_private_duckdb([&](nb::handle con) {
    return qpy::run_sql(con, core::longest_row_query(path, columns)).attr("fetchone")();
  });
  if (row[0].is_none() || nb::cast<std::int64_t>(row[0]) < core::kEngineLineLimit) return;
  const bool own_names = qpy::is_set(names);
  std::string widest;
  std::int64_t widest_size = -1;
  size_t at = 1, place = 0;
  for (const auto& [name, type] : columns) {
    size_t here = place++;
    if (core::is_bounded_type(type)) continue;
    nb::handle size = row[at++];
    if (!size.is_none() && nb::cast<std::int64_t>(size) > widest_size) {
      widest_size = nb::cast<std::int64_t>(size);
      widest = name;
      if (own_names && here < nb::len(names)) {
        nb::object own = names[here];
        widest = qpy::text_form(own);
      }
    }
  }
  throw core::RuntimeFailure(
      "a row of " + (own_names ? std::string("the result") : core::split_file_path(path).name) +
      " holds about " + std::to_string(nb::cast<std::int64_t>(row[0])) +
      " bytes of text (column \"" + widest + "\" up to " + std::to_string(widest_size) +
      " bytes); the Sling engine cannot read rows of 64 KiB or more from a Parquet file");
}

// The second line of defence of a Parquet file that the engine wrote: the
// rows that arrived must be the rows it reported.
void check_written_rows(const std::string& path, nb::handle reported) {
  if (reported.is_none()) return;
  std::int64_t arrived = qpy::parquet_path_rows(path);
  std::string count = qpy::text_form(nb::str(reported));
  if (count == std::to_string(arrived)) return;
  throw core::RuntimeFailure("the Sling engine reported " + count + " rows written to " +
                             core::split_file_path(path).name + " but " + std::to_string(arrived) +
                             " arrived");
}

// A NUL character in a query stalls the engine (DuckDB sources); no
// database takes one in a statement.
void refuse_nul(nb::handle query) {
  if (query.is_valid() && !query.is_none() &&
      qpy::text_form(query).find('\0') != std::string::npos) {
    throw core::InvalidValue("the query holds a NUL character, which no statement may hold");
  }
}

// The engine expands template variables of its own in the object a stream
// writes and in the query it reads (column_names.hpp): a stream whose text
// would not arrive as it stands is refused before the engine runs, so that
// nothing is written under another name nor read from another table.
void refuse_engine_variables(const nb::dict& stream) {
  for (auto [key, where] :
       {std::pair{"object", core::EngineText::Object}, std::pair{"sql", core::EngineText::Query}}) {
    if (!stream.contains(key)) continue;
    nb::object value = stream[key];
    if (!PyUnicode_Check(value.ptr())) continue;
    std::string text = qpy::text_form(value);
    auto variable = core::engine_variable(text, where);
    if (!variable) continue;
    throw core::InvalidValue(
        where == core::EngineText::Object
            ? "the name " + text + " holds " + *variable +
                  ", which the Sling engine reads as a template variable of its own: it would "
                  "write under another name"
            : "the query holds " + *variable +
                  ", which the Sling engine reads as a template variable of its own: the query "
                  "would not reach the source as it stands");
  }
}

// A run of the engine that the driver ended itself (stalled, or stopped on
// request): its message is final, not the engine's error text.
struct EngineEnded : core::RuntimeFailure {
  using core::RuntimeFailure::RuntimeFailure;
};

// How long the engine may go without output and without moving data:
// QUORIX_SLING_STALL_SECONDS, 600 s when unset; 0 lets it wait for ever.
double stall_seconds() {
  nb::object value = quorix::py::modules::os.attr("environ").attr("get")(kStallVariable);
  if (value.is_none()) return kDefaultStallSeconds;
  std::string text = qpy::text_form(value);
  try {
    size_t used = 0;
    double seconds = std::stod(text, &used);
    if (used == text.size() && seconds >= 0 && seconds < 1e9) return seconds;
  } catch (std::exception&) {
    // Not a number: reported below.
  }
  throw core::InvalidValue(std::string(kStallVariable) + " must be a number of seconds, not '" +
                           text + "'");
}

// The process environment with the run's environment over it, as the
// client package hands it to the engine, in UTC: the engine, the DuckDB
// command line it drives and its PostgreSQL sessions (PGTZ) write an instant
// as text in their zone, and an offset of seconds (a local mean time, New
// York's -04:56:02 before 1883) is cut to minutes on the way.
std::vector<std::string> child_environment(const nb::dict& run_env) {
  std::vector<std::pair<std::string, std::string>> merged;
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& entry : merged) {
      if (entry.first == name) {
        entry.second = value;
        return;
      }
    }
    merged.emplace_back(name, value);
  };
  for (const auto& [name, value] : qpy::process_environment()) set(name, value);
  for (auto [name, value] : run_env) set(qpy::text_form(name), qpy::text_form(value));
  set("SLING_PACKAGE", "python");
  set("TZ", "UTC");
  set("PGTZ", "UTC");
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The engine's output as the client package returns it: each line stripped,
// undecodable bytes replaced.
nb::str output_text(const std::string& raw) {
  std::string joined;
  std::string_view rest = raw;
  bool first = true;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = core::strip_space(rest.substr(0, newline));
    if (!first) joined.push_back('\n');
    joined.append(line);
    first = false;
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  PyObject* text =
      PyUnicode_DecodeUTF8(joined.data(), static_cast<Py_ssize_t>(joined.size()), "replace");
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

[[noreturn]] void raise_engine_failure(const std::string& raw, const std::string& heading) {
  // `raw` is already redacted: cutting it first could leave part of a secret
  // that the redaction no longer recognises.
  // The raw text (several lines, the engine's colours taken out) is for the
  // log file; the error raised says what happened in one line.
  kLog.debug("Sling raw error: " + core::without_colours(core::utf8_prefix(raw, 2000)));
  qpy::raise_runtime(core::engine_failure_message(raw, heading));
}

// The output's type for log lines, "None" when it has none.
std::string type_of(nb::handle output_config) {
  std::string type = qpy::config_type(output_config);
  return type.empty() ? std::string("None") : type;
}

// What a failed load into `target_table` of an output is called.
std::string load_failure(nb::handle target_config, nb::handle target_table) {
  return "load into " + type_of(target_config) + " " + qpy::text_form(target_table) + " failed";
}

bool is_bucket(nb::handle output_config) {
  return core::is_bucket_type(qpy::config_type(output_config));
}

// The engine writes its part files into the directory without emptying it:
// the parts of an earlier, larger write would stay and be read with the
// new ones. A local Parquet object is therefore removed before it is
// written, when it is the engine's own (anything else fails the load).
void clear_local_object(nb::handle target_config, nb::handle object) {
  if (qpy::config_type(target_config) != "filesystem") return;
  std::string path = qpy::text_form(object);
  if (std::string standing = core::foreign_object(path, true); !standing.empty()) {
    throw core::RuntimeFailure(load_failure(target_config, object) + ": " +
                               core::foreign_object_refusal(path, standing));
  }
  core::remove_quietly(path);
}

// The engine uploads the part files of a Parquet object to a remote store
// without heeding the store's answer: a part the store refuses (a missing
// bucket, a denied write) still ends in "wrote N rows" and a successful
// exit. Every part that holds rows is therefore asked of the store before
// the write counts; one the store does not hold fails the load with the
// store's answer to a write of it, where it refuses one, else with its
// answer to the question. A local directory needs no such question: the
// engine's own write of a part fails there.
void confirm_stored_parts(nb::handle target_config, nb::handle target_table, nb::handle options,
                          nb::handle rows) {
  if (!is_parquet_object(target_table)) return;
  std::string type = qpy::config_type(target_config);
  if (!core::is_bucket_type(type) || core::is_local_bucket(type)) return;
  long long part_rows = kPartRows;
  if (qpy::is_map(options)) {
    nb::object given = options.attr("get")("file_max_rows", nb::none());
    if (PyLong_Check(given.ptr())) part_rows = std::max(1LL, nb::cast<long long>(given));
  }
  long long count = PyLong_Check(rows.ptr()) ? nb::cast<long long>(rows) : 1;
  long long parts = std::max(1LL, (count + part_rows - 1) / part_rows);
  std::string object = qpy::text_form(target_table);
  for (long long part = 1; part <= parts; ++part) {
    char name[40];
    std::snprintf(name, sizeof name, "data_%03lld.parquet", part);
    std::string key = object + "/" + name;
    if (auto answer = qpy::object_not_stored(target_config, key)) {
      // The engine does not say why a part is missing: the store's answer
      // to a write of it does, where the store refuses one.
      if (auto refused = qpy::write_refused(target_config, key)) {
        qpy::raise_runtime(load_failure(target_config, target_table) +
                           ": the store refused to write " + key + ": " + *refused);
      }
      qpy::raise_runtime(load_failure(target_config, target_table) + ": " + key +
                         " is not confirmed by the store: " + *answer);
    }
  }
}

// The engine cannot log in with a password that holds a space, however it
// is written in the URL (raw, "+" or "%20"): say so before the transfer.
void check_password(nb::handle output_config) {
  for (const char* key : {"password", "pass"}) {
    auto value = qpy::get_given(output_config, key);
    if (!value || !PyUnicode_Check(value->ptr())) continue;
    if (qpy::text_form(*value).find(' ') == std::string::npos) continue;
    throw core::InvalidValue("The " + std::string(key) + " of the " + type_of(output_config) +
                             " connection holds a space, which the Sling engine cannot pass to "
                             "the server; use a password without spaces for this connection");
  }
}

// The connection time-out that the engine gets where the output sets none.
constexpr long kDefaultConnectTimeoutSeconds = 30;

nb::object url_of(nb::handle output_config) {
  if (qpy::is_map(output_config)) check_password(output_config);
  nb::object url = quorix::py::modules::endpoint_translator.attr("map_to_sling_url")(output_config);
  if (!qpy::is_map(output_config)) return url;
  qpy::PyConfigView config(output_config);
  return qpy::py_text(
      core::with_connect_timeout(qpy::text_form(url), config, kDefaultConnectTimeoutSeconds));
}

// The URL of a connection the engine reads a source through: a table that
// another session keeps locked is waited for as long as a held source file
// (held_file_wait_seconds), then the read fails with the server's own words.
nb::object source_url_of(nb::handle output_config) {
  nb::object url = url_of(output_config);
  if (!qpy::is_map(output_config)) return url;
  qpy::PyConfigView config(output_config);
  auto milliseconds = static_cast<long>(qpy::held_file_wait_seconds() * 1000);
  return qpy::py_text(core::with_lock_timeout(qpy::text_form(url), config, milliseconds));
}

nb::str file_location(const std::string& directory) { return qpy::py_text("file://" + directory); }

nb::str duckdb_location(nb::handle path) {
  return qpy::py_text("duckdb://" + qpy::text_form(path));
}

nb::object call_with(nb::handle callable, const nb::dict& keywords) {
  PyObject* result = PyObject_Call(callable.ptr(), nb::tuple().ptr(), keywords.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

void add_if_set(nb::dict& keywords, const char* key, nb::handle value) {
  if (!value.is_valid() || value.is_none()) return;
  if (qpy::is_set(value)) keywords[key] = value;
}

nb::dict result(std::initializer_list<std::pair<const char*, nb::handle>> entries) {
  nb::dict out;
  out["status"] = "success";
  for (const auto& [key, value] : entries) out[key] = value;
  return out;
}

constexpr const char* kArrow = " \xe2\x86\x92 ";  // " → "

// ---------------------------------------------------------------- DuckDB file use

// DuckDB lets one process at a time open a database file for writing, and
// the engine opens every DuckDB file of a run (source or target) through the
// DuckDB command-line tool, in a process of its own. So the runs on one file
// take turns, and none runs while the file is open in this process (a dbt
// connection to it, announced through DuckdbFileUse): each file, keyed on its
// real path, is used either by any number of threads of this process or by
// one engine run, or by one use of this process that must be alone with it.
// A thread that waits for or holds an engine run on a file does not count as
// a user of it in this process: it has closed its own connections to the
// file before it starts the engine.
class DuckdbFileUses {
 public:
  // Whether a wait ended with the file granted.
  enum class Outcome { granted, stopped, timed_out };

  static DuckdbFileUses& instance() {
    static auto* uses = new DuckdbFileUses();  // never destroyed: threads may outlive exit
    return *uses;
  }

  // Waits (the GIL released by the caller) until this thread may run the
  // engine on `key`; `should_stop` is asked between waits, without the lock.
  Outcome take_for_engine(const std::string& key, double seconds,
                          const std::function<bool()>& should_stop) {
    auto self = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> held(mutex_);
      files_[key].engine_waiting.insert(self);
    }
    changed_.notify_all();  // this thread's own uses no longer count
    Outcome outcome = wait(
        seconds, should_stop,
        [&] {
          File& file = files_[key];
          if (file.engine) return false;
          for (const auto& [thread, count] : file.in_process) {
            if (thread != self && !file.engine_waiting.contains(thread)) return false;
          }
          file.engine = true;
          return true;
        },
        [&] { files_[key].engine_waiting.erase(self); });
    if (outcome != Outcome::granted) changed_.notify_all();
    return outcome;
  }

  void release_engine(const std::string& key) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      files_[key].engine = false;
    }
    changed_.notify_all();
  }

  // Waits (the GIL released by the caller) until no engine run is on `key`,
  // then counts this thread as a user of it.
  Outcome take_in_process(const std::string& key, double seconds,
                          const std::function<bool()>& should_stop) {
    auto self = std::this_thread::get_id();
    return wait(
        seconds, should_stop,
        [&] {
          File& file = files_[key];
          if (file.engine) return false;
          ++file.in_process[self];
          return true;
        },
        [] {});
  }

  void release_in_process(const std::string& key, std::thread::id thread) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      File& file = files_[key];
      auto found = file.in_process.find(thread);
      if (found != file.in_process.end() && --found->second <= 0) file.in_process.erase(found);
    }
    changed_.notify_all();
  }

 private:
  struct File {
    bool engine = false;                        // an engine run holds the file
    std::map<std::thread::id, int> in_process;  // threads using it here, and how often
    std::set<std::thread::id> engine_waiting;   // threads waiting for an engine run on it
  };

  // `try_take` and `done` run under the lock; `should_stop` between waits,
  // without it (it may take the GIL). `done` runs whatever the outcome.
  template <class TryTake, class Done>
  Outcome wait(double seconds, const std::function<bool()>& should_stop, TryTake try_take,
               Done done) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> held(mutex_);
        if (changed_.wait_for(held, std::chrono::milliseconds(100), try_take)) {
          done();
          return Outcome::granted;
        }
      }
      Outcome end = Outcome::granted;
      if (should_stop()) {
        end = Outcome::stopped;
      } else if (seconds > 0 &&
                 std::chrono::duration<double>(Clock::now() - start).count() >= seconds) {
        end = Outcome::timed_out;
      } else {
        continue;
      }
      std::lock_guard<std::mutex> held(mutex_);
      done();
      return end;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, File> files_;
};

// The key of a DuckDB file: its real path (the file itself may not exist
// yet), or nothing for an in-memory database.
std::optional<std::string> duckdb_file_key(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("md:") ||
      path.starts_with("motherduck:")) {
    return std::nullopt;
  }
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (failed) return path;
  std::filesystem::path real = std::filesystem::weakly_canonical(absolute, failed);
  return failed ? absolute.lexically_normal().string() : real.string();
}

// The DuckDB file of an engine location ("duckdb://<path>"), by its key.
std::optional<std::string> duckdb_file_of_url(const std::string& url) {
  constexpr std::string_view kScheme = "duckdb://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  return duckdb_file_key(url.substr(kScheme.size()));
}

std::string waited_too_long(const std::string& key, double seconds) {
  return "the DuckDB file " + key + " stayed in use by another transfer or by this process's " +
         "connections for " + decimal(seconds) + " s (" + kStallVariable + ")";
}

// A use of a DuckDB file in this process (a dbt connection to it) for the
// length of a `with` block: no engine run starts on the file meanwhile, and
// the block waits for the one under way. Uses of one file by threads of this
// process do not wait for each other, unless a use is `alone`: a connection
// in another configuration than dbt's (a read-only probe), which DuckDB
// refuses beside any other connection of the process to the file. Such a use
// takes turns with engine runs and with every other use, as an engine run
// does.
class DuckdbFileUse {
 public:
  DuckdbFileUse(nb::handle path, bool alone) : alone_(alone) {
    if (!path.is_none()) key_ = duckdb_file_key(qpy::path_text(path));
  }

  DuckdbFileUse& enter() {
    if (!key_ || holder_) return *this;
    double seconds = stall_seconds();
    std::optional<nb::python_error> interruption;
    auto should_stop = [&] {
      nb::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      interruption.emplace();
      return true;
    };
    DuckdbFileUses& uses = DuckdbFileUses::instance();
    DuckdbFileUses::Outcome outcome;
    {
      nb::gil_scoped_release unlocked;
      outcome = alone_ ? uses.take_for_engine(*key_, seconds, should_stop)
                       : uses.take_in_process(*key_, seconds, should_stop);
    }
    if (interruption) throw *interruption;
    if (outcome != DuckdbFileUses::Outcome::granted) {
      throw core::RuntimeFailure(waited_too_long(*key_, seconds) + "; its statements were not run");
    }
    holder_ = std::this_thread::get_id();
    return *this;
  }

  bool exit(nb::args) {
    if (key_ && holder_) {
      if (alone_) {
        DuckdbFileUses::instance().release_engine(*key_);
      } else {
        DuckdbFileUses::instance().release_in_process(*key_, *holder_);
      }
    }
    holder_.reset();
    return false;
  }

  nb::object file() const { return key_ ? nb::object(qpy::py_text(*key_)) : nb::none(); }

 private:
  bool alone_ = false;
  std::optional<std::string> key_;
  std::optional<std::thread::id> holder_;
};

// The engine runs on the DuckDB files of a run, taken in the plan's order and
// given back when the run is over.
class EngineFileHold {
 public:
  EngineFileHold() = default;
  EngineFileHold(const EngineFileHold&) = delete;
  EngineFileHold& operator=(const EngineFileHold&) = delete;
  ~EngineFileHold() {
    for (const auto& key : held_) DuckdbFileUses::instance().release_engine(key);
  }
  void add(const std::string& key) { held_.push_back(key); }

 private:
  std::vector<std::string> held_;
};

// How a run is watched beyond the stall limit.
struct RunPlan {
  bool local = false;                     // every end a local file, DuckDB or SQLite database
  bool repeatable = false;                // a repeat writes the same rows: replace, or merge by key
  std::vector<std::string> duckdb_files;  // the DuckDB files it opens, by real path, sorted
  // The source's connection bounds its waits for a lock (source_url_of);
  // for a SQLite source, its file.
  bool source_lock_wait = false;
  std::string source_sqlite_file;
  // What a failure of the engine is called: "extraction failed", or a load
  // into the named target that failed.
  std::string failure = std::string(core::kExtractionFailed);
};

// A file of this machine: a directory of files, a DuckDB or a SQLite
// database. Nothing at such an end waits for a server.
bool is_local_end(nb::handle url) {
  std::string text = qpy::text_form(url);
  return text.starts_with("file://") || text.starts_with("duckdb://") ||
         text.starts_with("sqlite://");
}

RunPlan plan_for(nb::handle source, nb::handle target, const nb::dict& stream) {
  RunPlan plan;
  plan.local = is_local_end(source) && is_local_end(target);
  nb::object mode = stream.contains("mode") ? nb::object(stream["mode"]) : nb::object(nb::none());
  std::string mode_text = mode.is_none() ? "" : qpy::text_form(mode);
  plan.repeatable = mode_text == "full-refresh" || mode_text == "truncate" ||
                    (mode_text == "incremental" && stream.contains("primary_key"));
  if (source.is_valid() && PyUnicode_Check(source.ptr())) {
    std::string url = qpy::text_form(source);
    plan.source_lock_wait = url.find("lock_timeout=") != std::string::npos ||
                            url.find("_busy_timeout=") != std::string::npos;
    constexpr std::string_view kSqlite = "sqlite://";
    if (url.starts_with(kSqlite)) {
      plan.source_sqlite_file = url.substr(kSqlite.size(), url.find('?') - kSqlite.size());
    }
  }
  for (nb::handle end : {source, target}) {
    if (!end.is_valid() || !PyUnicode_Check(end.ptr())) continue;
    if (auto key = duckdb_file_of_url(qpy::text_form(end))) plan.duckdb_files.push_back(*key);
  }
  std::sort(plan.duckdb_files.begin(), plan.duckdb_files.end());
  plan.duckdb_files.erase(std::unique(plan.duckdb_files.begin(), plan.duckdb_files.end()),
                          plan.duckdb_files.end());
  return plan;
}

// A DuckDB file of the run that another process held when the engine
// opened it, from the engine's output.
std::optional<core::HeldFile> held_file(const RunPlan& plan, const std::string& output) {
  std::optional<core::HeldFile> held = core::held_duckdb_file(output);
  if (!held) return std::nullopt;
  std::optional<std::string> key = duckdb_file_key(held->path);
  if (!key || !std::binary_search(plan.duckdb_files.begin(), plan.duckdb_files.end(), *key)) {
    return std::nullopt;
  }
  return held;
}

// What the run's output says when its source waited for a lock as long as
// its lock wait allows (the words of the source's own kind: a SQLite
// source's file stays locked, a PostgreSQL source's table), or nothing.
std::string_view source_lock_wait_ended(const RunPlan& plan, const std::string& output) {
  if (!plan.source_lock_wait) return {};
  return core::lock_wait_ended(output, !plan.source_sqlite_file.empty());
}

class TransferDriver {
 public:
  nb::object replication_cls = nb::none();
  nb::object stream_cls = nb::none();
  bool checked = false;
  bool available = false;

  // The one load attempt. Concurrent first callers wait for its outcome
  // (with the GIL released, as the import may release it too).
  //
  // A package that is not installed is looked for again by every new driver.
  // A package that fails while it imports (its executable could not be
  // found or downloaded, for one) is remembered as failed for the process,
  // so that each model run does not repeat a failing (possibly stalling)
  // import.
  void ensure_loaded() {
    if (settled_.load(std::memory_order_acquire)) return;
    {
      nb::gil_scoped_release unlocked;
      load_mutex_.lock();
    }
    std::lock_guard<std::mutex> held(load_mutex_, std::adopt_lock);
    if (checked) return;
    checked = true;
    // Files of earlier runs that were killed before they could remove them
    // (a seed's text is loaded through this driver too).
    core::remove_stale_private_dirs(temp_dir(), kPrivateDirPrefix);
    core::remove_stale_private_dirs(temp_dir(), core::kSeedDirPrefix);
    nb::module_ self = qpy::modules::transfer_driver.get();
    nb::object remembered = self.attr(kLoadFailure);
    if (!remembered.is_none()) {
      kLog.debug("Sling client package failed to load earlier in this process: " +
                 qpy::text_form(remembered));
    } else {
      try {
        std::optional<nb::module_> sling = qpy::modules::sling.find();
        if (!sling) {
          kLog.debug("Sling client package is not installed (sling)");
        } else {
          nb::object replication = sling->attr("Replication");
          nb::object stream = sling->attr("ReplicationStream");
          replication_cls = replication;
          stream_cls = stream;
          available = true;
        }
      } catch (nb::python_error& error) {
        if (!qpy::is_ordinary(error)) throw;
        std::string cause = describe(error);
        self.attr(kLoadFailure) = cause;
        kLog.debug("Sling client package could not be loaded: " + cause);
      }
    }
    settled_.store(true, std::memory_order_release);
  }

  bool is_available() {
    ensure_loaded();
    return available;
  }

  void check_available() {
    if (!is_available()) throw core::RuntimeFailure(kSlingMissing);
  }

  // Runs the replication; the engine's row count, or None when its output
  // names none.
  nb::object run_replication(nb::handle replication, const RunPlan& plan = {}) {
    std::string raw;
    try {
      std::optional<PrivateReplicationFile> file;
      bool driven = is_client_replication(replication);
      if (writes_own_file(replication)) file.emplace(replication, driven);
      nb::object output =
          file && driven ? run_engine(replication, *file, plan)
                         : replication.attr("run")("return_output"_a = true, "env"_a = base_env());
      return read_output(output);
    } catch (nb::python_error& error) {
      if (!qpy::is_ordinary(error)) throw;
      raw = qpy::error_text(error);
    } catch (EngineEnded& ended) {
      qpy::raise_runtime(ended.what());
    } catch (core::InvalidValue&) {
      throw;  // a setting of the caller's, not the engine's failure
    } catch (std::exception& error) {
      raw = core::redact_secrets(error.what());
    }
    raise_engine_failure(raw, plan.failure);
  }

  // Ends every engine run of this driver that is under way, and refuses
  // later ones: the caller is being interrupted.
  void stop_transfers() { stopping_.store(true); }

  // --- transfer operations

  nb::dict extract_to_target(nb::handle source_config, nb::handle target_config,
                             nb::handle source_query, nb::handle target_table, nb::handle mode,
                             nb::handle primary_key) {
    check_available();
    refuse_nul(source_query);
    nb::object source = source_url_of(source_config), target = url_of(target_config);
    nb::dict stream = keywords(source_query, target_table, mode);
    add_if_set(stream, "primary_key", primary_key);
    kLog.info("Sling Direct: " + type_of(source_config) + kArrow + type_of(target_config) + " [" +
              qpy::text_form(target_table) + "] mode=" + qpy::text_form(mode));
    nb::object rows = run(base_env(), source, target, nb::handle(), nb::str("custom_sql"), stream,
                          load_failure(target_config, target_table));
    return result({{"target_table", target_table}, {"mode", mode}, {"rows", rows}});
  }

  nb::dict extract_to_parquet(nb::handle source_config, nb::handle source_query,
                              nb::handle parquet_path) {
    check_available();
    refuse_nul(source_query);
    nb::object source = source_url_of(source_config);
    std::string path = qpy::text_form(parquet_path);
    core::FileLocation file = core::split_file_path(path);
    // The engine resolves a file object against the working directory, not
    // against the connection's directory: the object is the whole path.
    // A large result is written as part files in a directory at the path.
    nb::dict stream = keywords(source_query, qpy::py_text(path), full_refresh());
    stream["target_options"] = part_file_options();
    core::remove_quietly(path);
    kLog.info("Sling \xe2\x86\x92 Parquet: " + type_of(source_config) + kArrow + file.name);
    nb::object rows = run(base_env(), source, file_location(file.directory), nb::handle(),
                          nb::str("custom_sql"), stream);
    check_written_rows(path, rows);
    return result({{"parquet_path", parquet_path}, {"rows", rows}});
  }

  nb::dict extract_to_duckdb(nb::handle source_config, nb::handle duckdb_path,
                             nb::handle source_query, nb::handle duckdb_table, bool own_names) {
    check_available();
    refuse_nul(source_query);
    nb::object source = source_url_of(source_config);
    nb::str target = duckdb_location(duckdb_path);
    nb::dict stream = keywords(source_query, duckdb_table, full_refresh());
    nb::dict target_options;
    // A table a model or seed wrote keeps its columns' names; two of them
    // could otherwise meet at one snake_case name.
    target_options["column_casing"] = own_names ? "source" : "snake";
    nb::dict defaults;
    defaults["target_options"] = target_options;
    kLog.info("Sling \xe2\x86\x92 DuckDB: " + type_of(source_config) + kArrow + "duckdb [" +
              qpy::text_form(duckdb_table) + "]");
    nb::object rows = run(base_env(), source, target, defaults, nb::str("custom_sql"), stream);
    return result({{"duckdb_table", duckdb_table}, {"rows", rows}});
  }

  nb::dict load_from_duckdb(nb::handle duckdb_path, nb::handle target_config,
                            nb::handle source_query, nb::handle target_table, nb::handle mode,
                            nb::handle primary_key, nb::handle update_key) {
    check_available();
    refuse_nul(source_query);
    nb::str source = duckdb_location(duckdb_path);
    nb::object target = url_of(target_config);
    nb::dict stream = keywords(source_query, target_table, mode);
    add_if_set(stream, "primary_key", primary_key);
    add_if_set(stream, "update_key", update_key);
    kLog.info("DuckDB \xe2\x86\x92 Sling: duckdb" + std::string(kArrow) + type_of(target_config) +
              " [" + qpy::text_form(target_table) + "] mode=" + qpy::text_form(mode));
    nb::object rows = run(base_env(), source, target, nb::handle(), nb::str("custom_sql"), stream,
                          load_failure(target_config, target_table));
    return result({{"target_table", target_table}, {"rows", rows}});
  }

  nb::dict load_from_parquet(nb::handle parquet_path, nb::handle target_config,
                             nb::handle target_table, nb::handle mode, nb::handle primary_key,
                             nb::handle update_key, nb::handle env, nb::handle columns,
                             nb::handle column_names) {
    check_available();
    std::string path = qpy::text_form(parquet_path);
    core::FileLocation file = core::split_file_path(path);
    nb::object target = url_of(target_config);
    nb::dict stream = keywords(nb::handle(), target_table, mode);
    add_if_set(stream, "primary_key", primary_key);
    add_if_set(stream, "update_key", update_key);
    // Declared column types ({"x": "float"}: the text of a number read as one).
    add_if_set(stream, "columns", columns);
    refuse_long_rows(path, column_names);
    // A table or object keeps the result's column names as they are: the
    // engine's default casing lower-cases a name without mixed case ("ID").
    nb::dict options;
    options["column_casing"] = "source";
    if (is_bucket(target_config) && is_parquet_object(target_table)) {
      options = part_file_options(options);
      clear_local_object(target_config, target_table);
    }
    stream["target_options"] = options;
    kLog.info("Parquet \xe2\x86\x92 Sling: " + file.name + kArrow + type_of(target_config) + " [" +
              qpy::text_form(target_table) + "] mode=" + qpy::text_form(mode));
    // Named after the whole path, which the engine reads from the working
    // directory like the object of extract_to_parquet.
    nb::object rows = run(base_env_with(env), file_location(file.directory), target, nb::handle(),
                          qpy::py_text(path), stream, load_failure(target_config, target_table));
    confirm_stored_parts(target_config, target_table, stream.get("target_options", nb::none()),
                         rows);
    return result({{"target_table", target_table}, {"rows", rows}});
  }

  nb::dict load_seed(nb::handle csv_path, nb::handle target_config, nb::handle target_table,
                     nb::handle mode, nb::handle env, nb::handle columns) {
    check_available();
    nb::object target = url_of(target_config);
    std::string path = qpy::text_form(csv_path);
    nb::dict stream = keywords(nb::handle(), target_table, mode);
    // Declared column types ({"*": "string"}: every column as the text it is).
    if (!columns.is_none()) stream["columns"] = columns;
    nb::dict source_options, target_options, defaults;
    source_options["flatten"] = true;
    source_options["empty_as_null"] = true;
    source_options["delimiter"] = ",";  // not sniffed: a lone column would be misread
    // Only the engine's own marker reads as NULL, never the text NULL (the
    // loader writes NULL as an empty field and escapes a value that is \N).
    source_options["null_if"] = "\\N";
    target_options["column_casing"] = "snake";
    target_options["adjust_column_type"] = true;
    defaults["source_options"] = source_options;
    defaults["target_options"] = target_options;
    if (is_bucket(target_config) && is_parquet_object(target_table)) {
      // A Parquet object in a bucket is written as part files, as a model's.
      stream["target_options"] = part_file_options(target_options);
      clear_local_object(target_config, target_table);
    }
    kLog.info("Sling Seed: " + path + kArrow + qpy::text_form(target_table) +
              " mode=" + qpy::text_form(mode));
    nb::object rows =
        run(base_env_with(env), nb::str("file://."), target, defaults,
            qpy::py_text("file://" + path), stream, load_failure(target_config, target_table));
    confirm_stored_parts(target_config, target_table, stream.get("target_options", nb::none()),
                         rows);
    if (rows.is_none()) rows = nb::int_(0);
    return result({{"target_table", target_table}, {"csv", csv_path}, {"rows", rows}});
  }

  nb::dict load_cross_target(nb::handle source_config, nb::handle target_config,
                             nb::handle source_table, nb::handle target_table, nb::handle mode,
                             nb::handle target_options) {
    check_available();
    nb::object source = source_url_of(source_config), target = url_of(target_config);
    nb::dict stream = keywords(nb::handle(), target_table, mode);
    if (is_bucket(target_config) && is_parquet_object(target_table)) {
      stream["target_options"] = part_file_options(target_options);
      clear_local_object(target_config, target_table);
    } else {
      add_if_set(stream, "target_options", target_options);
    }
    kLog.info("Sling Cross-Target: " + type_of(source_config) + kArrow + type_of(target_config) +
              " [" + qpy::text_form(target_table) + "]");
    nb::object rows =
        run(base_env(), source, target, nb::handle(), qpy::py_text(qpy::text_form(source_table)),
            stream, load_failure(target_config, target_table));
    confirm_stored_parts(target_config, target_table, stream.get("target_options", nb::none()),
                         rows);
    return result({{"target_table", target_table}, {"rows", rows}});
  }

 private:
  static std::string describe(const nb::python_error& error) {
    nb::gil_scoped_acquire gil;
    std::string kind = qpy::error_kind(error);
    return kind + ": " + qpy::error_text(error);
  }

  static nb::str full_refresh() { return nb::str("full-refresh"); }

  // The stream keywords every operation has: `sql` (only for a query), then
  // `object` and `mode`.
  static nb::dict keywords(nb::handle sql, nb::handle object, nb::handle mode) {
    nb::dict stream;
    if (sql.is_valid()) stream["sql"] = sql;
    stream["object"] = object;
    stream["mode"] = mode;
    return stream;
  }

  // A replication of the client package that would write its own file
  // (it has no file of the caller's).
  static bool writes_own_file(nb::handle replication) {
    return nb::hasattr(replication, "file_path") && replication.attr("file_path").is_none();
  }

  // A replication of the client package itself, which the driver runs as a
  // watched child process instead of through the package's runner.
  bool is_client_replication(nb::handle replication) const {
    return !replication_cls.is_none() &&
           nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(replication.ptr())))
               .is(replication_cls) &&
           nb::hasattr(client_module(replication), "SLING_BIN");
  }

  static nb::object client_module(nb::handle replication) {
    nb::object module_name = nb::handle(Py_TYPE(replication.ptr())).attr("__module__");
    return quorix::py::import_module(qpy::text_form(module_name).c_str());
  }

  // The engine's command as the client package runs it (`run -r <file>`),
  // with the client's environment, its output read as it comes.
  nb::object run_engine(nb::handle replication, const PrivateReplicationFile& file,
                        const RunPlan& plan) {
    if (stopping_.load()) throw EngineEnded("the transfer was stopped");
    if (core::children_stopped()) throw EngineEnded(kInterrupted);
    nb::object executable = client_module(replication).attr("SLING_BIN");
    if (!qpy::is_set(executable) || core::is_sling_client_script(qpy::text_form(executable))) {
      throw core::RuntimeFailure(kSlingMissing);
    }
    std::vector<std::string> argv = {qpy::text_form(executable), "run", "-r", file.path()};
    nb::dict run_env = base_env();
    run_env.attr("update")(file.engine_env());
    // The engine keeps a state database (SQLite) in its home directory; a
    // home shared by concurrent runs (~/.sling by default) lets one run wait
    // on another's hold of that file. Each run gets its own.
    run_env[kHomeVariable] = file.dir();
    // Its scratch (the DuckDB parts of a Parquet write, its imports) and its
    // children's go there too: the directory is removed after the run, and
    // by the next command when the run was killed.
    for (const char* variable : kScratchVariables) run_env[variable] = file.dir();
    std::vector<std::string> env = child_environment(run_env);
    core::ChildWatch watch;
    watch.stall_seconds = stall_seconds();
    std::optional<nb::python_error> interruption;
    watch.should_stop = [&] {
      if (stopping_.load()) return true;
      nb::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return false;
      interruption.emplace();
      return true;
    };
    if (plan.local) watch.deadlock_seconds = std::min(kDeadlockSeconds, watch.stall_seconds);
    EngineFileHold files;
    for (const auto& key : plan.duckdb_files) {
      DuckdbFileUses::Outcome taken;
      {
        nb::gil_scoped_release unlocked;
        taken =
            DuckdbFileUses::instance().take_for_engine(key, watch.stall_seconds, watch.should_stop);
      }
      if (taken == DuckdbFileUses::Outcome::granted) {
        files.add(key);
        continue;
      }
      if (interruption) {
        stop_transfers();  // the other runs of this driver end too
        throw *interruption;
      }
      if (taken == DuckdbFileUses::Outcome::stopped) {
        throw EngineEnded(core::children_stopped() ? kInterrupted : "the transfer was stopped");
      }
      throw EngineEnded(waited_too_long(key, watch.stall_seconds) +
                        "; the transfer was not started");
    }
    core::ChildOutcome outcome;
    // The engine gives up on a DuckDB file that another process holds within
    // a second: the run is tried again while the file stays held, as long as
    // the probe of a source file waits for it.
    try {
      qpy::wait_while_held(
          [&]() -> std::optional<qpy::HeldFile> {
            if (stopping_.load()) throw EngineEnded("the transfer was stopped");
            outcome = run_attempts(argv, env, watch, plan, interruption);
            if (interruption || outcome.stopped || outcome.exit_code == 0) return std::nullopt;
            std::optional<core::HeldFile> held = held_file(plan, outcome.output);
            if (!held) return std::nullopt;
            return qpy::HeldFile{"the DuckDB file " + held->path, held->cause};
          },
          "a transfer", kLog);
    } catch (qpy::FileStillHeld& held) {
      throw EngineEnded(core::children_stopped() ? std::string(kInterrupted) : held.what());
    }
    if (interruption) {
      stop_transfers();  // the other runs of this driver end too
      throw *interruption;
    }
    if (outcome.stopped) {
      throw EngineEnded(core::children_stopped() ? kInterrupted : "the transfer was stopped");
    }
    if (outcome.stalled) {
      kLog.debug("Sling raw output before it stalled: " +
                 core::without_colours(
                     core::redact_secrets(std::string(core::utf8_prefix(outcome.output, 2000)))));
      throw EngineEnded("the Sling engine stalled: no output and no data moved for " +
                        decimal(watch.stall_seconds) + " s (" + kStallVariable + ")" +
                        (core::stalled_while_connecting(outcome.output)
                             ? " while it was connecting to a database"
                             : "") +
                        "; it was stopped");
    }
    if (std::string_view said = source_lock_wait_ended(plan, outcome.output);
        outcome.exit_code != 0 && !said.empty()) {
      std::string seconds = decimal(qpy::held_file_wait_seconds());
      throw EngineEnded((plan.source_sqlite_file.empty()
                             ? "a table the query reads stayed locked by another session for "
                             : "the SQLite file " + plan.source_sqlite_file +
                                   " stayed locked by another process for ") +
                        seconds + " s (" + std::string(said) + ")");
    }
    nb::str text = output_text(outcome.output);
    if (outcome.exit_code != 0) {
      throw core::RuntimeFailure(qpy::text_form(text) + "\nSling command failed");
    }
    return text;
  }

  // The engine's runs of one transfer: one, or more while its DuckDB
  // process loses track of a statement or a run between local ends fails
  // (when a repeat writes the same rows).
  core::ChildOutcome run_attempts(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  const core::ChildWatch& watch, const RunPlan& plan,
                                  const std::optional<nb::python_error>& interruption) {
    core::ChildOutcome outcome;
    for (int attempt = 1;; ++attempt) {
      {
        nb::gil_scoped_release unlocked;
        outcome = core::run_child(argv, env, watch);
      }
      if (interruption || outcome.stopped) break;
      // A statement's result read as another's also fails the run, in ways
      // (a closed pipe, a table without columns, ...) that cannot be told
      // from other failures: a failed run between local ends is repeated too.
      // The same race between ends on a server cannot be told from a slow
      // server in time; it shows as a stall, and a stalled run that writes
      // the same rows again is repeated like a deadlocked one. Towards a
      // server, a run whose statements show the misread is repeated too.
      // A name that the engine refuses is refused again: not repeated. A
      // DuckDB file held by another process is waited for (run_engine), and a
      // source that waited for a lock as long as its lock wait allows has
      // waited long enough.
      bool failed = (plan.local || core::read_out_of_step(outcome.output)) && !outcome.deadlocked &&
                    !outcome.stalled && outcome.exit_code != 0 &&
                    !core::refused_table_name(outcome.output) && !held_file(plan, outcome.output) &&
                    source_lock_wait_ended(plan, outcome.output).empty();
      if (!outcome.deadlocked && !failed && !outcome.stalled) break;
      // A run that never opened its connection to a server would only wait
      // as long again; a local file answers a repeat.
      if (outcome.stalled && core::stalled_while_connecting(outcome.output) &&
          !core::connecting_to_a_local_file(outcome.output)) {
        break;
      }
      std::string what =
          outcome.deadlocked
              ? "the Sling engine and the DuckDB process it drives waited on each other for " +
                    decimal(watch.deadlock_seconds) + " s"
          : outcome.stalled
              ? "the Sling engine stalled: no output and no data moved for " +
                    decimal(watch.stall_seconds) + " s"
              : "the Sling engine failed (" +
                    std::string(core::utf8_prefix(
                        core::engine_failure_message(core::redact_secrets(outcome.output)), 300)) +
                    ")";
      if (!plan.repeatable || attempt > kDeadlockRetries) {
        if (!outcome.deadlocked) break;  // the engine's own error
        throw EngineEnded(what + "; it was stopped" +
                          (plan.repeatable
                               ? " after " + std::to_string(attempt) + " attempts"
                               : std::string(" (a transfer that appends rows is not run again)")));
      }
      kLog.warning(what + "; the transfer runs again (attempt " + std::to_string(attempt + 1) +
                   " of " + std::to_string(kDeadlockRetries + 1) + ")");
    }
    return outcome;
  }

  // Builds the one stream and its replication, and runs it.
  nb::object run(const nb::dict& env, nb::handle source, nb::handle target, nb::handle defaults,
                 nb::handle stream_name, const nb::dict& stream_keywords,
                 const std::string& failure = std::string(core::kExtractionFailed)) {
    refuse_engine_variables(stream_keywords);
    nb::object stream = call_with(stream_cls, stream_keywords);
    nb::dict streams;
    streams[stream_name] = stream;
    nb::dict replication;
    replication["env"] = env;
    replication["source"] = source;
    replication["target"] = target;
    if (defaults.is_valid()) replication["defaults"] = defaults;
    replication["streams"] = streams;
    RunPlan plan = plan_for(source, target, stream_keywords);
    plan.failure = failure;
    return run_replication(call_with(replication_cls, replication), plan);
  }

  std::mutex load_mutex_;
  std::atomic<bool> settled_{false};
  std::atomic<bool> stopping_{false};
};

// wait_while_held for Python callers: `read()` until it returns, while
// `held(error)` gives the first line of what says that `where` is held (None
// for any other error, which passes). Logged on the logger named `logger`.
nb::object wait_while_held_py(nb::callable read, nb::callable held, const std::string& where,
                              const std::string& what, const std::string& logger) {
  nb::object result;
  qpy::wait_while_held(
      [&]() -> std::optional<qpy::HeldFile> {
        try {
          result = read();
          return std::nullopt;
        } catch (nb::python_error& error) {
          if (!qpy::is_ordinary(error)) throw;
          nb::object exception = nb::borrow(error.value());
          nb::object cause = held(exception);
          if (cause.is_none()) throw;
          return qpy::HeldFile{where, qpy::text_form(cause)};
        }
      },
      what, qpy::Logger(logger));
  return result;
}

}  // namespace

NB_MODULE(transfer_driver, m) {
  nb::object mapping_proxy = quorix::py::modules::types.attr("MappingProxyType");
  m.attr(kLoadFailure) = nb::none();

  m.def(
      "interrupt_transfers",
      [](double wait_seconds) {
        nb::gil_scoped_release unlocked;
        return core::stop_children(wait_seconds);
      },
      "wait_seconds"_a = kInterruptWaitSeconds,
      "Ends every engine run of the process that is under way and refuses new ones until "
      "resume_transfers; returns once they have ended, or after `wait_seconds` (False when some "
      "were still running then).");
  m.def("resume_transfers", &core::resume_children,
        "Lets engine runs start again after interrupt_transfers.");
  m.def("transfers_interrupted", &core::children_stopped,
        "Whether interrupt_transfers holds engine runs back.");
  m.def("exit_on_signals", &core::exit_on_signals, "signals"_a, "code"_a,
        "From here each of `signals` ends the process at once with exit status `code`, in its "
        "interpreter's shutdown too (where Python's handlers no longer run).");
  nb::exception<qpy::FileStillHeld>(m, "FileStillHeld", PyExc_RuntimeError);
  m.def(
      "wait_while_held", &wait_while_held_py, "read"_a, "held"_a, "where"_a, "what"_a, "logger"_a,
      "What read() returns, tried again while another process holds the file `where` (held(error) "
      "gives the first line of what says so, or None), at most "
      "quorix.pipeline.extraction_service.LOCK_WAIT_SECONDS; the wait is logged on the logger "
      "named `logger`, and a file still held then raises FileStillHeld.");

  nb::class_<DuckdbFileUse>(m, "DuckdbFileUse",
                            "A use of a DuckDB file by this process (a connection to it) for the "
                            "length of a with block: engine runs on the file wait for it to end, "
                            "and it waits for the engine run under way. Threads of this process "
                            "share a file; a use `alone` (a connection in another configuration "
                            "than the others) takes it alone. None or ':memory:' names no file.")
      .def(nb::init<nb::handle, bool>(), "path"_a.none(), nb::kw_only(), "alone"_a = false)
      .def("__enter__", &DuckdbFileUse::enter, nb::rv_policy::reference_internal)
      .def("__exit__", &DuckdbFileUse::exit)
      .def_prop_ro("file", &DuckdbFileUse::file, "The file's real path, or None.");

  nb::class_<TransferDriver>(m, "TransferDriver",
                             "Runs transfers between connections, files and DuckDB databases as "
                             "replications of the Sling engine.")
      .def(nb::init<>())
      .def("_ensure_loaded", &TransferDriver::ensure_loaded)
      .def_prop_ro("available", &TransferDriver::is_available)
      .def("_check_available", &TransferDriver::check_available)
      .def(
          "_run_replication",
          [](TransferDriver& driver, nb::handle replication) {
            nb::object rows = driver.run_replication(replication);
            return rows.is_none() ? nb::object(nb::int_(0)) : rows;
          },
          "replication"_a.none())
      .def("_stop_transfers", &TransferDriver::stop_transfers,
           "Ends the engine runs of this driver that are under way and refuses later ones.")
      .def_static(
          "_clean_sling_error",
          [](nb::handle error_msg) { return core::clean_engine_error(qpy::text_form(error_msg)); },
          "error_msg"_a.none())
      .def("extract_to_target", &TransferDriver::extract_to_target, "source_config"_a.none(),
           "target_config"_a.none(), "source_query"_a.none(), "target_table"_a.none(),
           "mode"_a.none() = "full-refresh", "primary_key"_a.none() = nb::none())
      .def("extract_to_parquet", &TransferDriver::extract_to_parquet, "source_config"_a.none(),
           "source_query"_a.none(), "parquet_path"_a.none())
      .def("extract_to_duckdb", &TransferDriver::extract_to_duckdb, "source_config"_a.none(),
           "duckdb_path"_a.none(), "source_query"_a.none(), "duckdb_table"_a.none(),
           "own_names"_a = false)
      .def("load_from_duckdb", &TransferDriver::load_from_duckdb, "duckdb_path"_a.none(),
           "target_config"_a.none(), "source_query"_a.none(), "target_table"_a.none(),
           "mode"_a.none() = "full-refresh", "primary_key"_a.none() = nb::none(),
           "update_key"_a.none() = nb::none())
      .def("load_from_parquet", &TransferDriver::load_from_parquet, "parquet_path"_a.none(),
           "target_config"_a.none(), "target_table"_a.none(), "mode"_a.none() = "full-refresh",
           "primary_key"_a.none() = nb::none(), "update_key"_a.none() = nb::none(),
           "env"_a.none() = nb::none(), "columns"_a.none() = nb::none(),
           "column_names"_a.none() = nb::none())
      .def("load_seed", &TransferDriver::load_seed, "csv_path"_a.none(), "target_config"_a.none(),
           "target_table"_a.none(), "mode"_a.none() = "truncate", "env"_a.none() = nb::none(),
           "columns"_a.none() = nb::none())
      .def("load_cross_target", &TransferDriver::load_cross_target, "source_config"_a.none(),
           "target_config"_a.none(), "source_table"_a.none(), "target_table"_a.none(),
           "mode"_a.none() = "full-refresh", "target_options"_a.none() = nb::none())
      .def_prop_rw(
          "_Replication", [](TransferDriver& d) { return d.replication_cls; },
          [](TransferDriver& d, nb::object v) { d.replication_cls = std::move(v); },
          nb::arg("value").none())
      .def_prop_rw(
          "_ReplicationStream", [](TransferDriver& d) { return d.stream_cls; },
          [](TransferDriver& d, nb::object v) { d.stream_cls = std::move(v); },
          nb::arg("value").none())
      .def_rw("_checked", &TransferDriver::checked)
      .def_rw("_available", &TransferDriver::available)
      .attr("SLING_ENV") = mapping_proxy(base_env());
}
