/*
 * Retries an operation while it reports a file as held, sleeping 0.2 s between tries and logging
 * when the wait starts and ends. The limit comes from the extraction service's LOCK_WAIT_SECONDS
 * and is read once, at the first hold. Passing the limit, or an interruption of child processes,
 * ends the wait with FileStillHeld.
 */
#include "quorix/py/held_files.hpp"

#include <chrono>
#include <cstdio>

#include "quorix/core/child_process.hpp"
#include "quorix/py/imports.hpp"

namespace quorix::py {
namespace {

constexpr double kRetrySeconds = 0.2;

std::string seconds_text(double seconds, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

}  // namespace

double held_file_wait_seconds() {
  nb::object seconds = modules::extraction_service.attr("LOCK_WAIT_SECONDS");
  return nb::cast<double>(seconds);
}

void wait_while_held(const std::function<std::optional<HeldFile>()>& attempt,
                     const std::string& what, const Logger& log) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> started;
  std::string where;
  double bound = 0;
  for (;;) {
    // attempt returns nothing once the file is free, which ends the loop.
    std::optional<HeldFile> held = attempt();
    if (!held) break;
    auto now = Clock::now();
    if (!started) {
      started = now;
      where = held->where;
      bound = held_file_wait_seconds();
      log.info("QUORIX: " + where + " of " + what + " is held (" + held->cause +
               "); waiting up to " + seconds_text(bound, "%g") + " s");
    } else if (double waited = std::chrono::duration<double>(now - *started).count();
               waited >= bound) {
      throw FileStillHeld(held->where + " stayed held for " + seconds_text(waited, "%.1f") +
                          " s (" + held->cause + ")");
    }
    if (core::children_stopped()) {
      throw FileStillHeld(held->where + " was still held when the run was interrupted");
    }
    modules::time.attr("sleep")(kRetrySeconds);
  }
  if (started) {
    double waited = std::chrono::duration<double>(Clock::now() - *started).count();
    log.info("QUORIX: " + where + " of " + what + " was free after " +
             seconds_text(waited, "%.1f") + " s");
  }
}

}  // namespace quorix::py
