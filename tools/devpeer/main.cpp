// quorvel-devpeer: the bridge and the service on loopback, for running the daemon
// end to end on one machine.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "behaviour.hpp"
#include "bridge.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "ledger.hpp"
#include "options.hpp"
#include "output.hpp"
#include "registry.hpp"
#include "rncp_sample.hpp"
#include "service.hpp"
#include "timing.hpp"

namespace quorvel::devpeer {
namespace {

// The bridge knobs are not set from the options. They start at their defaults, such as status 200
// and no stall.
Knobs initialKnobs(const Options& o) {
  Knobs k;
  k.failStatus = o.failStatus;
  k.failPath = o.failPath;
  k.failCount = o.failCount;
  k.failEvery = o.failEvery;
  k.failBody = o.failBody;
  k.delayMs = o.delayMs;
  k.stall = o.stall;
  return k;
}

FeedShape feedShape(const Options& o) {
  FeedShape s;
  s.linesPerSecond = o.linesPerSecond;
  s.reportLines = o.reportLines;
  s.initialLines = o.initialLines;
  s.repeatPercent = o.repeatPercent;
  s.crlfPercent = o.crlfPercent;
  s.seed = o.seed;
  return s;
}

RegistryPolicy registryPolicy(const Options& o) {
  RegistryPolicy p;
  p.approveAfter = o.approveAfter;
  p.revokeAfter = o.revokeAfter;
  p.fixedDeviceId = o.deviceId;
  p.fixedSecret = o.secret;
  return p;
}

// Writes the stats to one path, or does nothing if the path is empty. A failed write is reported
// once: warned_ silences the repeats, and the next successful write clears it, so a later failure
// is reported again.
class StatsFile {
 public:
  explicit StatsFile(std::string path) : path_(std::move(path)) {}
  void write(const std::string& json) {
    if (path_.empty()) return;
    auto st = writeFileAtomically(path_, json, 0644);
    if (!st && !warned_) say("cannot write stats file: " + st.error().message());
    warned_ = !st;
  }

 private:
  std::string path_;
  bool warned_ = false;
};

// Waits for SIGINT/SIGTERM (blocked in every thread) or the end of --exit-after,
// writing the stats file once a second. Returns what ended the wait.
std::string waitForStop(const sigset_t& stopSignals, double exitAfter, Service& service,
                        StatsFile& stats) {
  double start = monotonicSeconds();
  for (;;) {
    double wait = 1.0;
    // Shortens the last wait to end at the deadline: with an exitAfter of 2.5 and 2 seconds gone,
    // it is 0.5. The lower bound keeps the timeout positive when the deadline has just passed,
    // since a negative one is invalid.
    if (exitAfter >= 0) wait = std::clamp(exitAfter - (monotonicSeconds() - start), 0.001, 1.0);
    auto whole = static_cast<time_t>(wait);
    // Splits the wait into whole seconds and nanoseconds: 0.25 becomes 0 and 250000000, 1.0
    // becomes 1 and 0.
    timespec timeout{whole, static_cast<long>((wait - static_cast<double>(whole)) * 1e9)};
    // A timeout returns -1, which is neither signal, so the loop goes on to write the stats.
    int sig = sigtimedwait(&stopSignals, nullptr, &timeout);
    if (sig == SIGINT) return "SIGINT";
    if (sig == SIGTERM) return "SIGTERM";
    stats.write(service.statsJSON());
    if (exitAfter >= 0 && monotonicSeconds() - start >= exitAfter) return "--exit-after";
  }
}

// Starts everything, waits, then stops it; a failed start returns 1. The order of the local
// objects matters: the bridge keeps references to behaviour and ledger, and locals are destroyed
// in reverse order, so both outlive it.
int run(const Options& opts) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and only
  // sigtimedwait() below sees the signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the other side has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  if (!opts.rncpIni.empty()) {
    if (auto st = writeSampleRNCPINI(opts.rncpIni); !st) {
      std::fprintf(stderr, "quorvel-devpeer: %s\n", st.error().message().c_str());
      return 1;
    }
    say("wrote sample RNCP INI " + opts.rncpIni);
  }

  double startedAt = monotonicSeconds();
  Behaviour behaviour(initialKnobs(opts));
  Ledger ledger;
  Registry registry(registryPolicy(opts));
  if (opts.preapprove) {
    registry.preapprove(opts.deviceId, opts.secret, startedAt, unixSecondsNow());
    say("preapproved device=" + printable(opts.deviceId, 80) +
        " secret=" + abbreviate(opts.secret));
  }
  if (opts.forceInventory) registry.requestInventory();

  Bridge bridge(feedShape(opts), behaviour, ledger, opts.quiet);
  auto bridgePort = bridge.start(opts.bridgePort);
  if (!bridgePort) {
    std::fprintf(stderr, "quorvel-devpeer: %s\n", bridgePort.error().message().c_str());
    return 1;
  }
  Service service(
      {behaviour, ledger, registry, bridge, opts.maxSkewSeconds, opts.quiet, startedAt});
  auto servicePort = service.start(opts.servicePort);
  // Returning here also runs the destructor of the bridge, which closes its port and joins its
  // thread.
  if (!servicePort) {
    std::fprintf(stderr, "quorvel-devpeer: %s\n", servicePort.error().message().c_str());
    return 1;
  }
  // Written once both servers have started, because with port 0 the real number is not known
  // before that.
  if (!opts.portFile.empty()) {
    std::string ports = "bridge=" + std::to_string(*bridgePort) +
                        "\nservice=" + std::to_string(*servicePort) + "\n";
    if (auto st = writeFileAtomically(opts.portFile, ports, 0644); !st) {
      std::fprintf(stderr, "quorvel-devpeer: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  say("listening bridge=http://127.0.0.1:" + std::to_string(*bridgePort) +
      " service=http://127.0.0.1:" + std::to_string(*servicePort));

  StatsFile stats(opts.statsFile);
  // Makes the first stats available at once, not after the first wait of up to a second.
  stats.write(service.statsJSON());
  std::string why = waitForStop(stopSignals, opts.exitAfter, service, stats);
  say("stopping (" + why + ")");
  // Has to come before the stops. Bridge::stop() joins the server thread, which waits for running
  // handlers, so a request still stalled would block it for as long as the stall knob is on.
  behaviour.shutdown();
  service.stop();
  bridge.stop();
  // Read after both servers have stopped, so requests that finished during the shutdown are
  // included.
  Counters c = ledger.counters();
  stats.write(service.statsJSON());
  say("final enrollments=" + std::to_string(c.enrollments) + " approvals=" +
      std::to_string(c.approvals) + " inventory_signed=" + std::to_string(c.inventorySigned) +
      " inventory_pending=" + std::to_string(c.inventoryPending) +
      " lastheard_posts=" + std::to_string(c.lastheardPosts) +
      " rows=" + std::to_string(c.rowsReceived) + " distinct=" + std::to_string(c.distinctRows) +
      " dup=" + std::to_string(c.duplicateRows) + " rejected_401=" + std::to_string(c.rejected401));
  return 0;
}

}  // namespace
}  // namespace quorvel::devpeer

int main(int argc, char** argv) {
  using namespace quorvel::devpeer;
  // Leaves out argv[0], the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  auto opts = parseOptions(args, help);
  // Tested before the parse result, so a request for help exits with 0 even if opts holds an
  // error.
  if (help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (!opts) {
    std::fprintf(stderr, "quorvel-devpeer: %s (see --help)\n", opts.error().message().c_str());
    // A bad command line gives 2, which scripts can tell from the 1 that run() returns for a
    // failed start.
    return 2;
  }
  return run(*opts);
}
