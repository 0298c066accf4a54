/*
 * Checks how notifications reach a service manager: two functions turn environment values into a
 * socket address and a watchdog period, and ServiceNotifier sends datagrams to that address. The
 * fixture tests receive them with NotifySocket, call stopping() last and wait for its STOPPING=1
 * before comparing what came. The failure tests bind plain sockets that are read only on demand,
 * so that a queue can be filled on purpose, and LogCapture shows what was logged.
 */
#include "common/service_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "support/files.hpp"
#include "support/notify_socket.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::NotifySocket;
using quorvel::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kLimit = 10s;

TEST(NotifySocketAddress, PathsAndAbstractNames) {
  // Linux gives sun_path 108 bytes. A path needs one for its closing NUL, so 107 bytes pass and
  // "/" with 107 letters is refused. An abstract name has a leading NUL in place of '@' and may
  // fill the rest: 1 + 107 = 108 passes, 109 does not.
  const std::string longest(107, 'p');
  const std::string path106 = std::string("/").append(106, 'p');  // 107 bytes and the NUL
  struct Case {
    std::string value;
    // nullopt means a refused value. Expected abstract names carry an explicit length, since a
    // plain literal would end at its first NUL.
    std::optional<std::string> address;
  } cases[] = {
      {"/run/systemd/notify", "/run/systemd/notify"},
      {"@quorvel/notify", std::string("\0quorvel/notify", 15)},
      {path106, path106},
      {std::string("/").append(longest), std::nullopt},
      {std::string("@").append(longest),
       std::string(1, '\0').append(longest)},  // abstract names need no NUL
      {std::string("@").append(longest).append("p"), std::nullopt},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"run/notify", std::nullopt},
      {"vsock:2:1234", std::nullopt},
      {std::string("/run/a\0b", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifySocketAddress(c.value), c.address) << c.value;
  }
}

TEST(WatchdogPeriod, FromTheEnvironmentValues) {
  const pid_t self = 4242;
  struct Case {
    const char* usec;
    const char* pid;
    // Zero means no watchdog. A signed 64-bit count of nanoseconds ends at 9223372036854775807, so
    // 9223372036854775 us is the longest period that converts. 2^64 - 1 still parses and is capped
    // there; 2^64 does not fit and gives zero.
    std::chrono::microseconds period;
  } cases[] = {
      {"2000000", nullptr, 2s},
      {"2000000", "4242", 2s},
      {"2000000", "1", 0us},  // another process's watchdog
      {"2000000", "", 0us},   // a pid that is no number is not ours either
      {"2000000", "4242x", 0us},
      {nullptr, "4242", 0us},
      {"0", nullptr, 0us},
      {"", nullptr, 0us},
      {"-5", nullptr, 0us},
      {"12s", nullptr, 0us},
      // Beyond any real period: capped at the longest that nanoseconds can count.
      {"9223372036854774", nullptr, 9'223'372'036'854'774us},
      {"9223372036854775", nullptr, 9'223'372'036'854'775us},
      {"10000000000000000", nullptr, 9'223'372'036'854'775us},
      {"18446744073709551615", nullptr, 9'223'372'036'854'775us},
      {"18446744073709551616", nullptr, 0us},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdogPeriod(c.usec, c.pid, self), c.period)
        << (c.usec ? c.usec : "unset") << " pid " << (c.pid ? c.pid : "unset");
  }
}

class ServiceNotifierTest : public ::testing::Test {
 protected:
  // The brackets let one string comparison check number, order and boundaries: datagrams "a" and
  // "b" give "[a][b]", a single one with both gives "[ab]".
  std::string texts() const {
    std::string out;
    for (const auto& m : manager.messages()) out += "[" + m.text + "]";
    return out;
  }

  // Must stay above manager, whose initializer asks it for a path.
  TempDir dir;
  NotifySocket manager{dir.file("notify.sock")};
};

TEST_F(ServiceNotifierTest, SendsEachNotificationAsOneDatagram) {
  ServiceNotifier notifier(manager.name(), 0us);
  notifier.ready("pending approval device=unassigned; no delivery yet");
  // Equal to the text that ready() already sent, so no datagram goes out. Of the six calls here
  // three send: ready, the changed status and stopping.
  notifier.status("pending approval device=unassigned; no delivery yet");  // unchanged
  notifier.status("enrolled device=dev-1; no delivery yet");
  notifier.status("enrolled device=dev-1; no delivery yet");
  notifier.keepAlive();  // no watchdog: nothing
  notifier.stopping();
  // Datagrams on a Unix socket keep their order, so once the last one is in, the earlier ones are
  // too.
  ASSERT_TRUE(manager.waitFor("STOPPING=1", kLimit)) << texts();
  EXPECT_EQ(texts(),
            "[READY=1\nSTATUS=pending approval device=unassigned; no delivery yet]"
            "[STATUS=enrolled device=dev-1; no delivery yet]"
            "[STOPPING=1]");
  EXPECT_EQ(manager.messages().front().sender, ::getpid());
}

TEST_F(ServiceNotifierTest, StatusCannotAddKeysAndStaysValidUTF8) {
  ServiceNotifier notifier(manager.name(), 0us);
  // A newline separates assignments in this protocol, so one left in would turn quoted text into a
  // MAINPID setting. Each control character becomes one space: "\r\n" leaves two, "\t\x7f" and the
  // space after it three. The invalid byte \xff becomes U+FFFD.
  notifier.status("failed: answer\nMAINPID=1\r\nWATCHDOG=trigger\t\x7f \xff end");
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "\xc3\xa9";  // é, two bytes each
  notifier.status(wide);
  notifier.stopping();
  ASSERT_TRUE(manager.waitFor("STOPPING=1", kLimit)) << texts();

  auto messages = manager.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text,
            "STATUS=failed: answer MAINPID=1  WATCHDOG=trigger   \xef\xbf\xbd end");
  // Cut below the manager's buffer, at a character boundary.
  const std::string cut = messages[1].value("STATUS");
  EXPECT_EQ(cut.size(), 2048u);
  EXPECT_EQ(cut, wide.substr(0, 2048));
}

TEST_F(ServiceNotifierTest, WatchdogPingsAtMostEveryEighthOfThePeriod) {
  // An eighth of 800 ms is 100 ms: t0 sends, 99 ms is too early, 100 ms sends, 150 ms is only 50
  // ms after that ping, 400 ms sends. Passing the times in avoids sleeping.
  ServiceNotifier notifier(manager.name(), 800ms);
  EXPECT_EQ(notifier.watchdogPeriod(), 800ms);
  const auto t0 = ServiceNotifier::Clock::now();
  notifier.keepAlive(t0);
  notifier.keepAlive(t0 + 99ms);   // too soon
  notifier.keepAlive(t0 + 100ms);  // an eighth later
  notifier.keepAlive(t0 + 150ms);
  notifier.keepAlive(t0 + 400ms);
  notifier.stopping();
  ASSERT_TRUE(manager.waitFor("STOPPING=1", kLimit)) << texts();
  EXPECT_EQ(texts(), "[WATCHDOG=1][WATCHDOG=1][WATCHDOG=1][STOPPING=1]");
}

TEST_F(ServiceNotifierTest, NoSocketMeansNoWatchdogAndNoComplaint) {
  LogCapture log;
  ServiceNotifier silent("", 2s);
  EXPECT_EQ(silent.watchdogPeriod(), 0us);
  silent.ready("x");
  silent.status("y");
  silent.keepAlive();
  silent.stopping();
  EXPECT_THAT(log.lines(), IsEmpty());
}

// A socket that is bound and never read: its queue fills after a few datagrams.
int unreadSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(ServiceNotifierFailures, NeverBlockAndAreLoggedOnce) {
  TempDir dir;
  const std::string missing = dir.file("missing.sock");
  const std::string refusing = dir.file("refusing.sock");
  ::close(unreadSocket(refusing));  // the file stays, nobody listens
  const std::string full = dir.file("full.sock");
  const int fullFd = unreadSocket(full);
  // One way to fail per case: no file, a file with no socket behind it, a queue that nobody
  // empties, and an address that cannot be used at all.
  struct Case {
    std::string socket;
    std::string line;
  } cases[] = {
      {missing, "cannot notify the service manager at " + missing + ": no such file or directory"},
      {refusing, "cannot notify the service manager at " + refusing + ": connection refused"},
      {full, "cannot notify the service manager at " + full + ": resource temporarily unavailable"},
      {"vsock:2:1234",
       "cannot notify the service manager: unusable NOTIFY_SOCKET \"vsock:2:1234\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    LogCapture log;
    ServiceNotifier notifier(c.socket, 1s);
    notifier.ready("starting");
    auto t = ServiceNotifier::Clock::now();
    // Far more than the full socket's queue holds; a blocking send would hang here.
    for (int i = 0; i < 200; ++i) {
      // Each status differs and each keep-alive comes a whole period later, so neither the
      // unchanged-text rule nor the eighth-of-a-period rule skips a call: some 400 attempts must
      // leave one log line.
      notifier.status("status " + std::to_string(i));
      notifier.keepAlive(t += 1s);
    }
    notifier.stopping();
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
  }
  ::close(fullFd);
}

// Sends to `path` until its queue is full, as a busy manager's can be: from fresh
// sockets (one socket alone stops at its own send buffer) until one cannot send a
// single datagram. Nothing blocks.
void fill(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> senders;
  // sent starts at 1 only to enter the loop; then it counts what the newest socket got through.
  // Zero from a fresh socket means that the receiver's queue is full. The bound of 1000 sockets
  // ends the loop in any case.
  for (int sent = 1; sent > 0 && senders.size() < 1000;) {
    senders.push_back(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (sent = 0; ::sendto(senders.back(), "x", 1, MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 1;) {
      ++sent;
    }
  }
  for (int fd : senders) ::close(fd);
}

// Every datagram waiting in `fd`, oldest first.
std::vector<std::string> drain(int fd) {
  std::vector<std::string> out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
}

TEST(ServiceNotifierFailures, ReadyLostToAFullSocketGoesWithTheNextMessage) {
  using Time = ServiceNotifier::Clock::time_point;
  struct Case {
    std::string name;
    std::function<void(ServiceNotifier&, Time)> next;
    std::string want;
  } cases[] = {
      {"status", [](ServiceNotifier& n, Time) { n.status("starting"); },
       "READY=1\nSTATUS=starting"},
      {"keep-alive", [](ServiceNotifier& n, Time t) { n.keepAlive(t); }, "READY=1\nWATCHDOG=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("notify.sock");
    const int manager = unreadSocket(path);
    LogCapture log;
    ServiceNotifier notifier(path, 8s);
    const Time t0 = ServiceNotifier::Clock::now();
    fill(path);
    notifier.ready("starting");
    // This attempt fails too and must not count as sent: the same status text is repeated after
    // the drain and has to go out then. The 2s steps exceed an eighth of the 8s period, so no
    // keep-alive is held back.
    c.next(notifier, t0);  // still full
    drain(manager);        // the manager catches up
    c.next(notifier, t0 + 2s);
    notifier.keepAlive(t0 + 4s);  // READY=1 went out once
    EXPECT_THAT(drain(manager), ElementsAre(c.want, "WATCHDOG=1"));
    EXPECT_THAT(log.lines(), ElementsAre("cannot notify the service manager at " + path +
                                         ": resource temporarily unavailable"));
    ::close(manager);
  }
}

}  // namespace
}  // namespace quorvel
