// The daemon's event sources and the wait over them: periodic timers on timerfd
// (CLOCK_MONOTONIC, fixed grid) and the stop signals on signalfd. One thread, no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace quorvel {

// The largest timer period that fits a signed 64-bit count of nanoseconds.
inline constexpr int64_t kMaxPeriodSeconds = 9223372036;  // plus 854775807 ns

// A periodic timer. It first fires one period after start() and then once every
// period on a fixed grid. Expirations that pile up while nobody takes them count
// as one pending tick.
class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts the timer with a period of `seconds`; a period too large for the
  // clock's nanosecond count is capped at the largest one that fits. Returns
  // false when the platform refuses a timer.
  bool start(int64_t seconds);
  // Starts the timer with a period of `period`, at least one millisecond.
  bool start(std::chrono::microseconds period);
  void stop();
  bool running() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Takes the pending tick, however many expirations it stands for.
  void take();

 private:
  bool arm(const struct timespec& period);

  int fd_ = -1;
};

// SIGINT and SIGTERM, delivered to the loop instead of ending the process.
class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool install();
  int fd() const { return fd_; }
  void take();

 private:
  int fd_ = -1;
};

// Waits until at least one of `fds` is readable and returns the index of one of the
// ready ones: `urgent` whenever it is ready, otherwise one chosen at random so that
// no source can starve another. Never fails.
size_t waitForOne(const std::vector<int>& fds, size_t urgent);

// Period in seconds for a count of minutes, capped like PeriodicTimer::start.
int64_t minutesToSeconds(int64_t minutes);

}  // namespace quorvel
