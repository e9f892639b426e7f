// Reading what the Sling engine prints: the row count of a run, the one-line
// message of a failed run, and the file locations that transfers hand it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::core {

// The digits of the first "inserted <n> rows" / "wrote <n> rows" of one line
// (white space between the words), or nothing.
std::optional<std::string_view> row_count_in_line(std::string_view line);

// Walks the engine's output once: every non-blank line goes to `on_line`
// (unchanged), and the digits of the last line that names a row count are
// returned (nothing when none does).
std::optional<std::string_view> scan_engine_output(
    std::string_view output, const std::function<void(std::string_view)>& on_line);

// Whether the engine's last line says that it is connecting to a database:
// a run that stalls then never opened its connection, and a repeat would
// only wait as long again.
bool stalled_while_connecting(std::string_view output);

// Whether that database is a file of this machine (DuckDB, SQLite): no host
// stays silent there, and the engine can miss its own DuckDB process's
// answer on a loaded machine, so a repeat is worth it.
bool connecting_to_a_local_file(std::string_view output);

// Whether a failed run's output shows the engine reading its DuckDB
// process's answers out of step (it tells them apart by short timers, which
// a loaded machine outlasts): a statement it built holds a column with an
// empty name, taken from a result's header it never saw; it writes to the
// DuckDB process after that process has ended; or it creates a schema that
// its misread list of schemas lacked. A repeat reads the same input again.
bool read_out_of_step(std::string_view output);

// Whether a failed run's output shows the engine refusing a table name it
// was given (it cannot parse it): every repeat fails the same way.
bool refused_table_name(std::string_view output);

// A DuckDB file that another process held when the engine opened it: the
// file's path as the error names it, and the error from DuckDB's own words
// on ("IO Error: Could not set lock on file \"…\": Conflicting lock is held in
// … (PID n)"). The engine gives up on such a file within a second.
struct HeldFile {
  std::string path;
  std::string cause;
};
std::optional<HeldFile> held_duckdb_file(std::string_view output);

// What a failed run's output says when its source waited for a lock as
// long as its lock wait allows (with_lock_timeout): a SQLite source
// (`sqlite_file`) "database is locked", a PostgreSQL source "canceling
// statement due to lock timeout"; empty otherwise.
std::string_view lock_wait_ended(std::string_view output, bool sqlite_file);

inline constexpr std::string_view kExtractionFailed = "extraction failed";

// What the PostgreSQL server said, from the driver's error record that the
// engine prints as a Go structure (`&pq.Error{Severity:"ERROR",
// Code:"54000", Message:"row is too big: ...", ...}`): "ERROR: row is too
// big: ... (SQLSTATE 54000)", with its detail and hint; nothing when the
// line holds no such record.
std::optional<std::string> server_error_text(std::string_view line);

// The first line of the engine's error text that names an error or a fatal
// condition, without colour codes, banner lines and the "fatal:" and "~ "
// markers; "extraction failed" when there is none.
std::string clean_engine_error(std::string_view error_text);

// The message of a failed run. The cleaned line of clean_engine_error, with
// the engine's cause lines that follow it after the engine's fatal marker
// ("SQL Error: pq: relation … does not exist"). When no line qualifies:
// "extraction failed: " and the cause lines after the fatal marker (without
// banner lines, separators, timestamps and colour codes), or the first 500
// characters of the text when the engine printed no fatal marker.
// A run that could not connect because the database's host never answered
// ("… could not connect …; read tcp a->host:port: i/o timeout"): the message
// gives "host:port did not answer within connect_timeout" instead.
std::string engine_failure_message(std::string_view error_text);

// The same message led by `heading` ("load into postgres public.t failed:
// …"), which takes the place of "extraction failed"; kExtractionFailed
// leaves it as it is.
std::string engine_failure_message(std::string_view error_text, std::string_view heading);

// The message of a connect that timed out, or nothing.
std::optional<std::string> silent_host_message(std::string_view error_text);

// The engine's text without its colour codes, for a log line.
std::string without_colours(std::string_view text);

// A file path split like os.path.dirname / os.path.basename: the directory
// keeps a root made only of slashes, and loses its trailing slashes otherwise.
struct FileLocation {
  std::string directory;
  std::string name;
};
FileLocation split_file_path(std::string_view path);

}  // namespace quorix::core
