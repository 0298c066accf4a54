// The scheduler: loads the progress state, runs the start-up cycles, then runs each
// periodic job on its own timer until SIGINT or SIGTERM, and shuts down in order.
// Under a service manager it also reports readiness (before the start-up cycles), a
// status line after each cycle, watchdog pings and its stop
// (common/service_manager.hpp).
#pragma once

#include <chrono>
#include <vector>

#include "common/service_manager.hpp"
#include "cycles.hpp"
#include "event_loop.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"

namespace quorvel {

// How often each periodic job runs; zero leaves the job out.
struct SchedulePeriods {
  std::chrono::nanoseconds lastheard{0};
  std::chrono::nanoseconds enrollment{0};
  std::chrono::nanoseconds configUpload{0};
  std::chrono::nanoseconds watchdogPing{0};

  bool operator==(const SchedulePeriods&) const = default;
};

// The daemon's periods: poll_seconds, enrollment_poll_seconds, config_upload_minutes
// when uploads are on, and a quarter of `watchdog` (the service manager's watchdog
// period, zero for none) so that pings stay under half of it apart.
SchedulePeriods schedulePeriods(const Config& cfg, std::chrono::microseconds watchdog);

// The daemon's table of periodic jobs: last-heard tick, enrollment tick,
// configuration tick and watchdog ping. `cycles` and `notifier` must outlive it.
std::vector<PeriodicJob> periodicJobs(const SchedulePeriods& periods, Cycles& cycles,
                                      ServiceNotifier& notifier);

// Returns the process's exit status: 0 after a stop signal, 1 when the stop signals
// or the timers cannot be set up (after a log line that says which).
int runScheduler(const Config& cfg, Credential& cred);

}  // namespace quorvel
