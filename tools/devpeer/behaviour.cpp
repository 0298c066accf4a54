/*
 * Lets request threads stall, sleep or fail according to one set of knobs that can be swapped
 * while they run. One mutex guards the knobs, the failure counters and the shutdown flag. Swapping
 * the knobs and shutting down both notify one condition variable, so a blocked request checks its
 * own condition again. Nothing clears the shutdown flag, so later stalls and delays end at once.
 */
#include "behaviour.hpp"

#include <chrono>
#include <utility>

namespace quorvel::devpeer {
namespace {

std::string defaultFailureBody(int status) {
  // A 401 with these words makes the daemon drop its cached approval.
  if (status == 401) return "{\"error\":\"bridge is not approved\"}";
  return "{\"error\":\"injected failure " + std::to_string(status) + "\"}";
}

}  // namespace

Knobs Behaviour::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return knobs_;
}

void Behaviour::replace(Knobs knobs, bool restartFailureCount) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    knobs_ = std::move(knobs);
    if (restartFailureCount) {
      matching_ = 0;
      failures_ = 0;
    }
  }
  // Frees stalled requests whose knob is now off. Delayed ones go back to sleep, as their
  // condition is shutdown alone.
  changed_.notify_all();
}

std::optional<InjectedFailure> Behaviour::takeFailure(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (knobs_.failStatus == 0 || path.rfind(knobs_.failPath, 0) != 0) return std::nullopt;
  ++matching_;
  // Matches go on counting past the limit: with failEvery 3 and failCount 2, matches 3 and 6 fail
  // and 9 passes.
  if (knobs_.failCount >= 0 && failures_ >= knobs_.failCount) return std::nullopt;
  if (knobs_.failEvery > 0 && matching_ % knobs_.failEvery != 0) return std::nullopt;
  ++failures_;
  InjectedFailure f;
  f.status = knobs_.failStatus;
  f.body = knobs_.failBody.empty() ? defaultFailureBody(f.status) : knobs_.failBody;
  bool looksJSON = !f.body.empty() && (f.body.front() == '{' || f.body.front() == '[');
  f.contentType = looksJSON ? "application/json" : "text/plain";
  return f;
}

bool Behaviour::waitWhileStalled(bool bridgeSide) {
  std::unique_lock<std::mutex> lock(mu_);
  auto stalled = [&] { return !shuttingDown_ && (bridgeSide ? knobs_.bridgeStall : knobs_.stall); };
  if (!stalled()) return false;
  changed_.wait(lock, [&] { return !stalled(); });
  return true;
}

void Behaviour::delay(bool bridgeSide) {
  std::unique_lock<std::mutex> lock(mu_);
  int64_t ms = bridgeSide ? knobs_.bridgeDelayMs : knobs_.delayMs;
  if (ms <= 0) return;
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shuttingDown_; });
}

void Behaviour::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shuttingDown_ = true;
  }
  changed_.notify_all();
}

}  // namespace quorvel::devpeer
