// The daemon while the bridge's host name goes to a name server that never answers:
// the poll's time limit bounds the lookup, the watchdog keeps being fed, and a stop
// signal ends the process within the running request's limit.
#include <gmock/gmock.h>

#include <csignal>
#include <optional>
#include <thread>

#include "daemon/daemon_fixture.hpp"
#include "support/child_call.hpp"
#include "support/notify_socket.hpp"
#include "support/silent_name_server.hpp"

namespace quorvel::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr auto kPollLimit = 20s;  // the time limit of a poll of the bridge's report
// libcurl calls the transfer's progress function at least once a second.
constexpr auto kWatchdog = 4s;

class NameLookupTest : public DaemonTest {};

TEST_F(NameLookupTest, AHungLookupEndsWithItsRequestAndHoldsUpNeitherWatchdogNorStop) {
  SilentNameServer dns;
  if (!dns.unusable().empty()) GTEST_SKIP() << dns.unusable();
  // The system's resolver would wait 5 x 30 s for the answer.
  const std::string resolvConf = dir.write("resolv.conf", dns.resolvConf(30, 5));
  const std::string nsswitchConf = dir.write("nsswitch.conf", kHostsFromDNS);
  const std::optional<std::string> probe = callInChild(
      [&] { return usePrivateResolver(resolvConf.c_str(), nsswitchConf.c_str()); }, 10s);
  if (!probe || !probe->empty()) {
    GTEST_SKIP() << "no private mount namespace: " << probe.value_or("the child did not answer");
  }

  answerEnrollment(R"({"status":"pending"})");
  NotifySocket manager(dir.file("notify.sock"));
  // Enrolled by its configured secret and device id, the daemon polls the bridge at
  // start.
  const std::string config = writeConfig("shared_secret = s3cret\ndevice_id = dev-1",
                                         "base_url = http://bridge.lookup-hangs.test:8080");
  ChildProcess daemon(
      QUORVEL_BINARY, {"-config", config}, dir.path(),
      {{"NOTIFY_SOCKET", manager.name()},
       {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kWatchdog).count())},
       {"WATCHDOG_PID", ""}},
      [&] { return usePrivateResolver(resolvConf.c_str(), nsswitchConf.c_str()); });

  ASSERT_TRUE(dns.waitForQueries(1, 30s)) << daemon.stderrText();
  const auto lookupStarted = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  daemon.signal(SIGTERM);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      lookupStarted + kPollLimit + 5s - std::chrono::steady_clock::now());
  ASSERT_EQ(daemon.wait(left), 0) << "still running 5 s after the poll's time limit\n"
                                  << daemon.stderrText();

  const std::vector<std::string> log = daemon.logMessages();
  EXPECT_THAT(log, Contains(HasSubstr("lastheard poll failed: timeout was reached: resolving "
                                      "timed out after")))
      << daemon.stderrText();
  EXPECT_EQ(log.back(), "stopping quorvel-cbridge");

  // From ready to stopping, no gap between pings reaches half the watchdog period.
  ASSERT_TRUE(manager.waitFor("STOPPING=1", 5s));
  std::optional<NotifySocket::Clock::time_point> last;
  for (const NotifySocket::Message& m : manager.messages()) {
    if (!m.hasLine("READY=1") && !m.hasLine("WATCHDOG=1") && !m.hasLine("STOPPING=1")) continue;
    if (last) {
      EXPECT_LT(m.at - *last, kWatchdog / 2) << m.text;
    }
    last = m.at;
  }
}

}  // namespace
}  // namespace quorvel::testing
