/*
 * Tells the service manager about the process's state in datagrams. The environment is parsed into
 * an address and a watchdog period at construction; the socket is opened at the first send and
 * kept until destruction. Status lines and pings pass through sendWithReady, which puts a pending
 * READY=1 in front, while reloading() and stopping() go straight to send(). A failed send leaves
 * readyPending_ and lastStatus_ as they were, so a later call can make up for it.
 */
#include "common/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

constexpr size_t kSunPathBytes = sizeof(sockaddr_un{}.sun_path);

// The manager reads a notification into a buffer of a few KiB and drops a longer
// one whole; a status line is kept well below that.
constexpr size_t kMaxStatusBytes = 2048;

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text has to be the number: "12x" stops short of `end`, a leading blank or "+" is
  // refused by from_chars, and a value too large for T sets `ec`.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// One line of valid UTF-8 that cannot end the STATUS= value early, cut at a
// character boundary when it is too long.
std::string statusValue(std::string_view line) {
  std::string out = toValidUTF8(line);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  if (out.size() > kMaxStatusBytes) {
    // Steps back until out[cut] starts a character. With a three-byte character at 2047 to 2049,
    // out[2048] is a continuation byte, so the cut moves to 2047 and drops it whole.
    size_t cut = kMaxStatusBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace

std::optional<std::string> notifySocketAddress(std::string_view value) {
  if (value.empty() || value.find('\0') != std::string_view::npos) return std::nullopt;
  if (value[0] == '/') {
    if (value.size() >= kSunPathBytes) return std::nullopt;
    return std::string(value);
  }
  if (value[0] == '@') {
    // An abstract name may fill sun_path to the last byte, as its length is passed along; a path
    // above leaves one byte for the closing NUL.
    if (value.size() < 2 || value.size() > kSunPathBytes) return std::nullopt;
    std::string address(value);
    address[0] = '\0';
    return address;
  }
  return std::nullopt;
}

std::chrono::microseconds watchdogPeriod(const char* watchdogUsec, const char* watchdogPid,
                                         pid_t self) {
  using std::chrono::microseconds;
  if (watchdogUsec == nullptr) return microseconds(0);
  if (watchdogPid != nullptr) {
    std::optional<long long> pid = parseDecimal<long long>(watchdogPid);
    if (!pid || *pid != static_cast<long long>(self)) return microseconds(0);
  }
  std::optional<uint64_t> usec = parseDecimal<uint64_t>(watchdogUsec);
  if (!usec || *usec == 0) return microseconds(0);
  // No real period comes near: the cap keeps the period countable in nanoseconds,
  // as the timers and the clock count it.
  constexpr auto kMax = static_cast<uint64_t>(
      std::chrono::duration_cast<microseconds>(std::chrono::nanoseconds::max()).count());
  return microseconds(static_cast<microseconds::rep>(*usec > kMax ? kMax : *usec));
}

ServiceNotifier ServiceNotifier::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // Qualified because the member watchdogPeriod(), which takes no arguments, would hide the free
  // function here.
  return ServiceNotifier(socket != nullptr ? socket : "",
                         quorvel::watchdogPeriod(std::getenv("WATCHDOG_USEC"),
                                                 std::getenv("WATCHDOG_PID"), ::getpid()));
}

ServiceNotifier::ServiceNotifier(std::string socket, std::chrono::microseconds watchdog)
    : socket_(std::move(socket)), address_(notifySocketAddress(socket_)) {
  // Without a usable address the period stays zero, which turns keepAlive() into a no-op.
  if (address_ && watchdog.count() > 0) watchdog_ = watchdog;
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::ready(std::string_view status) {
  if (socket_.empty()) return;
  readyPending_ = true;
  sendStatus(statusValue(status));
}

void ServiceNotifier::status(std::string_view line) {
  std::string value = statusValue(line);
  if (lastStatus_ == value && !readyPending_) return;
  sendStatus(std::move(value));
}

void ServiceNotifier::sendStatus(std::string value) {
  // Remembered just when it got through, so the same line passed to status() again after a failure
  // is sent, not skipped as a repeat.
  if (sendWithReady("STATUS=" + value)) lastStatus_ = std::move(value);
}

bool ServiceNotifier::sendWithReady(const std::string& message) {
  if (!readyPending_) return send(message);
  if (!send("READY=1\n" + message)) return false;
  readyPending_ = false;
  return true;
}

void ServiceNotifier::reloading() {
  send("RELOADING=1");
}

void ServiceNotifier::stopping() {
  send("STOPPING=1");
}

void ServiceNotifier::keepAlive(Clock::time_point now) {
  if (watchdog_.count() <= 0) return;
  // With a period of 30 s, calls within 3.75 s of the last attempt do nothing.
  if (lastPing_ && now - *lastPing_ < watchdog_ / 8) return;
  // Counted from the attempt, so a failing socket is not retried at every call.
  lastPing_ = now;
  sendWithReady("WATCHDOG=1");
}

bool ServiceNotifier::send(std::string_view message) {
  if (socket_.empty()) return false;
  if (!address_) {
    reportFailure("cannot notify the service manager: unusable NOTIFY_SOCKET " + quoted(socket_));
    return false;
  }
  if (fd_ < 0) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      reportFailure("cannot notify the service manager at " + socket_ + ": " + errnoText(errno));
      return false;
    }
  }
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  std::memcpy(peer.sun_path, address_->data(), address_->size());
  // The length ends with the address. For an abstract name the zero bytes after it would otherwise
  // count as part of the name. notifySocketAddress has bounded the size, so the copy above fits.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_->size());
  ssize_t sent;
  do {
    // A full socket fails at once instead of blocking, and the message is dropped through the
    // failure path below.
    sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&peer), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    reportFailure("cannot notify the service manager at " + socket_ + ": " + errnoText(errno));
    return false;
  }
  return true;
}

void ServiceNotifier::reportFailure(const std::string& message) {
  if (failureReported_) return;
  failureReported_ = true;
  logLine(message);
}

}  // namespace quorvel
