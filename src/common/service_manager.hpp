// Notifications to the service manager that started the process, over its stable
// datagram protocol: one datagram of "KEY=value" lines per message, sent to the
// AF_UNIX socket named by NOTIFY_SOCKET (a path, or an abstract name written with a
// leading "@"). READY=1 says start-up (or a reload) is done, STATUS= gives a
// one-line status, WATCHDOG=1 is a sign of life, RELOADING=1 announces a reload and
// STOPPING=1 a shutdown.
//
// Without NOTIFY_SOCKET nothing is sent. A send never blocks and never fails its
// caller: a missing, refusing or full socket drops the message (all but READY=1,
// which stays pending until it gets through), and only the first such failure of
// the process is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The bytes of sockaddr_un.sun_path for a NOTIFY_SOCKET value: an absolute path as
// it is, or "@name" as a NUL followed by "name". Empty, relative, "@" alone, other
// address families and names too long for sun_path give nullopt.
std::optional<std::string> notifySocketAddress(std::string_view value);

// The watchdog period asked for by WATCHDOG_USEC (a positive decimal count of
// microseconds), or zero when there is none: unset, not a number, zero, or
// WATCHDOG_PID set to anything but `self`. Null stands for an unset variable. A
// period too long for a signed 64-bit count of nanoseconds (about 292 years) gives
// the longest that fits.
std::chrono::microseconds watchdogPeriod(const char* watchdogUsec, const char* watchdogPid,
                                         pid_t self);

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  static ServiceNotifier fromEnvironment();

  // `socket` is a NOTIFY_SOCKET value ("" sends nothing); `watchdog` is the
  // watchdog period, zero for none.
  ServiceNotifier(std::string socket, std::chrono::microseconds watchdog);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // False when there is no socket: every message goes nowhere.
  bool sendsMessages() const { return !socket_.empty(); }

  // Zero when no WATCHDOG=1 is wanted (no socket, no watchdog, or another process's).
  std::chrono::microseconds watchdogPeriod() const { return watchdog_; }

  // READY=1 together with the first status line. When it cannot be sent (a full
  // socket, say), READY=1 stays pending and goes out with the next status line or
  // WATCHDOG=1 that gets through.
  void ready(std::string_view status);
  // STATUS=<line>, unless it is the line sent last and no READY=1 is pending.
  // Control characters become blanks and invalid UTF-8 becomes U+FFFD, so the
  // line cannot add other keys.
  void status(std::string_view line);
  // RELOADING=1; ready() ends the reload. systemd 252 reads no MONOTONIC_USEC=
  // with it (later ones may), so none is sent.
  void reloading();
  void stopping();

  // WATCHDOG=1, unless one went out less than an eighth of the watchdog period ago,
  // so that it may be called as often as convenient. Called at least every quarter
  // period, it keeps the gap between two pings under half the period.
  void keepAlive() { keepAlive(Clock::now()); }
  void keepAlive(Clock::time_point now);

 private:
  void sendStatus(std::string value);
  // `message`, after "READY=1\n" while that is pending.
  bool sendWithReady(const std::string& message);
  bool send(std::string_view message);
  void reportFailure(const std::string& reason);

  std::string socket_;
  std::optional<std::string> address_;
  std::chrono::microseconds watchdog_{0};
  int fd_ = -1;
  std::optional<Clock::time_point> lastPing_;
  std::optional<std::string> lastStatus_;
  bool readyPending_ = false;
  bool failureReported_ = false;
};

}  // namespace quorvel
