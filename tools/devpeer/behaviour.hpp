// Behaviour that tests change while the peer runs: injected failures, delays and
// stalls on both servers. One Behaviour is shared by the bridge and the service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::devpeer {

struct Knobs {
  // Injected failures, for paths that begin with failPath (either server).
  int failStatus = 0;  // 0: off
  std::string failPath = "/webhook/";
  int64_t failCount = -1;  // at most this many failures; negative: unlimited
  int64_t failEvery = 0;   // fail every Nth matching request; 0: every one
  std::string failBody;    // empty: a JSON error fitting the status

  // Service webhooks (/webhook/...).
  int64_t delayMs = 0;
  bool stall = false;

  // Bridge report.
  int bridgeStatus = 200;
  int64_t bridgeDelayMs = 0;
  bool bridgeStall = false;
  int64_t bridgeBigLine = 0;              // bytes of one extra long line; 0: none
  bool bridgeInvalidUTF8 = false;         // one extra line with bytes that are not UTF-8
  std::optional<std::string> bridgeBody;  // serve exactly this text instead
};

struct InjectedFailure {
  int status;
  std::string body;
  std::string contentType;
};

class Behaviour {
 public:
  explicit Behaviour(Knobs initial) : knobs_(std::move(initial)) {}

  Knobs snapshot() const;

  // Replaces every knob. With `restartFailureCount` the failure counters of
  // fail_count/fail_every start again.
  void replace(Knobs knobs, bool restartFailureCount);

  // Decides whether this request gets an injected failure, and counts it.
  std::optional<InjectedFailure> takeFailure(const std::string& path);

  // Blocks while the stall knob of that side is on. Returns true when the
  // request was stalled at all (it must then not be processed).
  bool waitWhileStalled(bool bridgeSide);

  // Sleeps for the delay knob of that side, cut short by shutdown().
  void delay(bool bridgeSide);

  // Wakes every stalled or delayed request for good.
  void shutdown();

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Knobs knobs_;
  int64_t matching_ = 0;
  int64_t failures_ = 0;
  bool shuttingDown_ = false;
};

}  // namespace quorvel::devpeer
