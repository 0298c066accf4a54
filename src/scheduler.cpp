#include "scheduler.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "collect/lastheard.hpp"
#include "collect/snapshot.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/service_manager.hpp"
#include "event_loop.hpp"
#include "service/approval.hpp"
#include "service/http.hpp"
#include "status_line.hpp"

namespace quorvel {
namespace {

// Runs the cycles and keeps the service manager's status line up to date.
class Cycles {
 public:
  Cycles(const Config& cfg, Credential& cred, State& state, ServiceNotifier& notifier)
      : cfg_(cfg), cred_(cred), state_(state), notifier_(notifier) {}

  void startup() {
    const EnrollmentOutcome outcome = enrollment("startup");
    upload(outcome.Approved ? "approved" : outcome.ForceInventoryUpload ? "requested" : "startup");
    if (outcome.Approved || !effectiveSharedSecret(cfg_, cred_).empty()) lastheard();
    report();
  }

  void enrollmentTick() {
    const EnrollmentOutcome outcome = enrollment("scheduled");
    if (outcome.Approved) {
      upload("approved");
      lastheard();
    } else if (outcome.ForceInventoryUpload) {
      upload("requested");
    }
    report();
  }

  void configTick() {
    upload("scheduled");
    report();
  }

  void lastheardTick() {
    lastheard();
    report();
  }

  std::string statusLine() const {
    return status_.render(effectiveDeviceID(cfg_, cred_),
                          !effectiveSharedSecret(cfg_, cred_).empty());
  }

 private:
  EnrollmentOutcome enrollment(const char* reason) {
    EnrollmentCycleResult result = runEnrollmentCycle(cfg_, cred_, reason);
    status_.record(result);
    return result.outcome;
  }
  void upload(const char* reason) { status_.record(runConfigUploadCycle(cfg_, cred_, reason)); }
  void lastheard() { status_.record(runLastheardCycle(cfg_, cred_, state_), unixSecondsNow()); }
  void report() { notifier_.status(statusLine()); }

  const Config& cfg_;
  Credential& cred_;
  State& state_;
  ServiceNotifier& notifier_;
  StatusLine status_;
};

ServiceNotifier* notifierDuringTransfers = nullptr;

void keepAliveDuringTransfer() {
  if (notifierDuringTransfers != nullptr) notifierDuringTransfers->keepAlive();
}

// While alive, every request keeps the watchdog fed, so that a slow exchange that
// is still within its time limit does not look like a hang.
class TransferWatchdog {
 public:
  explicit TransferWatchdog(ServiceNotifier& notifier) {
    if (notifier.watchdogPeriod().count() <= 0) return;
    notifierDuringTransfers = &notifier;
    setTransferProgressHook(keepAliveDuringTransfer);
  }
  ~TransferWatchdog() {
    setTransferProgressHook(nullptr);
    notifierDuringTransfers = nullptr;
  }
  TransferWatchdog(const TransferWatchdog&) = delete;
  TransferWatchdog& operator=(const TransferWatchdog&) = delete;
};

// Adds a running timer to the sources and returns its index; SIZE_MAX for none.
size_t addSource(std::vector<int>& fds, const PeriodicTimer& timer) {
  if (!timer.running()) return SIZE_MAX;
  fds.push_back(timer.fd());
  return fds.size() - 1;
}

}  // namespace

int runScheduler(const Config& cfg, Credential& cred) {
  State state = loadState(cfg.ProgressFile);
  saveState(cfg.ProgressFile, state);
  ServiceNotifier notifier = ServiceNotifier::fromEnvironment();

  StopSignals stop;
  if (!stop.install()) {
    logLine("cannot receive stop signals; stopping quorvel-cbridge");
    return 1;
  }
  PeriodicTimer lastheardTicker;
  PeriodicTimer enrollmentTicker;
  PeriodicTimer configTicker;
  // A quarter of the watchdog period: pings stay under half of it apart.
  PeriodicTimer watchdogTicker;
  const std::chrono::microseconds watchdog = notifier.watchdogPeriod();
  if (!lastheardTicker.start(cfg.PollSeconds) ||
      !enrollmentTicker.start(cfg.EnrollmentPollSeconds) ||
      (cfg.SendConfig && !configTicker.start(minutesToSeconds(cfg.ConfigUploadMinutes))) ||
      (watchdog.count() > 0 && !watchdogTicker.start(watchdog / 4))) {
    logLine("cannot create timers; stopping quorvel-cbridge");
    return 1;
  }
  if (!cfg.SendConfig) logLine("config upload disabled");

  Cycles cycles(cfg, cred, state, notifier);
  // Ready before the start-up runs: against a stalled service they can take
  // minutes, which a start-up time limit must not count.
  notifier.ready(cycles.statusLine());
  const TransferWatchdog pingsDuringRequests(notifier);
  cycles.startup();

  constexpr size_t kLastheard = 0;
  constexpr size_t kEnrollment = 1;
  constexpr size_t kStop = 2;
  std::vector<int> fds = {lastheardTicker.fd(), enrollmentTicker.fd(), stop.fd()};
  const size_t configSource = addSource(fds, configTicker);
  const size_t watchdogSource = addSource(fds, watchdogTicker);

  for (;;) {
    // A stop goes first: ticks that fell due during a long request must not keep
    // the daemon running past a service manager's stop timeout.
    const size_t ready = waitForOne(fds, kStop);
    if (ready == kStop) {
      stop.take();
      break;
    }
    if (ready == kLastheard) {
      lastheardTicker.take();
      cycles.lastheardTick();
    } else if (ready == kEnrollment) {
      enrollmentTicker.take();
      cycles.enrollmentTick();
    } else if (ready == configSource) {
      configTicker.take();
      cycles.configTick();
    } else if (ready == watchdogSource) {
      watchdogTicker.take();
      notifier.keepAlive();
    }
  }

  notifier.stopping();
  saveState(cfg.ProgressFile, state);
  logLine("stopping quorvel-cbridge");
  configTicker.stop();
  enrollmentTicker.stop();
  lastheardTicker.stop();
  watchdogTicker.stop();
  return 0;
}

}  // namespace quorvel
