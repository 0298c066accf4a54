// The service's book of enrolled bridges: one entry per enrollment token, with its
// issued device id, shared secret and standing. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::devpeer {

struct RegistryPolicy {
  double approveAfter = 5;  // seconds after the first enrollment; negative: never
  double revokeAfter = -1;  // seconds after approval; negative: never
  std::string fixedDeviceId;
  std::string fixedSecret;
};

enum class Standing { Unknown, Pending, Approved, Revoked };

const char* standingName(Standing s);

// The answer to one enrollment request, with what changed for the event lines.
struct EnrollAnswer {
  int httpStatus = 200;
  std::string body;
  Standing standing = Standing::Unknown;
  std::string deviceId;
  std::string secret;  // issued secret (for abbreviated printing only)
  bool newlyApproved = false;
  bool newlyRevoked = false;
  bool forcedInventory = false;
};

// A lookup for an incoming webhook.
struct Lookup {
  Standing standing = Standing::Unknown;
  std::string deviceId;
  std::string secret;         // set when approved
  bool newlyRevoked = false;  // the revoke-after time ran out just now
};

class Registry {
 public:
  explicit Registry(RegistryPolicy policy) : policy_(std::move(policy)) {}

  // Registers an approved device that enrolled elsewhere (a configured secret).
  void preapprove(const std::string& deviceId, const std::string& secret, double now,
                  int64_t nowUnix);

  // One enrollment request. An empty token is answered for a known `requestedDevice`
  // and refused with 400 otherwise.
  EnrollAnswer enroll(const std::string& token, const std::string& requestedDevice, double now,
                      int64_t nowUnix);

  Lookup byDevice(const std::string& deviceId, double now);
  Lookup byToken(const std::string& token, double now);

  // Operator actions; each returns the device ids it changed.
  std::vector<std::string> approveAll(double now, int64_t nowUnix);
  std::vector<std::string> revokeAll();
  void requestInventory() {
    std::lock_guard<std::mutex> l(mu_);
    forceInventory_ = true;
  }

  void setApproveAfter(double seconds);
  void setRevokeAfter(double seconds);
  RegistryPolicy policy() const;

 private:
  struct Entry {
    std::string token;
    std::string deviceId;
    std::string secret;
    double firstSeen = 0;
    double approvedSince = 0;
    std::string approvedAt;
    std::string issuedAt;
    Standing standing = Standing::Pending;
  };

  Entry* findToken(const std::string& token);
  Entry* findDevice(const std::string& deviceId);
  Entry& create(const std::string& token, double now);
  void approve(Entry& e, double now, int64_t nowUnix);
  bool expire(Entry& e, double now);  // applies revoke-after; true when it revoked

  mutable std::mutex mu_;
  RegistryPolicy policy_;
  std::vector<Entry> entries_;  // newest last
  bool forceInventory_ = false;
};

}  // namespace quorvel::devpeer
