// Errors across the language boundary.
//
// C++ code throws core::InvalidValue (ValueError) or core::RuntimeFailure
// (RuntimeError); nanobind translates both through their standard bases.
// Python errors arrive as nb::python_error: code that catches "anything"
// tests is_ordinary() first so that KeyboardInterrupt and SystemExit always
// pass through.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "quorix/core/errors.hpp"

namespace quorix::py {

namespace nb = nanobind;

// True for subclasses of Exception (not BaseException-only ones).
bool is_ordinary(const nb::python_error& error);

// Runs `body`; an ordinary Python error becomes false, an interruption
// (KeyboardInterrupt, SystemExit) passes.
template <typename Body>
bool attempt(Body&& body) {
  try {
    body();
    return true;
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
    return false;
  }
}

// The message of an error as one text, secrets masked.
std::string error_text(const nb::python_error& error);

// The class name of an error ("ValueError"): what may be shown of an error
// whose text can quote a secret setting.
std::string error_kind(const nb::python_error& error);

// The message of an error that may have come from parsing a file, safe to
// show: for YAML and decode errors (whose messages quote the input, which
// may hold a password) only their kind and position ("ScannerError at line
// 3, column 7"); for other errors their message, secrets masked.
std::string safe_error_text(const nb::python_error& error);

// What a database driver said about a failed statement. The driver's error
// is the one at the end of the chain of errors that this one was raised
// from (`raise ... from`: dbt raises its DbtDatabaseError, whose text starts
// with a "Database Error" heading line, from the driver's); without such a
// chain, the error itself.
struct DriverError {
  // The SQLSTATE: psycopg2's `pgcode`, else a `sqlstate` attribute, of the
  // first error along the chain of causes and contexts that has one; empty
  // when none does.
  std::string sqlstate;
  // The first line of its message, secrets masked: the primary message of
  // psycopg2's diagnostics, else its `pgerror`, else a dbt error's `msg`,
  // else its text.
  std::string first_line;
};
DriverError driver_error(const nb::python_error& error);

// Raises `type(message)` with `cause` as its cause, as `raise ... from
// cause` does. The message is whole: a NUL byte does not end it (a printf
// form such as nb::raise_from's "%s" would cut it there).
[[noreturn]] void raise_from(const nb::python_error& cause, nb::handle type,
                             const std::string& message);

[[noreturn]] void raise_invalid(const std::string& message);
// RuntimeError with the message's secrets masked.
[[noreturn]] void raise_runtime(const std::string& message);

}  // namespace quorix::py
