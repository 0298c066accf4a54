#include "scheduler.hpp"

#include <vector>

#include "collect/lastheard.hpp"
#include "collect/snapshot.hpp"
#include "common/log.hpp"
#include "event_loop.hpp"
#include "service/approval.hpp"

namespace quorvel {
namespace {

class Cycles {
 public:
  Cycles(const Config& cfg, Credential& cred, State& state)
      : cfg_(cfg), cred_(cred), state_(state) {}

  void startup() {
    const EnrollmentOutcome outcome = runEnrollmentCycle(cfg_, cred_, "startup").outcome;
    const char* reason = outcome.Approved               ? "approved"
                         : outcome.ForceInventoryUpload ? "requested"
                                                        : "startup";
    runConfigUploadCycle(cfg_, cred_, reason);
    if (outcome.Approved || !effectiveSharedSecret(cfg_, cred_).empty()) lastheard();
  }

  void enrollmentTick() {
    const EnrollmentOutcome outcome = runEnrollmentCycle(cfg_, cred_, "scheduled").outcome;
    if (outcome.Approved) {
      runConfigUploadCycle(cfg_, cred_, "approved");
      lastheard();
    } else if (outcome.ForceInventoryUpload) {
      runConfigUploadCycle(cfg_, cred_, "requested");
    }
  }

  void configTick() { runConfigUploadCycle(cfg_, cred_, "scheduled"); }
  void lastheard() { runLastheardCycle(cfg_, cred_, state_); }

 private:
  const Config& cfg_;
  Credential& cred_;
  State& state_;
};

}  // namespace

int runScheduler(const Config& cfg, Credential& cred) {
  State state = loadState(cfg.ProgressFile);
  saveState(cfg.ProgressFile, state);

  StopSignals stop;
  if (!stop.install()) {
    logLine("cannot receive stop signals; stopping quorvel-cbridge");
    return 1;
  }
  PeriodicTimer lastheardTicker;
  PeriodicTimer enrollmentTicker;
  PeriodicTimer configTicker;
  if (!lastheardTicker.start(cfg.PollSeconds) ||
      !enrollmentTicker.start(cfg.EnrollmentPollSeconds) ||
      (cfg.SendConfig && !configTicker.start(minutesToSeconds(cfg.ConfigUploadMinutes)))) {
    logLine("cannot create timers; stopping quorvel-cbridge");
    return 1;
  }
  if (!cfg.SendConfig) logLine("config upload disabled");

  Cycles cycles(cfg, cred, state);
  cycles.startup();

  enum Source : size_t { kLastheard, kEnrollment, kStop, kConfig };
  std::vector<int> fds = {lastheardTicker.fd(), enrollmentTicker.fd(), stop.fd()};
  if (configTicker.running()) fds.push_back(configTicker.fd());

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
      cycles.lastheard();
    } else if (ready == kEnrollment) {
      enrollmentTicker.take();
      cycles.enrollmentTick();
    } else if (ready == kConfig) {
      configTicker.take();
      cycles.configTick();
    }
  }

  saveState(cfg.ProgressFile, state);
  logLine("stopping quorvel-cbridge");
  configTicker.stop();
  enrollmentTicker.stop();
  lastheardTicker.stop();
  return 0;
}

}  // namespace quorvel
