// Wall-clock helpers.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Current Unix time in whole seconds.
int64_t unixSecondsNow();

// RFC 3339 in UTC with whole seconds, e.g. "2026-03-31T12:00:05Z".
std::string formatRFC3339UTC(int64_t unixSeconds);

// For tests: while one is alive, unixSecondsNow() returns the time set here
// instead of the wall clock's. One at a time, on one thread.
class FixedUnixClock {
 public:
  explicit FixedUnixClock(int64_t unixSeconds);
  ~FixedUnixClock();
  FixedUnixClock(const FixedUnixClock&) = delete;
  FixedUnixClock& operator=(const FixedUnixClock&) = delete;

  void set(int64_t unixSeconds);
};

}  // namespace quorvel
