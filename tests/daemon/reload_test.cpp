// SIGHUP as a real process: the file is read again between cycles and applied in the
// same process, or refused with the running settings kept; progress and credential
// carry over, and no row is lost or sent twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "daemon/daemon_fixture.hpp"
#include "support/notify_socket.hpp"

namespace quorvel::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLimit = 30s;
const std::string kReloadFailed = "reload failed: still running on the previous settings";

class ReloadTest : public DaemonTest {
 protected:
  void SetUp() override {
    answerEnrollment(
        R"({"status":"approved","device_id":"dev-9","shared_secret":"issued-s3","approved_at":"t"})");
    service.on("POST", "/webhook/cbridge/lastheard/delta",
               [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    bridge.on("GET", "/report", [this](const httplib::Request&, httplib::Response& res) {
      const bool slow = slowNext.exchange(false);
      if (slow) {
        inSlowPoll = true;
        std::this_thread::sleep_for(2s);
      }
      std::lock_guard lock(mu);
      res.set_content(report + (slow ? "slow\n" : ""), "text/plain");
    });
  }

  // Waits until `done` holds; false after kLimit.
  static bool eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + kLimit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (done()) return true;
    }
    return false;
  }

  // A whole configuration: the bridge and the service of the test, files named by
  // `credential` and `progress` in the test's folder, `extra` appended.
  std::string config(const std::string& credential, const std::string& progress,
                     const std::string& extra = "") {
    return dir.write("daemon.ini", "[quorvel]\nwebhook_base_url = " + service.baseURL() +
                                       "\ncredential_file = " + dir.file(credential) +
                                       "\n[cbridge]\nbase_url = " + bridge.baseURL() +
                                       "\npoll_seconds = 1\n[state]\nprogress_file = " +
                                       dir.file(progress) + "\n" + extra);
  }

  void serve(const std::string& lines) {
    std::lock_guard lock(mu);
    report = lines;
  }

  // The rows delivered, by the daemon's own count.
  static size_t rowsSent(const ChildProcess& daemon) {
    size_t rows = 0;
    for (const std::string& line : daemon.logMessages()) {
      if (line.starts_with("lastheard sent rows=")) rows += std::stoul(line.substr(20));
    }
    return rows;
  }

  static size_t count(const ChildProcess& daemon, const std::string& message) {
    const std::vector<std::string> lines = daemon.logMessages();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), message));
  }

  // The enrollment requests the service has had, as JSON.
  std::vector<nlohmann::json> enrollments() const {
    std::vector<nlohmann::json> out;
    for (const RecordedRequest& r : service.requests()) {
      if (r.path == "/webhook/cbridge/enroll") out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }

  std::string stateText(const std::string& name) const { return readFileOrEmpty(dir.file(name)); }

  TestHttpServer bridge;
  std::mutex mu;
  std::string report = "one\ntwo\n";
  // The next poll takes two seconds and finds one more line, "slow".
  std::atomic<bool> slowNext{false};
  std::atomic<bool> inSlowPoll{false};
};

TEST_F(ReloadTest, ANewFileIsAppliedInTheSameProcessAsAStartWouldApplyIt) {
  NotifySocket manager(dir.file("notify.sock"));
  auto daemon =
      startDaemon(config("credential.json", "progress.json"), {{"NOTIFY_SOCKET", manager.name()}});
  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=2", kLimit)) << daemon->stderrText();
  const std::string credential = stateText("credential.json");

  config("credential.json", "progress.json",
         "[bridge]\nbridge_label = Hill top\n[logging]\nidle_polls = false\nlevle = debug\n");
  daemon->signal(SIGHUP);
  ASSERT_TRUE(daemon->waitForStderr(
      "reloaded quorvel-cbridge device=dev-9 mode=netwatchfile enrolled=true", kLimit))
      << daemon->stderrText();
  ASSERT_TRUE(eventually([this] { return enrollments().size() == 2; }));
  serve("one\ntwo\nthree\n");
  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=1", kLimit)) << daemon->stderrText();
  const size_t idleBefore = count(*daemon, "lastheard poll returned no new rows");
  std::this_thread::sleep_for(2500ms);  // two idle polls, now without their line
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();

  // The same process went on: one start, one stop, and the start-up cycles again
  // with the new file's bridge_label; its typo named once, at the reload.
  const std::vector<std::string> lines = daemon->logMessages();
  EXPECT_EQ(count(*daemon,
                  "starting quorvel-cbridge device=unassigned mode=netwatchfile "
                  "enrolled=false"),
            1u);
  EXPECT_EQ(count(*daemon, "stopping quorvel-cbridge"), 1u);
  EXPECT_EQ(count(*daemon, "warning: " + dir.file("daemon.ini") +
                               ":13: unknown key levle in [logging], not read (did you mean "
                               "level?)"),
            1u);
  const std::vector<nlohmann::json> enrolled = enrollments();
  ASSERT_EQ(enrolled.size(), 2u);
  EXPECT_FALSE(enrolled[0].contains("bridge_label"));
  EXPECT_EQ(enrolled[1]["bridge_label"], "Hill top");
  EXPECT_EQ(enrolled[1]["enrollment_token"], enrolled[0]["enrollment_token"]);
  // Every line once: none offered again after the reload, none lost.
  EXPECT_EQ(rowsSent(*daemon), 3u);
  EXPECT_EQ(count(*daemon, "lastheard poll returned no new rows"), idleBefore);
  EXPECT_THAT(stateText("credential.json"), HasSubstr("\"shared_secret\": \"issued-s3\""));
  EXPECT_EQ(nlohmann::json::parse(stateText("credential.json"))["enrollment_token"],
            nlohmann::json::parse(credential)["enrollment_token"]);

  // RELOADING=1, then READY=1 again, from the same process.
  ASSERT_TRUE(manager.waitFor("STOPPING=1", kLimit));
  std::vector<std::string> flow;
  for (const auto& m : manager.messages()) {
    EXPECT_EQ(m.sender, daemon->pid());
    for (const char* line : {"READY=1", "RELOADING=1", "STOPPING=1"}) {
      if (m.hasLine(line)) flow.push_back(line);
    }
  }
  EXPECT_THAT(flow, ::testing::ElementsAre("READY=1", "RELOADING=1", "READY=1", "STOPPING=1"));
}

// A SIGHUP that comes while the daemon starts (here: while it reads its file from a
// FIFO) neither ends it nor is lost: the loop takes it up once running.
TEST_F(ReloadTest, ASignalWhileStartingIsTakenUpOnceRunning) {
  const std::string text = readFileOrEmpty(config("credential.json", "progress.json"));
  const std::string fifo = dir.file("daemon.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer that finds the daemon gone must not end the test.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  // Once the daemon has the FIFO open to read its file: the file's text, then EOF.
  auto feed = [&] {
    int fd = -1;
    for (auto end = std::chrono::steady_clock::now() + kLimit;
         fd < 0 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    return fd;
  };
  auto daemon = startDaemon(fifo);
  const int starting = feed();
  ASSERT_GE(starting, 0) << daemon->stderrText();
  daemon->signal(SIGHUP);
  const bool written = writeAll(starting, text);
  ::close(starting);
  EXPECT_TRUE(written);
  // Once started, the daemon takes up the signal and reads the file again.
  ASSERT_TRUE(daemon->waitForStderr("starting quorvel-cbridge", kLimit)) << daemon->stderrText();
  const int reloading = feed();
  ASSERT_GE(reloading, 0) << daemon->stderrText();
  EXPECT_TRUE(writeAll(reloading, text));
  ::close(reloading);
  EXPECT_TRUE(daemon->waitForStderr("reloaded quorvel-cbridge", kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();
  sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(ReloadTest, AFileThatCannotBeRunOnIsRefusedAndTheDaemonGoesOn) {
  const std::string good = config("credential.json", "progress.json");
  ASSERT_EQ(mkdir(dir.file("a-directory").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string text;  // of the configuration file; empty: none there
    std::string why;
  } cases[] = {
      {"syntax", "[quorvel\nwebhook_base_url = x\n", "config error: unclosed section: [quorvel"},
      {"no file", "", "config error: open " + good + ": no such file or directory"},
      {"credential unreadable",
       "[quorvel]\nwebhook_base_url = " + service.baseURL() +
           "\ncredential_file = " + dir.file("a-directory") + "\n",
       "cannot read credential file " + dir.file("a-directory") + ": Is a directory"},
  };
  NotifySocket manager(dir.file("notify.sock"));
  auto daemon = startDaemon(good, {{"NOTIFY_SOCKET", manager.name()}});
  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=2", kLimit)) << daemon->stderrText();
  size_t sent = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(good.c_str());
    if (!c.text.empty()) dir.write("daemon.ini", c.text);
    daemon->signal(SIGHUP);
    ASSERT_TRUE(manager.waitUntil(
        [&](const std::vector<NotifySocket::Message>& messages) {
          return !messages.empty() &&
                 messages.back().value("STATUS").ends_with("; reload failed: " + c.why);
        },
        kLimit))
        << daemon->stderrText();
    const std::vector<std::string> lines = daemon->logMessages();
    auto why = std::find(lines.begin(), lines.end(), c.why);
    ASSERT_NE(why, lines.end()) << daemon->stderrText();
    ASSERT_NE(why + 1, lines.end());
    EXPECT_EQ(*(why + 1), kReloadFailed);

    // Still polling and delivering on the settings it had.
    serve("one\ntwo\n" + c.name + "\n");
    ++sent;
    ASSERT_TRUE(daemon->waitForStderrCount("lastheard sent rows=1", sent - 2, kLimit))
        << daemon->stderrText();
  }
  EXPECT_EQ(count(*daemon, kReloadFailed), 3u);
  EXPECT_EQ(enrollments().size(), 1u);  // no start-up cycles ran again

  // Mended, it is applied, and the status line no longer tells of the failure.
  config("credential.json", "progress.json");
  daemon->signal(SIGHUP);
  ASSERT_TRUE(daemon->waitForStderr("reloaded quorvel-cbridge", kLimit)) << daemon->stderrText();
  // READY=1 once at start and after each reload, failed or not.
  ASSERT_TRUE(manager.waitFor("READY=1", kLimit, 5));
  EXPECT_THAT(manager.messagesWith("READY=1").back().value("STATUS"),
              Not(HasSubstr("reload failed")));
  EXPECT_EQ(manager.messagesWith("RELOADING=1").size(), 4u);
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();
  EXPECT_EQ(rowsSent(*daemon), sent);
}

TEST_F(ReloadTest, SignalsDuringACycleWaitForItsEnd) {
  struct Case {
    std::string name;
    std::vector<int> signals;
    size_t reloads;
  } cases[] = {
      {"three SIGHUPs count as one, SIGPIPE is ignored", {SIGHUP, SIGPIPE, SIGHUP, SIGHUP}, 1},
      {"a stop goes before a reload", {SIGHUP, SIGTERM}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir.file("progress.json").c_str());
    std::remove(dir.file("credential.json").c_str());
    inSlowPoll = false;
    auto daemon = startDaemon(config("credential.json", "progress.json"));
    ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=2", kLimit)) << daemon->stderrText();
    slowNext = true;
    ASSERT_TRUE(eventually([this] { return inSlowPoll.load(); }));
    for (int sig : c.signals) daemon->signal(sig);
    if (c.reloads > 0) {
      ASSERT_TRUE(daemon->waitForStderr("reloaded quorvel-cbridge", kLimit))
          << daemon->stderrText();
      std::this_thread::sleep_for(1500ms);
      daemon->signal(SIGTERM);
    }
    ASSERT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();

    // The cycle that the signals met ran to its end first.
    const std::vector<std::string> lines = daemon->logMessages();
    EXPECT_EQ(count(*daemon,
                    "reloaded quorvel-cbridge device=dev-9 mode=netwatchfile "
                    "enrolled=true"),
              c.reloads)
        << daemon->stderrText();
    auto slowSent = std::find(lines.begin(), lines.end(), "lastheard sent rows=1");
    auto reloaded = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("reloaded ");
    });
    EXPECT_LT(slowSent, reloaded) << daemon->stderrText();
    EXPECT_LT(slowSent, lines.end()) << daemon->stderrText();
    EXPECT_EQ(lines.back(), "stopping quorvel-cbridge");
  }
}

TEST_F(ReloadTest, NewPathsCarryTheProgressAndTheCredentialOver) {
  auto daemon = startDaemon(config("a/credential.json", "a/progress.json"));
  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=2", kLimit)) << daemon->stderrText();
  const nlohmann::json issued = nlohmann::json::parse(stateText("a/credential.json"));

  // Paths where nothing is yet: the running progress and credential go there.
  config("b/credential.json", "b/progress.json");
  daemon->signal(SIGHUP);
  ASSERT_TRUE(eventually([this] { return enrollments().size() == 2; })) << daemon->stderrText();
  EXPECT_EQ(stateText("b/progress.json"), stateText("a/progress.json"));
  EXPECT_THAT(stateText("b/progress.json"), HasSubstr("\"hashes\": [\n    \""));
  const nlohmann::json carried = nlohmann::json::parse(stateText("b/credential.json"));
  for (const char* key : {"device_id", "shared_secret", "enrollment_token"}) {
    EXPECT_EQ(carried[key], issued[key]) << key;
  }

  // A credential file that exists is read, as a start would read it.
  ASSERT_EQ(mkdir(dir.file("c").c_str(), 0700), 0);
  dir.write("c/credential.json", R"({"enrollment_token":"token-of-c"})");
  config("c/credential.json", "b/progress.json");
  daemon->signal(SIGHUP);
  ASSERT_TRUE(daemon->waitForStderrCount("bridge approved (startup)", 2, kLimit))
      << daemon->stderrText();
  serve("one\ntwo\nthree\n");
  ASSERT_TRUE(daemon->waitForStderr("lastheard sent rows=1", kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();

  EXPECT_THAT(daemon->logMessages(),
              Contains("reloaded quorvel-cbridge device=unassigned mode=netwatchfile "
                       "enrolled=false"));
  const std::vector<nlohmann::json> enrolled = enrollments();
  ASSERT_EQ(enrolled.size(), 3u);
  EXPECT_EQ(enrolled[1]["enrollment_token"], issued["enrollment_token"]);
  EXPECT_EQ(enrolled[2]["enrollment_token"], "token-of-c");
  EXPECT_EQ(rowsSent(*daemon), 3u);
  EXPECT_THAT(daemon->logMessages(), Not(Contains(kReloadFailed)));
}

}  // namespace
}  // namespace quorvel::testing
