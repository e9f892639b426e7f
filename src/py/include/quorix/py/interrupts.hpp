// Whether the command is being interrupted. The transfer driver holds the
// state (it ends the engine's runs and refuses new ones); a step that would
// change a target after the interruption asks it first, so that nothing is
// swapped, appended or committed that was not complete before it.
#pragma once

#include <string>

namespace quorix::py {

bool interrupted();

// Throws RuntimeFailure "<what> was not done: the run is being interrupted"
// when the command is being interrupted.
void refuse_when_interrupted(const std::string& what);

}  // namespace quorix::py
