/*
 * Keeps enrollment entries in a vector, newest last, and moves each between pending, approved and
 * revoked. No timer runs: approve-after is checked in enroll, and revoke-after in enroll, byDevice
 * and byToken, when an entry is next looked up. The public methods take mu_ and the private
 * helpers expect it to be held, as the mutex is not recursive. Pointers into entries_ can dangle
 * after the next push_back, so they are used under that same lock and callers get copies.
 */
#include "registry.hpp"

#include <nlohmann/json.hpp>
#include <random>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace quorvel::devpeer {
namespace {

// Yields two lowercase hex digits per byte: 6 bytes give 12 characters, 32 bytes give 64.
std::string randomHex(size_t bytes) {
  auto r = randomBytes(bytes);
  if (r) return hexLower(*r);
  std::random_device rd;  // the OS source failed; this is a test tool
  std::string fallback;
  for (size_t i = 0; i < bytes; ++i) fallback += static_cast<char>(rd() & 0xff);
  return hexLower(fallback);
}

}  // namespace

const char* standingName(Standing s) {
  switch (s) {
    case Standing::Unknown:
      return "unknown";
    case Standing::Pending:
      return "pending";
    case Standing::Approved:
      return "approved";
    case Standing::Revoked:
      return "revoked";
  }
  return "unknown";
}

// Searches newest first and skips entries without a token, the kind preapprove adds.
Registry::Entry* Registry::findToken(const std::string& token) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->token.empty() && it->token == token) return &*it;
  }
  return nullptr;
}

Registry::Entry* Registry::findDevice(const std::string& deviceId) {
  // Several tokens share one id when --device-id is given: the newest approved
  // entry speaks for the device, else the newest of any standing.
  Entry* newest = nullptr;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->deviceId != deviceId) continue;
    if (it->standing == Standing::Approved) return &*it;
    if (newest == nullptr) newest = &*it;
  }
  return newest;
}

Registry::Entry& Registry::create(const std::string& token, double now) {
  Entry e;
  e.token = token;
  // A fixed id is shared by all entries created here, which is why findDevice has to choose among
  // several matches.
  e.deviceId = policy_.fixedDeviceId.empty() ? "cb-" + randomHex(6) : policy_.fixedDeviceId;
  e.firstSeen = now;
  entries_.push_back(std::move(e));
  return entries_.back();
}

// Also runs on revoked entries, through approveAll: the entry then gets a new secret, unless one
// is fixed, and its revoke-after period starts again. `now` measures elapsed time, while `nowUnix`
// is used just for the printed timestamps.
void Registry::approve(Entry& e, double now, int64_t nowUnix) {
  e.standing = Standing::Approved;
  e.secret = policy_.fixedSecret.empty() ? randomHex(32) : policy_.fixedSecret;
  e.approvedSince = now;
  e.approvedAt = formatRFC3339UTC(nowUnix);
  e.issuedAt = e.approvedAt;
}

// With revokeAfter = 30 and approval at 100, a lookup at 129.9 leaves the entry approved and one
// at 130 revokes it. The secret stays in the entry, so callers must go by the standing.
bool Registry::expire(Entry& e, double now) {
  if (e.standing != Standing::Approved || policy_.revokeAfter < 0) return false;
  if (now - e.approvedSince < policy_.revokeAfter) return false;
  e.standing = Standing::Revoked;
  return true;
}

void Registry::preapprove(const std::string& deviceId, const std::string& secret, double now,
                          int64_t nowUnix) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry e;
  e.deviceId = deviceId;
  e.firstSeen = now;
  approve(e, now, nowUnix);
  // Must follow approve(), which has just filled in a generated or fixed secret.
  e.secret = secret;
  entries_.push_back(std::move(e));
}

EnrollAnswer Registry::enroll(const std::string& token, const std::string& requestedDevice,
                              double now, int64_t nowUnix) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry* e = nullptr;
  if (!token.empty()) {
    e = findToken(token);
    if (e == nullptr && !requestedDevice.empty()) {
      // A preapproved device enrolling with a token: bind the token to it.
      e = findDevice(requestedDevice);
      // Only an entry with no token yet can be bound. If the device already has another token, the
      // search result is dropped and a new entry is created for this one.
      if (e != nullptr && e->token.empty()) {
        e->token = token;
      } else {
        e = nullptr;
      }
    }
    if (e == nullptr) e = &create(token, now);
  } else if (!requestedDevice.empty()) {
    e = findDevice(requestedDevice);
  }
  EnrollAnswer a;
  if (e == nullptr) {
    a.httpStatus = 400;
    a.body = "{\"success\":false,\"error\":\"enrollment_token is required\"}";
    return a;
  }
  // Expiry comes before approval, so an entry approved by this request is answered as approved
  // even when revokeAfter is 0. A revoked entry is not pending and so is not approved again here.
  a.newlyRevoked = expire(*e, now);
  if (e->standing == Standing::Pending && policy_.approveAfter >= 0 &&
      now - e->firstSeen >= policy_.approveAfter) {
    approve(*e, now, nowUnix);
    a.newlyApproved = true;
  }
  a.standing = e->standing;
  a.deviceId = e->deviceId;
  a.secret = e->secret;

  nlohmann::ordered_json j;
  j["success"] = true;
  j["status"] = standingName(e->standing);
  j["device_id"] = e->deviceId;
  if (e->standing == Standing::Approved) {
    j["shared_secret"] = e->secret;
    j["approved_at"] = e->approvedAt;
    j["issued_at"] = e->issuedAt;
  } else if (e->standing == Standing::Revoked) {
    j["message"] = "revoked by operator";
  } else {
    j["message"] = "awaiting operator";
  }
  // One-shot: the next request that finds or creates an entry uses up the flag, whatever its
  // standing. A 400 answer returns earlier and leaves it set.
  if (forceInventory_) {
    forceInventory_ = false;
    a.forcedInventory = true;
    j["force_inventory_upload"] = true;
    j["force_inventory_requested_at"] = formatRFC3339UTC(nowUnix);
  }
  a.body = j.dump();
  return a;
}

Lookup Registry::byDevice(const std::string& deviceId, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  Lookup l;
  Entry* e = deviceId.empty() ? nullptr : findDevice(deviceId);
  if (e == nullptr) return l;
  l.newlyRevoked = expire(*e, now);
  l.standing = e->standing;
  l.deviceId = e->deviceId;
  // Tested after expire(), so a device whose time has just run out yields no secret.
  if (e->standing == Standing::Approved) l.secret = e->secret;
  return l;
}

Lookup Registry::byToken(const std::string& token, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  Lookup l;
  Entry* e = token.empty() ? nullptr : findToken(token);
  if (e == nullptr) return l;
  l.newlyRevoked = expire(*e, now);
  l.standing = e->standing;
  l.deviceId = e->deviceId;
  return l;
}

std::vector<std::string> Registry::approveAll(double now, int64_t nowUnix) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> changed;
  for (Entry& e : entries_) {
    if (e.standing == Standing::Approved) continue;
    approve(e, now, nowUnix);
    changed.push_back(e.deviceId);
  }
  return changed;
}

std::vector<std::string> Registry::revokeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> changed;
  for (Entry& e : entries_) {
    if (e.standing != Standing::Approved) continue;
    e.standing = Standing::Revoked;
    changed.push_back(e.deviceId);
  }
  return changed;
}

// Applies to existing entries too: a device first seen 60 seconds ago is approved at its next
// enrollment once this is set to 10.
void Registry::setApproveAfter(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_.approveAfter = seconds;
}

void Registry::setRevokeAfter(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  policy_.revokeAfter = seconds;
}

RegistryPolicy Registry::policy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_;
}

}  // namespace quorvel::devpeer
