// A minimal test registry for the native core tests.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace check {

struct Case {
  std::string name;
  std::function<void()> body;
};

// The vector is a function-local static, so cases registered from static initializers in any file
// find it already built on first use.
inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

struct Register {
  Register(std::string name, std::function<void()> body) {
    registry().push_back({std::move(name), std::move(body)});
  }
};

struct Failure {
  std::string message;
};

inline void equal(const std::string& got, const std::string& want, const std::string& what) {
  if (got != want) throw Failure{what + ": got \"" + got + "\", want \"" + want + "\""};
}

}  // namespace check

// Declares the function, registers it at load time through a static Register object, and then
// opens its definition.
#define CHECK_CASE(name)                                       \
  static void name();                                          \
  static const check::Register name##_registered(#name, name); \
  static void name()
