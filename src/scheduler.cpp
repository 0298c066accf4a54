#include "scheduler.hpp"

#include "collect/progress_saver.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "service/http.hpp"

namespace quorvel {
namespace {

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

}  // namespace

SchedulePeriods schedulePeriods(const Config& cfg, std::chrono::microseconds watchdog) {
  SchedulePeriods periods;
  periods.lastheard = secondsPeriod(cfg.PollSeconds);
  periods.enrollment = secondsPeriod(cfg.EnrollmentPollSeconds);
  if (cfg.SendConfig) periods.configUpload = minutesPeriod(cfg.ConfigUploadMinutes);
  periods.watchdogPing = std::chrono::nanoseconds(watchdog) / 4;  // zero only for none
  return periods;
}

std::vector<PeriodicJob> periodicJobs(const SchedulePeriods& periods, Cycles& cycles,
                                      ServiceNotifier& notifier) {
  return {
      {periods.lastheard,
       [&cycles] {
         cycles.lastheardTick();
         returnSpareMemory();
       }},
      {periods.enrollment,
       [&cycles] {
         cycles.enrollmentTick();
         returnSpareMemory();
       }},
      {periods.configUpload,
       [&cycles] {
         cycles.configTick();
         returnSpareMemory();
       }},
      {periods.watchdogPing, [&notifier] { notifier.keepAlive(); }},
  };
}

int runScheduler(const Config& cfg, Credential& cred) {
  State state = loadState(cfg.ProgressFile);
  DeadlineTimer saveTimer;
  ProgressSaver saver(cfg.ProgressFile, cfg.ProgressSaveSeconds,
                      [&saveTimer](auto when) { saveTimer.setAt(when); });
  saver.saveNow(state);
  ServiceNotifier notifier = ServiceNotifier::fromEnvironment();

  StopSignals stop;
  if (!stop.install()) {
    logLine("cannot receive stop signals; stopping quorvel-cbridge");
    return 1;
  }
  LastPoll lastPoll;
  // Without a service manager to tell, the status line is not even made.
  Cycles::StatusSink status;
  if (notifier.sendsMessages())
    status = [&notifier](std::string_view line) { notifier.status(line); };
  Cycles cycles(cfg, cred, daemonCycles(cfg, cred, state, saver, lastPoll), std::move(status));
  PeriodicJobs jobs(
      periodicJobs(schedulePeriods(cfg, notifier.watchdogPeriod()), cycles, notifier));
  if (!jobs.start() || (cfg.ProgressSaveSeconds > 0 && !saveTimer.open())) {
    jobs.stop();
    logLine("cannot create timers; stopping quorvel-cbridge");
    return 1;
  }
  std::vector<EventSource> sources = jobs.sources();
  if (cfg.ProgressSaveSeconds > 0) {
    sources.push_back({saveTimer.fd(), [&saveTimer] { saveTimer.take(); },
                       [&saver, &state] { saver.saveDue(state); }});
  }
  if (!cfg.SendConfig) logLine("config upload disabled");

  // Ready before the start-up runs: against a stalled service they can take
  // minutes, which a start-up time limit must not count.
  notifier.ready(cycles.statusLine());
  const TransferWatchdog pingsDuringRequests(notifier);
  cycles.startup();
  returnSpareMemory();

  runEventLoop(sources,
               {stop.fd(), [&stop] { stop.take(); }, [&notifier] { notifier.stopping(); }});

  saver.saveNow(state);
  logLine("stopping quorvel-cbridge");
  jobs.stop();
  return 0;
}

}  // namespace quorvel
