// A tiny event loop for the daemon: event sources on descriptors (periodic timers
// on timerfd, CLOCK_MONOTONIC on a fixed grid; the stop and reload signals on
// signalfd), each with how to take its event and what to do about it, and one loop
// over them. One thread, no locks.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

namespace quorvel {

// A periodic timer. It first fires one period after start() and then once every
// period on a fixed grid. Expirations that pile up while nobody takes them count
// as one pending tick.
class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Starts the timer with a period of `period`, at least one millisecond and at
  // most what the platform's time_t holds in seconds (about 68 years where it is 32
  // bits wide; a longer period is cut to that). Returns false when the platform
  // refuses a timer.
  bool start(std::chrono::nanoseconds period);
  void stop();
  bool running() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Takes the pending tick, however many expirations it stands for.
  void take();

 private:
  int fd_ = -1;
};

// A timer that fires once, when the monotonic clock (std::chrono::steady_clock)
// reaches the time it was set to, and again only when set again.
class DeadlineTimer {
 public:
  DeadlineTimer() = default;
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Creates the timer, not set. Returns false when the platform refuses a timer.
  bool open();
  int fd() const { return fd_; }
  // Fires at `when`, at once when that has passed; replaces an earlier setting. A
  // time beyond what the platform's time_t holds is taken as the last it holds.
  void setAt(std::chrono::steady_clock::time_point when);
  void take();

 private:
  int fd_ = -1;
};

// A timer period of `seconds`, at least one second. A count too large for the
// clock's signed 64-bit count of nanoseconds gives the largest period that fits
// (about 292 years); so does secondsPeriod for minutes. A timer cuts a period to
// what the platform's time_t holds (PeriodicTimer::start).
std::chrono::nanoseconds secondsPeriod(int64_t seconds);
std::chrono::nanoseconds minutesPeriod(int64_t minutes);

// SIGINT and SIGTERM (stop) and SIGHUP (reload), delivered to the loop instead of
// ending the process. Each is pending at most once: several of one kind that
// arrive before it is taken count as one. When more than one kind is pending,
// take() takes SIGHUP first, so a stop that came with it still follows.
class ControlSignals {
 public:
  ControlSignals() = default;
  ~ControlSignals();
  ControlSignals(const ControlSignals&) = delete;
  ControlSignals& operator=(const ControlSignals&) = delete;

  bool install();
  int fd() const { return fd_; }
  // Takes one pending signal; taken() then says which (0 when none was there).
  void take();
  int taken() const { return taken_; }
  // Whether a stop signal waits to be taken (asked without taking it).
  static bool stopPending();

 private:
  int fd_ = -1;
  int taken_ = 0;
};

// One source of events: a descriptor that becomes readable, how to take what made
// it readable (so that it is not ready again for the same event), and what to do.
struct EventSource {
  int fd = -1;
  std::function<void()> take;
  std::function<void()> action;
};

// Runs until `stop` is ready. Each turn waits until a descriptor is readable, then
// takes one ready source and runs its action to the end: `stop` whenever it is
// ready, so that ticks that fell due during a long action cannot hold up a stop;
// otherwise one of the ready sources chosen at random, so that none can starve
// another. Returns after taking `stop` and running its action. Never fails.
void runEventLoop(const std::vector<EventSource>& sources, const EventSource& stop);

// A job run on a timer: its period (zero: never) and what it does.
struct PeriodicJob {
  std::chrono::nanoseconds period{0};
  std::function<void()> run;
};

// The timers of a table of periodic jobs.
class PeriodicJobs {
 public:
  explicit PeriodicJobs(std::vector<PeriodicJob> jobs);

  // Starts a timer for every job with a period. False, with none running, when
  // the platform refuses one.
  bool start();
  // One source per running timer: it takes the timer's tick and runs the job.
  std::vector<EventSource> sources();
  // Stops the timers, the last job's first.
  void stop();

 private:
  std::vector<PeriodicJob> jobs_;
  std::vector<PeriodicTimer> timers_;  // one per job, in order; never resized
};

}  // namespace quorvel
