// Monotonic seconds for the peer's timers (approval delays, the report's pace).
#pragma once

#include <chrono>

namespace quorvel::devpeer {

inline double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::devpeer
