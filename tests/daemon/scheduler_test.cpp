// The scheduler: its periods and its table of jobs in process, with stand-ins for
// the cycles; then as a real process: start-up orders, timers, stop signals.
#include "scheduler.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "common/service_manager.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/loop_stop.hpp"

namespace quorvel::testing {
namespace {

using std::chrono::nanoseconds;

TEST(SchedulePeriods, FollowTheSettingsAndTheWatchdog) {
  Config defaults;
  defaults.PollSeconds = 2;
  defaults.EnrollmentPollSeconds = 60;
  defaults.ConfigUploadMinutes = 60;
  defaults.SendConfig = true;
  Config off = defaults;
  off.SendConfig = false;
  Config huge = defaults;
  huge.PollSeconds = std::numeric_limits<int64_t>::max();
  huge.ConfigUploadMinutes = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    const Config& cfg;
    std::chrono::microseconds watchdog;
    SchedulePeriods want;
  } cases[] = {
      {"defaults", defaults, 0us, {2s, 60s, 1h, 0ns}},
      {"uploads off", off, 0us, {2s, 60s, 0ns, 0ns}},
      {"watchdog", defaults, 4s, {2s, 60s, 1h, 1s}},
      {"short watchdog", defaults, 2ms, {2s, 60s, 1h, 500us}},  // the timer makes it 1 ms
      {"shortest watchdog", defaults, 1us, {2s, 60s, 1h, 250ns}},
      {"beyond the clock", huge, 0us, {nanoseconds::max(), 60s, nanoseconds::max(), 0ns}},
      {"watchdog beyond the clock",
       defaults,
       watchdogPeriod("10000000000000000", nullptr, 1),
       {2s, 60s, 1h, nanoseconds(9'223'372'036'854'775'000) / 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schedulePeriods(c.cfg, c.watchdog), c.want) << c.name;
  }
}

// The jobs of the daemon's table on short timers, with stand-ins for the cycles
// that note which ran.
class ScheduleTableTest : public ::testing::Test {
 protected:
  ScheduleTableTest()
      : cycles(cfg, cred,
               CycleFunctions{
                   [this](std::string_view reason) {
                     ran("enrollment " + std::string(reason));
                     return EnrollmentCycleResult{};
                   },
                   [this](std::string_view reason) {
                     ran("upload " + std::string(reason));
                     return ConfigUploadResult{};
                   },
                   [this] {
                     ran("lastheard");
                     return LastheardResult{};
                   },
               },
               [](std::string_view) {}) {}

  // Runs the table for `periods` until `count` cycles have run.
  void runFor(const SchedulePeriods& periods, size_t count) {
    LoopStop stop;
    stopAfter = count;
    stopNow = [&stop] { stop.signal(); };
    ServiceNotifier notifier("", 0us);
    PeriodicJobs jobs(periodicJobs(periods, cycles, notifier));
    ASSERT_TRUE(jobs.start());
    std::vector<EventSource> sources = jobs.sources();
    sources.push_back(stop.deadline());
    runEventLoop(sources, stop.source());
    jobs.stop();
  }

  void ran(std::string what) {
    calls.push_back(std::move(what));
    if (calls.size() == stopAfter) stopNow();
  }

  Config cfg;
  Credential cred;
  Cycles cycles;
  std::vector<std::string> calls;
  size_t stopAfter = 0;
  std::function<void()> stopNow;
};

TEST_F(ScheduleTableTest, EachTimerRunsItsOwnTick) {
  constexpr nanoseconds kSoon = 20ms;
  constexpr nanoseconds kNever = 1h;
  struct Case {
    std::string name;
    SchedulePeriods periods;
    std::string cycle;
  } cases[] = {
      {"configuration", {kNever, kNever, kSoon, 0ns}, "upload scheduled"},
      {"last-heard", {kSoon, kNever, kNever, 0ns}, "lastheard"},
      {"enrollment", {kNever, kSoon, kNever, 0ns}, "enrollment scheduled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    runFor(c.periods, 3);
    EXPECT_THAT(calls, ::testing::ElementsAre(c.cycle, c.cycle, c.cycle));
  }
}

constexpr auto kLimit = 30s;

class SchedulerTest : public DaemonTest {
 protected:
  void SetUp() override {
    service.on("POST", "/webhook/cbridge/lastheard/delta",
               [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    service.on("POST", "/webhook/cbridge/inventory",
               [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    bridge.on("GET", "/report", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(bridgeDelay.load());
      res.set_content("line one\nline two\n", "text/plain");
    });
    dir.write("rncp.ini", "[general]\npassword = secret\n");
  }

  std::string config(const std::string& quorvelExtra, const std::string& cbridgeExtra = "") {
    return writeConfig(quorvelExtra, "base_url = " + bridge.baseURL() + "\n" + cbridgeExtra);
  }

  // Index of the first message that starts with `prefix`, or -1.
  static int find(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  TestHttpServer bridge;
  std::atomic<std::chrono::milliseconds> bridgeDelay{0ms};
};

TEST_F(SchedulerTest, ApprovalAtStartRunsUploadThenLastheard) {
  answerEnrollment(
      R"({"status":"approved","device_id":"dev-9","shared_secret":"s3","approved_at":"t1"})");
  auto daemon = startDaemon(config("", "send_config = yes"));
  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=2", kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);

  auto lines = daemon->logMessages();
  int approved = find(lines, "bridge approved (startup): device=dev-9");
  int upload = find(lines, "config sent (approved): path=");
  int sent = find(lines, "lastheard sent rows=2");
  ASSERT_GE(approved, 0) << joined(lines);
  EXPECT_LT(approved, upload) << joined(lines);
  EXPECT_LT(upload, sent) << joined(lines);
}

TEST_F(SchedulerTest, FailedEnrollmentWithConfiguredSecretStillReports) {
  answerEnrollment("down for maintenance", 503);
  auto daemon = startDaemon(config("shared_secret = s3\ndevice_id = dev-1", "send_config = yes"));
  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=2", kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);

  auto lines = daemon->logMessages();
  int failed = find(lines,
                    "bridge enrollment failed (startup): enrollment returned 503: "
                    "down for maintenance");
  int upload = find(lines, "config sent (startup): path=");
  int sent = find(lines, "lastheard sent rows=2");
  ASSERT_GE(failed, 0) << joined(lines);
  EXPECT_LT(failed, upload) << joined(lines);
  EXPECT_LT(upload, sent) << joined(lines);
}

TEST_F(SchedulerTest, PendingBridgeUploadsWithTokenAndDoesNotPoll) {
  answerEnrollment(R"({"status":"pending","device_id":"dev-2"})");
  auto daemon = startDaemon(config("", "send_config = yes"));
  ASSERT_TRUE(daemon->waitForStderr("config sent (startup)", kLimit)) << daemon->stderrText();
  // Two last-heard ticks pass without a poll: the cycle needs a shared secret.
  std::this_thread::sleep_for(2500ms);
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);

  EXPECT_EQ(bridge.requestCount(), 0u);
  auto uploads = service.requests();
  ASSERT_FALSE(uploads.empty());
  const auto& inventory = uploads.back();
  EXPECT_EQ(inventory.path, "/webhook/cbridge/inventory");
  EXPECT_EQ(inventory.header("X-Quorvel-Enrollment-Token").size(), 64u);
  EXPECT_FALSE(inventory.hasHeader("X-Quorvel-Signature"));
}

TEST_F(SchedulerTest, UploadsOffIsLoggedOnceBeforeTheStartupRuns) {
  answerEnrollment(R"({"status":"pending"})");
  auto daemon = startDaemon(config(""));
  ASSERT_TRUE(daemon->waitForStderr("bridge enrollment pending (startup)", kLimit));
  // The progress file exists from the first seconds, in its normal form.
  EXPECT_EQ(readFileOrEmpty(dir.file("state/progress.json")), "{\n  \"hashes\": null\n}");
  daemon->signal(SIGINT);
  ASSERT_EQ(daemon->wait(kLimit), 0);

  auto lines = daemon->logMessages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "config upload disabled") << joined(lines);
  EXPECT_EQ(lines.back(), "stopping quorvel-cbridge");
  EXPECT_FALSE(fileExists(dir.file("state/raw.json")));
}

TEST_F(SchedulerTest, StopSignalDuringASlowCycleLetsItFinish) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    bridge.clearRequests();
    std::remove(dir.file("state/progress.json").c_str());
    bridgeDelay = 3000ms;
    answerEnrollment(R"({"status":"pending"})");
    // Ticks of a one-second timer fall due while the poll takes three seconds.
    auto daemon = startDaemon(config("shared_secret = s3\ndevice_id = dev-1", "poll_seconds = 1"));
    // Wait until the bridge is being asked, then signal twice while the cycle runs.
    for (int i = 0; i < 3000 && bridge.requestCount() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(bridge.requestCount(), 0u);
    daemon->signal(sig);
    daemon->signal(sig);
    ASSERT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();

    auto lines = daemon->logMessages();
    int sent = find(lines, "lastheard sent rows=2");
    int stopping = find(lines, "stopping quorvel-cbridge");
    EXPECT_GE(sent, 0) << joined(lines);
    EXPECT_EQ(stopping, static_cast<int>(lines.size()) - 1) << joined(lines);
    EXPECT_NE(readFileOrEmpty(dir.file("state/progress.json")).find("\"hashes\": [\n    \""),
              std::string::npos);
    // The stop goes before the tick that fell due: no further poll.
    EXPECT_EQ(bridge.requestCount(), 1u);
    // Said once, while the request ran: the stop waits, and for at most how long
    // (the poll's time limit is 20 s).
    const std::regex waits(
        "stop requested: waiting for the running request to end \\(at most (\\d+) s more\\) "
        "and for its cycle to finish");
    std::vector<int> bounds;
    for (const std::string& line : lines) {
      if (std::smatch m; std::regex_match(line, m, waits)) bounds.push_back(std::stoi(m[1]));
    }
    ASSERT_EQ(bounds.size(), 1u) << joined(lines);
    EXPECT_GE(bounds[0], 15);
    EXPECT_LE(bounds[0], 20);
    EXPECT_LT(find(lines, "stop requested: "), sent) << joined(lines);
  }
}

TEST_F(SchedulerTest, ASlowCycleIsNotFollowedByACatchUpBurst) {
  answerEnrollment(R"({"status":"pending"})");
  // The first poll takes four periods; later ones are answered at once. The slow
  // cycle ends with the delivery of its one new line: the window below opens there,
  // so that a slow machine's delivery does not eat into it.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::optional<std::chrono::steady_clock::time_point> slowEnded;
  bridge.on("GET", "/report", [&](const httplib::Request&, httplib::Response& res) {
    bool first;
    {
      std::lock_guard lock(mu);
      arrivals.push_back(std::chrono::steady_clock::now());
      first = arrivals.size() == 1;
    }
    if (first) std::this_thread::sleep_for(4000ms);
    res.set_content("line one\n", "text/plain");
  });
  service.on("POST", "/webhook/cbridge/lastheard/delta",
             [&](const httplib::Request&, httplib::Response& res) {
               std::lock_guard lock(mu);
               if (!slowEnded) slowEnded = std::chrono::steady_clock::now();
               res.status = 200;
             });
  auto daemon = startDaemon(config("shared_secret = s3\ndevice_id = dev-1", "poll_seconds = 1"));
  ASSERT_TRUE(daemon->waitForStderrCount("lastheard poll", 3, kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);

  // The ticks that fell due during the slow poll count as one: right after it at
  // most one pending poll and one on the grid, where a catch-up would run four.
  std::lock_guard lock(mu);
  ASSERT_TRUE(slowEnded) << daemon->stderrText();
  size_t soonAfter = 0;
  for (auto t : arrivals) {
    if (t >= *slowEnded && t < *slowEnded + 500ms) ++soonAfter;
  }
  EXPECT_GE(soonAfter, 1u);
  EXPECT_LE(soonAfter, 2u);
}

TEST_F(SchedulerTest, WithASaveIntervalAKillLosesOnlyTheLastIntervalAndAStopNothing) {
  answerEnrollment(R"({"status":"pending"})");
  std::atomic<int> polls{0};
  bridge.on("GET", "/report", [&](const httplib::Request&, httplib::Response& res) {
    std::string text;  // a line more at every poll
    for (int i = 0, n = ++polls; i < n; ++i) text += "line " + std::to_string(i) + "\n";
    res.set_content(text, "text/plain");
  });
  const std::string progress = dir.file("state/progress.json");
  auto entries = [&] {
    const std::string text = readFileOrEmpty(progress);
    size_t count = 0;
    for (size_t at = text.find("    \""); at != std::string::npos;
         at = text.find("    \"", at + 1)) {
      ++count;
    }
    return count;
  };
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::remove(progress.c_str());
    polls = 0;
    auto daemon = startDaemon(config("shared_secret = s3\ndevice_id = dev-1",
                                     "poll_seconds = 1\n[state]\nprogress_save_seconds = 3600"));
    ASSERT_TRUE(daemon->waitForStderrCount("lastheard sent rows=1", 4, kLimit))
        << daemon->stderrText();
    // The first change was written at once; the later ones wait for the interval.
    EXPECT_EQ(entries(), 1u);
    daemon->signal(sig);
    daemon->wait(kLimit);
    if (sig == SIGKILL) {
      EXPECT_EQ(entries(), 1u);
    } else {
      size_t sent = 0;
      for (const auto& line : daemon->logMessages()) sent += line == "lastheard sent rows=1";
      EXPECT_EQ(entries(), sent);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
