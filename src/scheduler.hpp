// The scheduler: loads the progress state, runs the start-up cycles, then runs each
// periodic job on its own timer until SIGINT or SIGTERM, and shuts down in order.
// SIGHUP reloads the settings between cycles, as a restart would apply them but in
// the same process: the progress state and the credential carry over.
// Under a service manager it also reports readiness (before the start-up cycles), a
// status line after each cycle, a reload (RELOADING=1, then READY=1), watchdog pings
// and its stop (common/service_manager.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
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

// What the daemon runs on: its settings and the credential in effect.
struct DaemonSettings {
  Config cfg;
  Credential cred;
};

// "device=%s mode=%s enrolled=%t", as the start line gives them.
std::string describeRun(const Config& cfg, const Credential& cred);

// Reads the settings again for a reload, given those that run: the settings to run
// on from now, or the line that says why the file cannot be run on (the settings
// that run are then kept).
using SettingsReload = std::function<Result<DaemonSettings>(const DaemonSettings& running)>;

// Returns the process's exit status: 0 after a stop signal, 1 when the stop signals
// or the timers cannot be set up (after a log line that says which).
//
// At SIGHUP, once the running cycle has ended (several together count as one, and a
// stop that is pending as well goes first): `reload` reads the file. When it fails,
// its line is logged with "reload failed: still running on the previous settings"
// and the status line shows it. Otherwise the new settings replace the old, the
// timers start again, "reloaded quorvel-cbridge device=... mode=... enrolled=..."
// is logged and the start-up cycles run, as after a start. The progress state in
// memory carries over: it is written to the old progress_file and then to the new
// one, whatever that held, so a changed path neither offers lines again nor loses
// any.
int runScheduler(DaemonSettings settings, SettingsReload reload);

}  // namespace quorvel
