#include "scheduler.hpp"

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

#include "collect/progress_saver.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/text.hpp"
#include "service/http.hpp"

namespace quorvel {
namespace {

ServiceNotifier* notifierDuringTransfers = nullptr;

// Says once, while a request runs, that a stop signal waits for it: a stop may
// otherwise look hung for as long as the request's time limit.
void noticeStopDuringTransfer() {
  using std::chrono::steady_clock;
  static bool told = false;
  static steady_clock::time_point lastLook;
  const steady_clock::time_point now = steady_clock::now();
  if (told || now - lastLook < std::chrono::milliseconds(200)) return;
  lastLook = now;
  if (!ControlSignals::stopPending()) return;
  told = true;
  std::string bound;
  if (const std::optional<steady_clock::time_point> deadline = exchangeDeadline()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - now).count();
    bound = " (at most " + std::to_string(std::max<long long>(left, 0)) + " s more)";
  }
  logLine("stop requested: waiting for the running request to end" + bound +
          " and for its cycle to finish");
}

void duringTransfer() {
  if (notifierDuringTransfers != nullptr) notifierDuringTransfers->keepAlive();
  noticeStopDuringTransfer();
}

// While alive, every request keeps the watchdog fed, so that a slow exchange that
// is still within its time limit does not look like a hang, and tells of a stop
// that waits for it.
class TransferWatchdog {
 public:
  explicit TransferWatchdog(ServiceNotifier& notifier) {
    if (notifier.watchdogPeriod().count() > 0) notifierDuringTransfers = &notifier;
    setTransferProgressHook(duringTransfer);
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

std::string describeRun(const Config& cfg, const Credential& cred) {
  const std::string device = effectiveDeviceID(cfg, cred);
  const bool enrolled = !effectiveSharedSecret(cfg, cred).empty();
  return "device=" + (device.empty() ? std::string("unassigned") : clipped(device)) +
         " mode=" + cfg.CallMode + " enrolled=" + (enrolled ? "true" : "false");
}

namespace {

// One run of the daemon: the records its cycles share, their timers and the
// signals. `settings` is replaced in place at a reload, so the references that
// the cycles hold to its members stay good.
class DaemonRun {
 public:
  DaemonRun(DaemonSettings settings, SettingsReload reload)
      : settings_(std::move(settings)),
        reload_(std::move(reload)),
        state_(loadState(cfg_.ProgressFile)),
        saver_(newSaver()),
        notifier_(ServiceNotifier::fromEnvironment()),
        cycles_(cfg_, cred_, daemonCycles(cfg_, cred_, state_, saver_, last_), statusSink()) {}

  int run() {
    saver_.saveNow(state_);
    if (!signals_.install()) {
      logLine("cannot receive stop signals; stopping quorvel-cbridge");
      return 1;
    }
    jobs_ = startJobs(cfg_);
    if (!jobs_) {
      logLine("cannot create timers; stopping quorvel-cbridge");
      return 1;
    }
    if (!cfg_.SendConfig) logLine("config upload disabled");

    // Ready before the start-up runs: against a stalled service they can take
    // minutes, which a start-up time limit must not count.
    notifier_.ready(cycles_.statusLine());
    const TransferWatchdog pingsDuringRequests(notifier_);
    cycles_.startup();
    returnSpareMemory();

    for (;;) {
      runEventLoop(sources(), {signals_.fd(), [this] { signals_.take(); }, [] {}});
      if (signals_.taken() == 0) continue;  // nothing was there to take after all
      if (signals_.taken() != SIGHUP || ControlSignals::stopPending()) break;
      reload();
    }

    notifier_.stopping();
    saver_.saveNow(state_);
    logLine("stopping quorvel-cbridge");
    jobs_->stop();
    return 0;
  }

 private:
  // Without a service manager to tell, the status line is not even made.
  Cycles::StatusSink statusSink() {
    if (!notifier_.sendsMessages()) return {};
    return [this](std::string_view line) { notifier_.status(line); };
  }

  ProgressSaver newSaver() {
    return ProgressSaver(cfg_.ProgressFile, cfg_.ProgressSaveSeconds,
                         [this](auto when) { saveTimer_.setAt(when); });
  }

  // The timers for `cfg`, started; nullopt when the platform refuses one.
  std::optional<PeriodicJobs> startJobs(const Config& cfg) {
    PeriodicJobs jobs(
        periodicJobs(schedulePeriods(cfg, notifier_.watchdogPeriod()), cycles_, notifier_));
    if (cfg.ProgressSaveSeconds > 0 && saveTimer_.fd() < 0 && !saveTimer_.open()) {
      return std::nullopt;
    }
    if (!jobs.start()) return std::nullopt;
    return jobs;
  }

  std::vector<EventSource> sources() {
    std::vector<EventSource> out = jobs_->sources();
    if (cfg_.ProgressSaveSeconds > 0) {
      out.push_back(
          {saveTimer_.fd(), [this] { saveTimer_.take(); }, [this] { saver_.saveDue(state_); }});
    }
    return out;
  }

  void reload() {
    notifier_.reloading();
    Result<DaemonSettings> fresh = reload_(settings_);
    std::optional<PeriodicJobs> jobs;
    if (fresh) jobs = startJobs(fresh->cfg);
    if (!fresh || !jobs) {
      const std::string why = fresh ? "cannot create timers" : fresh.error().message();
      logLine(why);
      logLine("reload failed: still running on the previous settings");
      cycles_.reloaded(why);
      notifier_.ready(cycles_.statusLine());
      return;
    }

    // What a stop would write, where it would write it; then what a start would,
    // with the state in memory, which knows every line this process has taken.
    saver_.saveNow(state_);
    jobs_->stop();
    jobs_ = std::move(jobs);
    settings_ = std::move(*fresh);
    last_ = std::make_unique<LastPoll>();
    saver_ = newSaver();
    saver_.saveNow(state_);
    logLine("reloaded quorvel-cbridge " + describeRun(cfg_, cred_));
    if (!cfg_.SendConfig) logLine("config upload disabled");

    cycles_.reloaded("");
    notifier_.ready(cycles_.statusLine());
    cycles_.startup();
    returnSpareMemory();
  }

  DaemonSettings settings_;
  Config& cfg_ = settings_.cfg;
  Credential& cred_ = settings_.cred;
  const SettingsReload reload_;
  State state_;
  DeadlineTimer saveTimer_;
  ProgressSaver saver_;
  ServiceNotifier notifier_;
  ControlSignals signals_;
  // Made anew at a reload; the cycles reach it through this pointer.
  std::unique_ptr<LastPoll> last_ = std::make_unique<LastPoll>();
  Cycles cycles_;
  std::optional<PeriodicJobs> jobs_;
};

}  // namespace

int runScheduler(DaemonSettings settings, SettingsReload reload) {
  DaemonRun run(std::move(settings), std::move(reload));
  return run.run();
}

}  // namespace quorvel
