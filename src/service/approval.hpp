// Approval state kept in the credential, and the enrollment cycle.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "service/enrollment.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"

namespace quorvel {

struct EnrollmentOutcome {
  bool Approved = false;              // this answer has just made the bridge enrolled
  bool ForceInventoryUpload = false;  // the service asked for a fresh inventory upload

  bool operator==(const EnrollmentOutcome&) const = default;
};

// Applies one enrollment answer to `cred` (which may be null), saving it to
// cfg.CredentialFile as needed, and logs. The returned outcome is meaningful on
// error too (ForceInventoryUpload copied from the answer).
std::pair<EnrollmentOutcome, Status> applyEnrollmentResponse(const Config& cfg, Credential* cred,
                                                             const EnrollmentResponse& resp,
                                                             std::string_view reason);

// Wipes a cached approval (secret and both times), saves and logs.
void clearIssuedApproval(const Config& cfg, Credential* cred, std::string_view reason);

// What one enrollment cycle did.
struct EnrollmentCycleResult {
  EnrollmentOutcome outcome;  // both flags false when the cycle failed
  std::string failure;        // the line logged when the exchange or its application failed

  bool operator==(const EnrollmentCycleResult&) const = default;
};

// One enrollment exchange and its application; never fails, reports through logs
// and the result.
EnrollmentCycleResult runEnrollmentCycle(const Config& cfg, Credential& cred,
                                         std::string_view reason);

}  // namespace quorvel
