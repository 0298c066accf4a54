/*
 * Reads the wall clock through time() unless a process-wide override holds a value, and renders
 * seconds as UTC text. FixedUnixClock keeps no state of its own: it sets and clears that one
 * override.
 */
#include "common/clock.hpp"

#include <ctime>
#include <optional>

namespace quorvel {
namespace {

std::optional<int64_t> fixedSeconds;

}  // namespace

int64_t unixSecondsNow() {
  if (fixedSeconds) return *fixedSeconds;
  return static_cast<int64_t>(time(nullptr));
}

std::string formatRFC3339UTC(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

FixedUnixClock::FixedUnixClock(int64_t unixSeconds) {
  fixedSeconds = unixSeconds;
}

FixedUnixClock::~FixedUnixClock() {
  // Empties the override; an earlier value is not restored.
  fixedSeconds.reset();
}

void FixedUnixClock::set(int64_t unixSeconds) {
  fixedSeconds = unixSeconds;
}

}  // namespace quorvel
