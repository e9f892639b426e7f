// One logger per module path, through Python's logging so that the
// framework's configuration decides where lines go. Every line is passed
// through the secret redaction before it leaves.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quorix::py {

namespace nb = nanobind;

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  void debug(const std::string& message) const { log(10, message); }
  void info(const std::string& message) const { log(20, message); }
  void warning(const std::string& message) const { log(30, message); }
  void error(const std::string& message) const { log(40, message); }
  bool enabled_for(int level) const;
  const std::string& name() const { return name_; }

 private:
  // The logging.Logger is looked up per call (a dict lookup in the logging
  // module) rather than held, so that nothing Python-owned outlives the
  // interpreter.
  nb::object logger() const;
  void log(int level, const std::string& message) const;

  std::string name_;
};

}  // namespace quorix::py
