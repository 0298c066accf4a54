// quorvel-bench-cycle: the CPU time of the daemon's own last-heard cycle against a
// running quorvel-devpeer on loopback over plain HTTP, next to the floor work over
// the very same report bytes, in one process and one run.
//
//   quorvel-bench-cycle --bridge http://127.0.0.1:P --service http://127.0.0.1:Q
//                       --device-id ID --secret S --work DIR [--runs N]
//
// The peer must serve a fixed report (--lines-per-second 0) and accept ID/S
// (--preapprove). The process is set up as the daemon's: keepCycleMemory() first,
// one thread, one cycle at a time. Prints:
//   cycle_report_lines, cycle_report_bytes, cycle_wire_bytes
//   cycle_limit_ms            median CPU time of the floor work (cycle_limit.hpp)
//                             over the report as fetched, taking turns with the cycles
//   cycle_cpu_ms              median CPU time of runLastheardCycle with every line new,
//                             against a full state of 5000 digests of other lines
//   cycle_cpu_ratio_vs_limit
//   idle_cycle_cpu_ms         median CPU time of a cycle whose lines were all taken,
//                             as the daemon runs it poll after poll: same report, same
//                             state, its own progress file already in place
//
// With --limit-io PATH (quorvel-limit-io) instead, the peer's report gains 5000 lines
// before each pair, and the daemon's cycle (as the daemon runs it, poll after poll)
// and quorvel-limit-io's take turns over them, then four idle polls each, taking
// turns, --pairs times:
//   vs_limit_io_cycle_cpu_ms, limit_io_cycle_cpu_ms, cycle_cpu_ratio_vs_limit_io
//   vs_limit_io_idle_cpu_ms, limit_io_idle_cpu_ms, idle_cpu_ratio_vs_limit_io
#include <unistd.h>

#include <filesystem>
#include <map>

#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "collect/lastheard.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "cycle_limit.hpp"
#include "probe_util.hpp"
#include "service/http.hpp"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

std::string fetchReport(const std::string& bridge) {
  HttpRequest request;
  request.url = bridge + "/report?netwatchfile";
  request.successBody = {size_t{64} << 20, true};
  HttpClient client;
  client.proxy = "";
  auto response = sendHTTP(client, request);
  if (!response) die("report: " + response.error().message());
  if (response->status != 200) die("report: status " + std::to_string(response->status));
  return response->body;
}

// One kind of cycle run again and again as the daemon runs it: its own state, saver
// and kept report.
struct CycleRun {
  Config cfg;
  State state;
  bool fresh;  // every run starts from `start`: new rows each time
  State start;
  ProgressSaver saver;
  LastPoll last;

  CycleRun(const Config& c, const State& s, bool freshStart)
      : cfg(c), state(s), fresh(freshStart), start(s), saver(c.ProgressFile, 0) {}
};

// Runs one cycle and returns its CPU time; the cycle must log exactly `expected`, or
// the figure would measure something else.
double cycleCpuMs(CycleRun& run, const std::string& expected) {
  Credential cred;
  if (run.fresh) {
    run.state = run.start;
    // Here every cycle with new rows ends in the same state text; in the daemon such
    // a cycle always changes it. Without the file the save is the full write it is there.
    ::unlink(run.cfg.ProgressFile.c_str());
  }
  LogCapture capture;
  const double t0 = processCpuMs();
  runLastheardCycle(run.cfg, cred, run.state, run.saver, run.last);
  const double t1 = processCpuMs();
  if (capture.lines() != std::vector<std::string>{expected}) {
    die("cycle logged \"" + (capture.lines().empty() ? "" : capture.lines().front()) +
        "\", expected \"" + expected + "\"");
  }
  return t1 - t0;
}

double limitCpuMs(CycleLimit& limit, const std::string& report) {
  const double t0 = processCpuMs();
  const unsigned sink = limit.run(report);
  const double t1 = processCpuMs();
  if (sink == 0xFFFFFFFFu) figure("sink", sink);
  return t1 - t0;
}

void addLines(const std::string& service, int count) {
  HttpRequest request;
  request.method = "POST";
  request.url = service + "/devpeer/control";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"bridge_add_lines\":" + std::to_string(count) + "}";
  HttpClient client;
  client.proxy = "";
  auto response = sendHTTP(client, request);
  if (!response || response->status != 200) die("the peer did not add lines");
}

// The alternating run against quorvel-limit-io (see the header).
int versusLimitIO(std::map<std::string, std::string>& args, const Config& base) {
  const int pairs = intArg(args, "pairs", 40);
  const std::string dir = args["work"] + "/limit_io";
  std::filesystem::create_directories(dir);
  LimitIOServer limit(args["limit-io"], args["bridge"], args["service"], args["device-id"],
                      args["secret"], dir);
  limit.run("idle");  // answered once its warm-up cycle is done

  Config cfg = base;
  cfg.ProgressFile = args["work"] + "/vs-state.json";
  ::unlink(cfg.ProgressFile.c_str());
  CycleRun run(cfg, State{}, false);
  cycleCpuMs(run, "lastheard sent rows=" + std::to_string(kReportLines));  // its warm-up
  const std::string sent = "lastheard sent rows=" + std::to_string(kReportLines);
  const std::string idle = "lastheard poll returned no new rows";
  std::vector<double> cycles, limitCycles, idles, limitIdles;
  for (int i = 0; i < pairs; ++i) {
    addLines(args["service"], static_cast<int>(kReportLines));
    cycles.push_back(cycleCpuMs(run, sent));
    limitCycles.push_back(limit.run("cycle"));
    // Idle polls come in runs, as at a daemon's polls between changes.
    for (int k = 0; k < 4; ++k) {
      idles.push_back(cycleCpuMs(run, idle));
      limitIdles.push_back(limit.run("idle"));
    }
  }
  figure("vs_limit_io_cycle_cpu_ms", median(cycles));
  figure("limit_io_cycle_cpu_ms", median(limitCycles));
  figure("cycle_cpu_ratio_vs_limit_io", median(cycles) / median(limitCycles));
  figure("vs_limit_io_idle_cpu_ms", median(idles));
  figure("limit_io_idle_cpu_ms", median(limitIdles));
  figure("idle_cpu_ratio_vs_limit_io", median(idles) / median(limitIdles));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv, {"bridge", "service", "device-id", "secret", "work"});
  keepCycleMemory();  // as the daemon's main() does
  const int runs = intArg(args, "runs", 15);
  // --profile idle|new: only that kind of cycle, `runs` times, for a profiler.
  const std::string profile = args.contains("profile") ? args["profile"] : "";

  Config cfg;
  cfg.BaseURL = args["bridge"];
  cfg.WebhookBaseURL = args["service"];
  cfg.DeviceID = args["device-id"];
  cfg.SharedSecret = args["secret"];
  cfg.CallMode = "netwatchfile";
  if (args.contains("limit-io")) return versusLimitIO(args, cfg);

  const std::string report = fetchReport(args["bridge"]);
  const std::vector<std::string> lines = splitNonEmptyLines(report);
  figure("cycle_report_lines", static_cast<double>(lines.size()), 0);
  figure("cycle_report_bytes", static_cast<double>(report.size()), 0);

  cfg.ProgressFile = args["work"] + "/cycle-state.json";
  Config idleCfg = cfg;
  idleCfg.ProgressFile = args["work"] + "/idle-cycle-state.json";
  // Before the report: a full state of digests of other lines.
  CycleRun full(cfg, stateOf(makeReport(kReportLines, 1000000)), true);
  CycleRun seen(idleCfg, stateOf(report), false);
  const std::string sent = "lastheard sent rows=" + std::to_string(lines.size());
  const std::string idle = "lastheard poll returned no new rows";
  if (!profile.empty()) {
    const bool isIdle = profile == "idle";
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
      samples.push_back(cycleCpuMs(isIdle ? seen : full, isIdle ? idle : sent));
    }
    figure(profile + "_cycle_cpu_ms", median(samples));
    return 0;
  }

  // The floor and the cycles take turns, so that a busy machine weighs on both alike.
  CycleLimit limit;
  for (int i = 0; i < 3; ++i) limitCpuMs(limit, report);
  for (int i = 0; i < 2; ++i) {
    cycleCpuMs(full, sent);
    cycleCpuMs(seen, idle);
  }
  std::vector<double> limitSamples, cycleSamples, idleSamples;
  for (int i = 0; i < runs; ++i) {
    limitSamples.push_back(limitCpuMs(limit, report));
    cycleSamples.push_back(cycleCpuMs(full, sent));
    idleSamples.push_back(cycleCpuMs(seen, idle));
  }
  const double limitMs = median(limitSamples);
  const double cycleMs = median(cycleSamples);
  figure("cycle_wire_bytes", static_cast<double>(limit.lastWireBytes()), 0);
  figure("cycle_limit_ms", limitMs);
  figure("cycle_cpu_ms", cycleMs);
  figure("cycle_cpu_ratio_vs_limit", cycleMs / limitMs);
  figure("idle_cycle_cpu_ms", median(idleSamples));
  return 0;
}
