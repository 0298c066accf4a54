/*
 * Reads and changes the peer's settings over HTTP. A control request is parsed against the current
 * knobs, then its changes are passed to the behaviour, registry and bridge objects, which hold the
 * actual state. The answer lists the applied keys and the resulting state, built by the same
 * method that serves the GET route.
 */
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "control.hpp"
#include "output.hpp"
#include "service.hpp"
#include "timing.hpp"

namespace quorvel::devpeer {
namespace {

void jsonAnswer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string dumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Must not lock controlMu_: handleControl calls this while holding it, and the mutex is not
// recursive.
std::string Service::controlStateJSON() const {
  Knobs k = p_.behaviour.snapshot();
  RegistryPolicy policy = p_.registry.policy();
  FeedShape shape = p_.bridge.shape();
  nlohmann::ordered_json j;
  j["fail_status"] = k.failStatus;
  j["fail_path"] = k.failPath;
  j["fail_count"] = k.failCount;
  j["fail_every"] = k.failEvery;
  // An empty fail body is shown as null. For bridge_body below, null means unset, so an empty
  // string there stays distinct.
  j["fail_body"] =
      k.failBody.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(k.failBody);
  j["delay_ms"] = k.delayMs;
  j["stall"] = k.stall;
  j["approve_after"] = policy.approveAfter;
  j["revoke_after"] = policy.revokeAfter;
  j["bridge_status"] = k.bridgeStatus;
  j["bridge_delay_ms"] = k.bridgeDelayMs;
  j["bridge_stall"] = k.bridgeStall;
  j["bridge_big_line"] = k.bridgeBigLine;
  j["bridge_invalid_utf8"] = k.bridgeInvalidUTF8;
  j["bridge_body"] =
      k.bridgeBody ? nlohmann::ordered_json(*k.bridgeBody) : nlohmann::ordered_json();
  j["bridge_down"] = p_.bridge.isDown();
  j["lines_per_second"] = shape.linesPerSecond;
  j["repeat_percent"] = shape.repeatPercent;
  j["crlf_percent"] = shape.crlfPercent;
  j["bridge_port"] = p_.bridge.port();
  j["service_port"] = port_;
  return dumpJSON(j);
}

void Service::handleControl(const httplib::Request& req, httplib::Response& res) {
  // Held from the snapshot to the write-back; otherwise two overlapping requests could each start
  // from the same knobs and the later one would undo the other's change.
  std::lock_guard<std::mutex> lock(controlMu_);
  // A request that fails to parse returns before anything has been changed.
  auto request = parseControlRequest(req.body, p_.behaviour.snapshot());
  if (!request) {
    say("control rejected: " + printable(request.error().message()));
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["error"] = request.error().message();
    jsonAnswer(res, 400, dumpJSON(j));
    return;
  }
  ControlRequest& r = *request;
  if (r.knobsChanged) p_.behaviour.replace(r.knobs, r.failureChanged);
  // These tests ask whether a value was given, not whether it is nonzero, so 0 can be set.
  if (r.approveAfter) p_.registry.setApproveAfter(*r.approveAfter);
  if (r.revokeAfter) p_.registry.setRevokeAfter(*r.revokeAfter);
  if (r.linesPerSecond) p_.bridge.setLinesPerSecond(*r.linesPerSecond);
  if (r.repeatPercent) p_.bridge.setRepeatPercent(*r.repeatPercent);
  if (r.crlfPercent) p_.bridge.setCrlfPercent(*r.crlfPercent);
  if (r.bridgeAddLines > 0) p_.bridge.addLines(static_cast<uint64_t>(r.bridgeAddLines));
  if (r.forceInventory) p_.registry.requestInventory();
  // Approval runs before revocation, so a request with both leaves every entry revoked. With two
  // pending entries and one approved, it counts 2 approvals and 3 revocations.
  if (r.approveNow) {
    for (const std::string& device : p_.registry.approveAll(monotonicSeconds(), unixSecondsNow())) {
      p_.ledger.count(&Counters::approvals);
      say("approved device=" + printable(device, 80) + " (approve_now)");
    }
  }
  if (r.revokeNow) {
    for (const std::string& device : p_.registry.revokeAll()) {
      p_.ledger.count(&Counters::revocations);
      say("revoked device=" + printable(device, 80) + " (revoke_now)");
    }
  }
  std::string keys;
  for (const std::string& k : r.applied) keys += (keys.empty() ? "" : ",") + k;
  say("control applied " + (keys.empty() ? std::string("nothing") : keys));
  // Done last because it can fail: the 500 answer then concerns this step alone, and the settings
  // above stay applied.
  if (r.bridgeDown) {
    if (auto st = p_.bridge.setDown(*r.bridgeDown); !st) {
      say("control: " + st.error().message());
      nlohmann::ordered_json j;
      j["ok"] = false;
      j["error"] = st.error().message();
      jsonAnswer(res, 500, dumpJSON(j));
      return;
    }
  }
  nlohmann::ordered_json j;
  j["ok"] = true;
  j["applied"] = r.applied;
  // Parsed back so that the state is nested as an object rather than as a quoted string;
  // ordered_json keeps the key order.
  j["state"] = nlohmann::ordered_json::parse(controlStateJSON(), nullptr, false);
  jsonAnswer(res, 200, dumpJSON(j));
}

}  // namespace quorvel::devpeer
