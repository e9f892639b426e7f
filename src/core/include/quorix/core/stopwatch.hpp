// Elapsed time of a run, in seconds, as run results report it.
#pragma once

#include <chrono>

namespace quorix::core {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorix::core
