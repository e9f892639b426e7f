// Child processes started from a call of Python code: core::run_child with
// the interpreter's environment, the GIL released while the child runs, and
// Ctrl-C honoured.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quorix/core/child_process.hpp"

namespace quorix::py {

// The interpreter's process environment (os.environb, with what the host
// set in it), one (name, value) pair per variable.
std::vector<std::pair<std::string, std::string>> process_environment();

// core::run_child with the GIL released while the child runs. A pending
// signal (Ctrl-C) ends the child like `watch.should_stop` does, and its
// Python error (KeyboardInterrupt) is raised once the child has ended.
core::ChildOutcome run_child_interruptible(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env,
                                           core::ChildWatch watch);

}  // namespace quorix::py
