/*
 * Exercises core::run_child, stop_children and resume_children against real /bin/sh and /bin/bash
 * children. The cases check captured output, exit codes, and the stalled, stopped and deadlocked
 * outcomes that a ChildWatch produces. The shell helper passes a fixed two-entry environment,
 * which supplies $GREETING to the scripts. Time limits are set far below the 30- and 60-second
 * sleeps, so passing shows that a child was ended early and did not run to completion.
 */
#include <unistd.h>
#include <chrono>
#include <thread>

#include "check.hpp"
#include "quorix/core/child_process.hpp"

using quorix::core::ChildOutcome;
using quorix::core::ChildWatch;
using quorix::core::run_child;

namespace {

ChildOutcome shell(const std::string& script, const ChildWatch& watch = {}) {
  return run_child({"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin", "GREETING=hello"}, watch);
}

}  // namespace

CHECK_CASE(child_output_and_exit_code) {
  ChildOutcome done = shell("echo \"$GREETING\"; echo oops >&2; exit 3");
  // Standard error is expected in the same output, after the standard output line, in the order it
  // was written.
  check::equal(done.output, "hello\noops\n", "output");
  check::equal(std::to_string(done.exit_code), "3", "exit code");
  // Neither flag may be set for a child that exits by itself.
  check::equal(done.stalled || done.stopped ? "ended" : "ran", "ran", "outcome");
}

CHECK_CASE(a_quiet_child_is_ended_as_stalled) {
  ChildWatch watch;
  watch.stall_seconds = 0.5;
  auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so no shell process remains in between; after "started"
  // the child stays silent for longer than stall_seconds.
  ChildOutcome done = shell("echo started; exec sleep 30", watch);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  check::equal(done.stalled ? "stalled" : "not stalled", "stalled", "outcome");
  check::equal(done.output, "started\n", "output");
  // Ten seconds is well below the 30-second sleep and leaves room for any grace period after the
  // stall.
  check::equal(took < 10 ? "soon" : "late", "soon", "ended within the grace period");
}

CHECK_CASE(a_child_is_stopped_on_request_with_its_group) {
  int asked = 0;
  ChildWatch watch;
  // The callback returns true on its third call, so the child is stopped after being polled
  // several times.
  watch.should_stop = [&] { return ++asked == 3; };
  ChildOutcome done = shell("sleep 30 & sleep 30; wait", watch);
  check::equal(done.stopped ? "stopped" : "not stopped", "stopped", "outcome");
  // 143 is 128 + 15, the shell's code for a death by signal 15 (SIGTERM).
  check::equal(std::to_string(done.exit_code), "143", "ended by SIGTERM");
}

CHECK_CASE(a_child_and_helpers_waiting_on_each_other_are_ended_soon) {
  struct Case {
    const char* script;
    const char* outcome;
  } cases[] = {
      // The helper waits for input that its parent never sends.
      {"coproc cat; echo started; wait", "deadlocked"},
      // The child waits on a helper that has ended (a zombie: never reaped).
      {"true & exec sleep 30", "deadlocked"},
      // A helper that is busy otherwise is left to the stall limit.
      {"sleep 30 | cat; wait", "stalled"},
  };
  for (const auto& c : cases) {
    ChildWatch watch;
    watch.deadlock_seconds = 0.5;
    watch.stall_seconds = 2;
    // bash is required because coproc is a bash feature.
    ChildOutcome done = run_child({"/bin/bash", "-c", c.script}, {"PATH=/usr/bin:/bin"}, watch);
    const char* outcome = done.deadlocked ? "deadlocked" : done.stalled ? "stalled" : "ran";
    check::equal(outcome, c.outcome, c.script);
  }
}

CHECK_CASE(stopping_children_ends_every_one_with_its_group_and_refuses_new_ones) {
  ChildOutcome done[2];
  std::thread runners[2];
  for (int i = 0; i < 2; ++i) {
    // A background grandchild that ignores SIGTERM, as a helper might.
    runners[i] = std::thread([&done, i] { done[i] = shell("trap '' TERM; sleep 60 & wait"); });
  }
  ::usleep(300000);
  auto start = std::chrono::steady_clock::now();
  // Passed 20, yet the check below requires it to return within 10 seconds, even though the
  // grandchildren ignore SIGTERM.
  bool all_ended = quorix::core::stop_children(20);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& runner : runners) runner.join();
  check::equal(all_ended ? "ended" : "running", "ended", "every child ended");
  check::equal(took < 10 ? "soon" : "late", "soon", "ended within seconds");
  for (const auto& outcome : done) {
    check::equal(outcome.stopped ? "stopped" : "not stopped", "stopped", "outcome");
  }
  std::string refused;
  try {
    shell("true");
  } catch (const std::exception& error) {
    refused = error.what();
  }
  // While stopped, run_child must throw instead of starting a process; resume_children lifts that
  // state.
  check::equal(refused.empty() ? "started" : "refused", "refused", "a new child while stopped");
  quorix::core::resume_children();
  check::equal(std::to_string(shell("exit 4").exit_code), "4", "a new child once resumed");
}
