// Running an engine executable as a watched child process: its output is
// collected, it never outlives the thread that started it, and it is ended
// when the caller asks or when it stalls.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorix::core {

struct ChildWatch {
  // Ends the child when neither its output nor the reads and writes of its
  // process group have moved for this many seconds (0: never).
  double stall_seconds = 0;
  // Ends the child sooner when it and its helper processes wait on each
  // other: nothing moved for this many seconds while every other process of
  // its group is blocked reading its standard input from a pipe, or none is
  // left alive (the child waits for a helper that has ended) (0: never).
  double deadlock_seconds = 0;
  // Asked a few times a second; true ends the child.
  std::function<bool()> should_stop;
};

struct ChildOutcome {
  int exit_code = -1;       // the exit status, or 128 + the signal that ended it
  bool stalled = false;     // ended for want of progress
  bool stopped = false;     // ended because should_stop said so
  bool deadlocked = false;  // ended while it and its helpers waited on each other
  std::string output;       // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] a path) with exactly `env` ("NAME=value" entries),
// standard input from /dev/null, in a process group of its own. The child is
// killed when the starting thread dies, and every process left in its group
// is killed once it has ended. Throws RuntimeFailure when it cannot start,
// and when children are stopped (below).
ChildOutcome run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const ChildWatch& watch);

// The process is being interrupted: ends every child that run_child runs
// (as should_stop would, group and all) and refuses new ones until
// resume_children. Returns once each of them has ended and its group is
// gone, or after `wait_seconds`; false when some were still running then.
bool stop_children(double wait_seconds);
void resume_children();
bool children_stopped();

// From here each of `signals` ends the process at once with exit status
// `code` (`_exit`, from the signal's handler), whatever thread receives it
// and whatever the process is doing then, its interpreter's shutdown
// included. Nothing is flushed: the caller writes out what it holds first.
void exit_on_signals(const std::vector<int>& signals, int code);

}  // namespace quorix::core
