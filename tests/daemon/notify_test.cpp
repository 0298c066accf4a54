// The daemon and its service manager: readiness, status line, watchdog and stop
// notifications on a datagram socket that stands in for the manager.
#include <gmock/gmock.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "daemon/daemon_fixture.hpp"
#include "support/notify_socket.hpp"

namespace quorvel::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Bounds each wait, so a daemon that hangs fails the test instead of blocking it.
constexpr auto kLimit = 30s;
constexpr auto kWatchdog = 3s;

// Holds requests until opened, or for kLimit at most. Shared with the handler, which
// may still be inside hold() when the test ends.
class Gate {
 public:
  // The request counts itself before it waits, so waitUntilHeld() can see it. Waiting releases the
  // mutex, which lets open() get in. After the limit the request goes on even though the gate is
  // still closed.
  void hold() {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    changed_.wait_for(lock, kLimit, [this] { return open_; });
  }
  // The count is not lowered when a request leaves, so this tells that a request has arrived, not
  // that one is still inside. False means that none came within the limit.
  bool waitUntilHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLimit, [this] { return held_ > 0; });
  }
  // The gate stays open: later requests pass hold() without waiting, and opening it twice does no
  // harm.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  // Serves both directions, the held requests and the test waiting for them, hence notify_all:
  // notify_one could wake the wrong waiter.
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// Adds a second server that plays the bridge, so that the daemon has a report to poll and a
// service that takes its rows. Tests steer both through the members guarded by the mutex.
class NotifyTest : public DaemonTest {
 protected:
  void SetUp() override {
    service.on("POST", "/webhook/cbridge/lastheard/delta",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::lock_guard lock(mu);
                 res.status = lastheardStatus;
                 res.set_content(lastheardAnswer, "text/plain");
               });
    bridge.on("GET", "/report", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(report, "text/plain");
    });
  }

  std::string config(const std::string& quorvelExtra, const std::string& cbridgeExtra = "") {
    // writeConfig has already written a base_url where nothing listens; the tests rely on this
    // later one taking effect.
    return writeConfig(quorvelExtra, "base_url = " + bridge.baseURL() + "\n" + cbridgeExtra);
  }

  std::map<std::string, std::string> notifyEnv(const NotifySocket& socket,
                                               std::chrono::microseconds watchdog = 0us) {
    // An empty value removes the variable, so watchdog settings in the test's own environment do
    // not reach the daemon. A period of 3 s becomes WATCHDOG_USEC=3000000.
    std::map<std::string, std::string> env = {
        {"NOTIFY_SOCKET", socket.name()}, {"WATCHDOG_USEC", ""}, {"WATCHDOG_PID", ""}};
    if (watchdog.count() > 0) env["WATCHDOG_USEC"] = std::to_string(watchdog.count());
    return env;
  }

  static std::string texts(const NotifySocket& socket) {
    std::string out;
    for (const auto& m : socket.messages()) out += "[" + m.text + "]";
    return out;
  }

  static std::vector<std::string> statuses(const NotifySocket& socket) {
    std::vector<std::string> out;
    for (const auto& m : socket.messages()) {
      if (std::string s = m.value("STATUS"); !s.empty()) out.push_back(s);
    }
    return out;
  }

  TestHttpServer bridge;
  // Guards the three members below, which the servers' handlers read while a test may change them.
  std::mutex mu;
  // Two lines, hence the "rows=2" that the tests expect of the first delivery.
  std::string report = "line one\nline two\n";
  int lastheardStatus = 200;
  std::string lastheardAnswer;
};

TEST_F(NotifyTest, ReadyBeforeAStalledStartupAndTheWatchdogKeepsComing) {
  auto gate = std::make_shared<Gate>();
  service.on("POST", "/webhook/cbridge/enroll",
             [gate](const httplib::Request&, httplib::Response& res) {
               gate->hold();
               res.set_content(R"({"status":"pending"})", "application/json");
             });
  // A failed ASSERT returns from the test early; this still opens the gate, so the handler does
  // not sit out the whole limit while the fixture is torn down.
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } openAtEnd{gate};
  NotifySocket manager(dir.file("notify.sock"));
  auto daemon = startDaemon(config(""), notifyEnv(manager, kWatchdog));

  // Ready while the start-up enrollment is still held by the service.
  ASSERT_TRUE(manager.waitFor("READY=1", kLimit)) << daemon->stderrText();
  ASSERT_TRUE(gate->waitUntilHeld());
  auto ready = manager.messagesWith("READY=1");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].value("STATUS"), "pending approval device=unassigned; no delivery yet");
  EXPECT_EQ(ready[0].sender, daemon->pid());

  // The loop is stuck in the request, yet pings keep coming from inside it, more
  // often than the watchdog period (a stall of about four seconds).
  const size_t before = manager.messagesWith("WATCHDOG=1").size();
  // The last argument is a total, so adding 4 to the count so far demands four new pings.
  ASSERT_TRUE(manager.waitFor("WATCHDOG=1", kLimit, before + 4)) << texts(manager);
  // Nothing logged about the enrollment yet: the request was still held while those pings arrived.
  EXPECT_THAT(daemon->logMessages(), Not(Contains(StartsWith("bridge enrollment"))));
  gate->open();
  ASSERT_TRUE(daemon->waitForStderr("bridge enrollment pending (startup)", kLimit));

  // Idle now: the loop's own timer keeps pinging.
  const size_t afterStall = manager.messagesWith("WATCHDOG=1").size();
  ASSERT_TRUE(manager.waitFor("WATCHDOG=1", kLimit, afterStall + 3)) << texts(manager);
  auto pings = manager.messagesWith("WATCHDOG=1");
  // The first gap runs from readiness to the first ping, so the check covers the stall, the return
  // to the idle loop and the idle time as one unbroken series.
  auto last = ready[0].at;
  for (const auto& ping : pings) {
    EXPECT_EQ(ping.sender, daemon->pid());
    EXPECT_LT(ping.at - last, kWatchdog) << texts(manager);
    last = ping.at;
  }

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);
  ASSERT_TRUE(manager.waitFor("STOPPING=1", kLimit)) << texts(manager);
}

TEST_F(NotifyTest, StoppingAtSigtermOnAnAbstractSocket) {
  answerEnrollment(R"({"status":"pending","device_id":"dev-2"})");
  // Abstract names are not tied to the temporary folder, so the process id and the end of the
  // folder's name keep parallel runs apart. Without a dash in the path, npos + 1 wraps to 0 and
  // the whole path is used.
  NotifySocket manager("@quorvel-test-" + std::to_string(::getpid()) + "-" +
                       dir.path().substr(dir.path().rfind('-') + 1));
  auto daemon = startDaemon(config(""), notifyEnv(manager));
  // The device id comes only from the enrollment answer, so this line shows that the start-up
  // enrollment is over before the signal is sent.
  ASSERT_TRUE(manager.waitFor("STATUS=pending approval device=dev-2; no delivery yet", kLimit))
      << texts(manager) << daemon->stderrText();
  EXPECT_EQ(manager.messagesWith("STOPPING=1").size(), 0u);

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);
  ASSERT_TRUE(manager.waitFor("STOPPING=1", kLimit)) << texts(manager);
  // Ready first, stopping last, and no watchdog pings without WATCHDOG_USEC.
  auto messages = manager.messages();
  EXPECT_TRUE(messages.front().hasLine("READY=1")) << texts(manager);
  EXPECT_EQ(messages.back().text, "STOPPING=1");
  EXPECT_EQ(manager.messagesWith("WATCHDOG=1").size(), 0u);
}

TEST_F(NotifyTest, StatusTellsTheLastDeliveryAndFailureWithoutSecrets) {
  answerEnrollment(R"({"status":"approved","device_id":"dev-9","shared_secret":"issued-s3cr3t"})");
  NotifySocket manager(dir.file("notify.sock"));
  auto daemon = startDaemon(config("", "poll_seconds = 1"), notifyEnv(manager));

  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=2", kLimit)) << daemon->stderrText();
  // With a poll every second, the next one may already have found nothing new and lengthened the
  // line, so that part is optional. The first group keeps the delivery alone, with its time, for
  // the comparison after the failure.
  const std::regex delivered(
      "(enrolled device=dev-9; last delivery \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC "
      "rows=2)(; last poll: no new rows)?");
  // The match holds iterators into the status string, so both live outside the lambda and the
  // string must stay unchanged until the delivery is copied out.
  std::smatch match;
  std::string status;
  ASSERT_TRUE(manager.waitUntil(
      [&](const std::vector<NotifySocket::Message>& messages) {
        for (const auto& m : messages) {
          status = m.value("STATUS");
          if (std::regex_match(status, match, delivered)) return true;
        }
        return false;
      },
      kLimit))
      << texts(manager);
  const std::string delivery = match[1];

  // The service refuses the next rows: the failure, as logged, joins the line, and
  // so does the count of rows it dropped (at most once, the default).
  {
    // The refusal and the new row change under one lock; otherwise a poll in between could deliver
    // the third line with the old status 200.
    std::lock_guard lock(mu);
    lastheardStatus = 503;
    lastheardAnswer = "busy";
    report += "line three\n";
  }
  ASSERT_TRUE(daemon->waitForStderr("lastheard webhook failed: ", kLimit));
  std::string logged;
  for (const auto& line : daemon->logMessages()) {
    if (line.starts_with("lastheard webhook failed: ")) logged = line;
  }
  // The earlier delivery stays in the line after a failure. One row was added to the report, so
  // one is counted as dropped.
  const std::string failed =
      delivery + "; rows dropped by failed deliveries: 1; last failure: " + logged;
  ASSERT_TRUE(manager.waitFor("STATUS=" + failed, kLimit)) << texts(manager);
  EXPECT_THAT(logged, HasSubstr("503: busy"));

  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);
  const std::string credential = readFileOrEmpty(dir.file("state/credential.json"));
  const std::string token = nlohmann::json::parse(credential)["enrollment_token"];
  // The full length makes the search below meaningful: it looks for a real token, not for an empty
  // or shortened one.
  ASSERT_EQ(token.size(), 64u);
  for (const auto& m : manager.messages()) {
    EXPECT_THAT(m.text, Not(HasSubstr("issued-s3cr3t")));
    EXPECT_THAT(m.text, Not(HasSubstr(token)));
    // This fragment occurs in "line two" and "line three", so the text of neither row may reach
    // the manager.
    EXPECT_THAT(m.text, Not(HasSubstr("line t")));
  }
}

TEST_F(NotifyTest, MissingSocketNeitherStopsCyclesNorFloodsTheLog) {
  const std::string missing = dir.file("no-manager.sock");
  answerEnrollment(R"({"status":"pending"})");
  // The configured secret and device id count as enrolled, so the daemon polls although the
  // service answers "pending".
  auto daemon = startDaemon(config("shared_secret = s3\ndevice_id = dev-1", "poll_seconds = 1"),
                            {{"NOTIFY_SOCKET", missing}, {"WATCHDOG_USEC", "400000"}});
  // Several polls, each with a status line to send and pings every 100 ms between.
  ASSERT_TRUE(daemon->waitForStderrCount("lastheard poll returned no new rows", 3, kLimit))
      << daemon->stderrText();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);

  auto lines = daemon->logMessages();
  // Status lines and pings all fail to send, yet the same failure is logged once.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "cannot notify the service manager at " + missing + ": no such file or directory"),
      1)
      << daemon->stderrText();
  EXPECT_THAT(lines, Contains("lastheard sent rows=2"));
  EXPECT_EQ(lines.back(), "stopping quorvel-cbridge");
}

TEST_F(NotifyTest, NoWatchdogPingsForAnotherProcess) {
  answerEnrollment(R"({"status":"pending"})");
  NotifySocket manager(dir.file("notify.sock"));
  auto env = notifyEnv(manager, 400ms);
  // The daemon is a child of this test and cannot be process 1, so the watchdog setting is meant
  // for another process.
  env["WATCHDOG_PID"] = "1";
  auto daemon =
      startDaemon(config("shared_secret = s3\ndevice_id = dev-1", "poll_seconds = 1"), env);
  // Long enough for a dozen pings had the watchdog been ours.
  ASSERT_TRUE(daemon->waitForStderrCount("lastheard poll returned no new rows", 3, kLimit))
      << daemon->stderrText();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0);
  // Stopping is the last message, so once it is here the counts below are final. Readiness is
  // still announced; only the pings are withheld.
  ASSERT_TRUE(manager.waitFor("STOPPING=1", kLimit)) << texts(manager);
  EXPECT_EQ(manager.messagesWith("READY=1").size(), 1u);
  EXPECT_EQ(manager.messagesWith("WATCHDOG=1").size(), 0u) << texts(manager);
}

}  // namespace
}  // namespace quorvel::testing
