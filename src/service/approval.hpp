// Approval state kept in the credential, and the enrollment cycle.
#pragma once

#include <string>
#include <string_view>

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

// What applying one enrollment answer did.
struct AppliedEnrollment {
  EnrollmentOutcome outcome;  // meaningful on error too (ForceInventoryUpload from the answer)
  Status status;              // an error when the answer could not be taken or saved
};

// Applies one enrollment answer to `cred`, saving it to cfg.CredentialFile as
// needed, and logs.
AppliedEnrollment applyEnrollmentResponse(const Config& cfg, Credential& cred,
                                          const EnrollmentResponse& resp, std::string_view reason);

// Wipes a cached approval (secret and both times), saves and logs; does nothing
// when none is cached.
void clearIssuedApproval(const Config& cfg, Credential& cred, std::string_view reason);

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
