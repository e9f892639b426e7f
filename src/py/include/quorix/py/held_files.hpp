// Waiting for a file that another process holds (a DuckDB database's lock, a
// SQLite file's lock): one bounded, logged wait for every reader and writer
// of such a file, whether the file is opened here or by the Sling engine.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quorix/core/errors.hpp"
#include "quorix/py/logging.hpp"

namespace quorix::py {

// The file was still held when the wait ended; its message says which file,
// for how long and DuckDB's (or SQLite's) own words ("the DuckDB file
// /p/a.duckdb stayed held for 10.0 s (IO Error: Could not set lock …)"), or
// that the run was interrupted meanwhile. Python sees it as
// quorix.extraction.transfer_driver.FileStillHeld (a RuntimeError).
struct FileStillHeld : core::RuntimeFailure {
  using core::RuntimeFailure::RuntimeFailure;
};

// A try that found its file held: where ("the DuckDB file /p/a.duckdb") and
// the first line of what said so.
struct HeldFile {
  std::string where;
  std::string cause;
};

// How long a held file is waited for:
// quorix.pipeline.extraction_service.LOCK_WAIT_SECONDS (10 s), read at every
// wait. A PostgreSQL source's lock_timeout is the same bound.
double held_file_wait_seconds();

// Calls `attempt` until it returns nothing (done); a try that returns a
// HeldFile is tried again after a fifth of a second (time.sleep, so that the
// interpreter's other threads run and an interrupt ends the wait), for at
// most held_file_wait_seconds from the first such try. The first is logged
// on `log` ("QUORIX: <where> of <what> is held (<cause>); waiting up to 10
// s"), and so is the end of a wait ("... was free after 2.3 s"). Throws
// FileStillHeld when the file is still held then, or once the engine's
// transfers are interrupted. Called with the GIL held.
void wait_while_held(const std::function<std::optional<HeldFile>()>& attempt,
                     const std::string& what, const Logger& log);

}  // namespace quorix::py
