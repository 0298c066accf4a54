/*
 * Runs one enrollment exchange with the service and folds the answer into the cached credential.
 * runEnrollmentCycle builds and posts the payload, then applyEnrollmentResponse picks the
 * approved, revoked or pending branch by the answer's status. The branches change `cred` in place
 * and write it to cfg.CredentialFile only when a cached value changed. Save errors of the approved
 * and pending branches end the cycle through failedEnrollment, while a revocation logs its own and
 * goes on.
 */
#include "service/approval.hpp"

#include <string>

#include "common/log.hpp"
#include "common/text.hpp"

namespace quorvel {
namespace {

// Takes the answer's device id, trimmed, when it is not empty and differs from the
// cached one as stored. Returns whether the cached id changed.
bool adoptDeviceID(Credential& cred, const EnrollmentResponse& resp) {
  // The views from trimSpace point into `resp`, so the id is copied into `cred` below. An issued "
  // dev-7 " against a cached "dev-7" is no change.
  std::string_view issued = trimSpace(resp.DeviceID);
  if (issued.empty() || issued == cred.DeviceID) return false;
  cred.DeviceID = std::string(issued);
  return true;
}

bool replaceIfDifferent(std::string& field, std::string_view value) {
  if (field == value) return false;
  field = std::string(value);
  return true;
}

std::string withReason(std::string_view what, std::string_view reason) {
  return std::string(what) + " (" + std::string(reason) + ")";
}

// Logs the line and returns the same text as `failure`, with both outcome flags false, even when
// the answer had asked for an inventory upload.
EnrollmentCycleResult failedEnrollment(std::string_view reason, const Error& error) {
  std::string line = withReason("bridge enrollment failed", reason) + ": " + error.message();
  logLine(line);
  return {EnrollmentOutcome{}, std::move(line)};
}

Status applyApproved(const Config& cfg, Credential& cred, const EnrollmentResponse& resp,
                     std::string_view reason, bool wasEnrolled, EnrollmentOutcome& outcome) {
  // Checked before anything is written, so an approval without a secret leaves `cred` as it was.
  std::string_view secret = trimSpace(resp.SharedSecret);
  if (secret.empty()) {
    return fail(withReason("bridge enrollment response approved without secret", reason));
  }
  bool changed = adoptDeviceID(cred, resp);
  // `|=` evaluates its right side each time, so every field is updated; a short-circuiting `||`
  // would stop at the first one that changed.
  changed |= replaceIfDifferent(cred.SharedSecret, secret);
  changed |= replaceIfDifferent(cred.ApprovedAt, trimSpace(resp.ApprovedAt));
  changed |= replaceIfDifferent(cred.IssuedAt, trimSpace(resp.IssuedAt));
  if (changed) {
    if (Status saved = saveCredential(cfg.CredentialFile, cred); !saved) {
      return fail(Error::wrap("failed to save issued bridge secret", saved.error()));
    }
  }
  // An answer that repeats the approval of an enrolled bridge can still store a new secret or
  // times, but it neither logs an approval nor sets Approved.
  if (!wasEnrolled) {
    logLine(withReason("bridge approved", reason) +
            ": device=" + clipped(effectiveDeviceID(cfg, cred)));
    outcome.Approved = true;
  }
  return {};
}

void applyRevoked(const Config& cfg, Credential& cred, const EnrollmentResponse& resp,
                  std::string_view reason) {
  // The new id needs its own save: clearIssuedApproval returns without writing when no approval is
  // cached. A failed save is only logged, so that the approval is wiped regardless.
  if (adoptDeviceID(cred, resp)) {
    if (Status saved = saveCredential(cfg.CredentialFile, cred); !saved) {
      logLine("failed to save issued device id: " + saved.error().message());
    }
  }
  clearIssuedApproval(cfg, cred, "revoked enrollment response");
  logLine(withReason("bridge enrollment revoked", reason) +
          ": device=" + clipped(effectiveDeviceID(cfg, cred)));
}

// Leaves a cached secret and its times alone; only the device id can change here.
Status applyPending(const Config& cfg, Credential& cred, const EnrollmentResponse& resp,
                    std::string_view reason) {
  if (adoptDeviceID(cred, resp)) {
    if (Status saved = saveCredential(cfg.CredentialFile, cred); !saved) {
      return fail(Error::wrap("failed to save issued device id", saved.error()));
    }
    logLine(withReason("server assigned device id", reason) + ": " + clipped(cred.DeviceID));
  }
  std::string_view message = trimSpace(resp.Message);
  if (message.empty()) message = "awaiting approval";
  logLine(withReason("bridge enrollment pending", reason) + ": " + clipped(message));
  return {};
}

}  // namespace

AppliedEnrollment applyEnrollmentResponse(const Config& cfg, Credential& cred,
                                          const EnrollmentResponse& resp, std::string_view reason) {
  AppliedEnrollment applied;
  applied.outcome.ForceInventoryUpload = resp.ForceInventoryUpload;
  std::string status = toLower(trimSpace(resp.Status));
  // Read before the branches run, since applyApproved may store a secret in `cred` and the change
  // from unenrolled to enrolled could no longer be seen.
  bool wasEnrolled = !effectiveSharedSecret(cfg, cred).empty();
  if (status == "approved") {
    applied.status = applyApproved(cfg, cred, resp, reason, wasEnrolled, applied.outcome);
  } else if (status == "revoked") {
    applyRevoked(cfg, cred, resp, reason);
  } else {
    // Any status other than the two above, an empty one included, counts as pending.
    applied.status = applyPending(cfg, cred, resp, reason);
  }
  return applied;
}

void clearIssuedApproval(const Config& cfg, Credential& cred, std::string_view reason) {
  if (trimSpace(cred.SharedSecret).empty() && trimSpace(cred.ApprovedAt).empty() &&
      trimSpace(cred.IssuedAt).empty()) {
    return;
  }
  // Memory is cleared before the save, so a failed write still leaves this process without the
  // cached approval.
  cred.SharedSecret.clear();
  cred.ApprovedAt.clear();
  cred.IssuedAt.clear();
  if (Status saved = saveCredential(cfg.CredentialFile, cred); !saved) {
    logLine(withReason("failed to clear cached approval state", reason) + ": " +
            saved.error().message());
    return;
  }
  logLine(withReason("cleared cached approval state", reason) +
          ": device=" + clipped(effectiveDeviceID(cfg, cred)));
}

EnrollmentCycleResult runEnrollmentCycle(const Config& cfg, Credential& cred,
                                         std::string_view reason) {
  EnrollmentPayload payload = buildEnrollmentPayload(cfg, cred);
  Result<EnrollmentResponse> answer = postEnrollment(cfg, payload);
  if (!answer) return failedEnrollment(reason, answer.error());
  auto [outcome, applied] = applyEnrollmentResponse(cfg, cred, *answer, reason);
  if (!applied) return failedEnrollment(reason, applied.error());
  if (outcome.ForceInventoryUpload) {
    std::string_view requestedAt = trimSpace(answer->ForceInventoryRequestedAt);
    std::string line = withReason("server requested fresh inventory upload", reason);
    if (!requestedAt.empty()) line += ": requested_at=" + clipped(requestedAt);
    logLine(line);
  }
  return {outcome, ""};
}

}  // namespace quorvel
