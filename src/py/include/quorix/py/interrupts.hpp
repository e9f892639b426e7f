// Whether the command is being interrupted. The transfer driver holds the
// state (it ends the engine's runs and refuses new ones); a step that would
// change a target after the interruption asks it first, so that nothing is
// swapped, appended or committed that was not complete before it.
#pragma once

#include <string>

namespace quorix::py {

bool interrupted();

// Runs `body`; when it fails while the command is being interrupted,
// `clean_up` runs first (what a stopped load left on its target goes with
// the stop), then the failure goes on. Returns what `body` returns.
template <typename Body, typename CleanUp>
auto cleaned_up_when_interrupted(Body&& body, CleanUp&& clean_up) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    bool stopping = false;
    try {
      stopping = interrupted();
    } catch (...) {
      // Unknown: the next run's clean-up takes what is left.
    }
    if (stopping) clean_up();
    throw;
  }
}

// Throws RuntimeFailure "<what> was not done: the run is being interrupted"
// when the command is being interrupted.
void refuse_when_interrupted(const std::string& what);

}  // namespace quorix::py
