// The two error kinds of the engine's pure code.
//
// They derive from the standard exceptions that nanobind already translates
// (std::invalid_argument -> ValueError, std::runtime_error -> RuntimeError),
// so no module registers a translator of its own.
#pragma once

#include <stdexcept>

namespace quorix::core {

// Invalid input: reaches Python as ValueError.
struct InvalidValue : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// An operation that could not be carried out: reaches Python as RuntimeError.
struct RuntimeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace quorix::core
