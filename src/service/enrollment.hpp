// The enrollment exchange: introduces the bridge to the service and decodes the answer.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"

namespace quorvel {

struct EnrollmentPayload {
  std::string DeviceID;
  std::string EnrollmentToken;  // always written, "" when empty
  std::string BridgeLabel;
  std::string NetworkName;
  std::string AdminCallsign;
  std::string AdminEmail;
  std::string Hostname;
  std::string BaseURL;
  std::string CallMode;
  int64_t PollSeconds = 0;
  int64_t ConfigUploadMinutes = 0;
  std::string RNCPINIPath;
  std::string CollectorVersion;
};

struct EnrollmentResponse {
  bool Success = false;
  std::string Status;
  std::string DeviceID;
  std::string Message;
  std::string SharedSecret;
  std::string ApprovedAt;
  std::string IssuedAt;
  bool ForceInventoryUpload = false;
  std::string ForceInventoryRequestedAt;
};

EnrollmentPayload buildEnrollmentPayload(const Config& cfg, const Credential& cred);

// Compact JSON of the payload, members in order, omission rules applied.
std::string enrollmentPayloadJSON(const EnrollmentPayload& payload);

// Decodes an answer body: names matched without regard to case, null leaves a
// field empty, a wrong type fails.
Result<EnrollmentResponse> decodeEnrollmentResponse(std::string_view body);

Result<EnrollmentResponse> postEnrollment(const Config& cfg, const EnrollmentPayload& payload);

}  // namespace quorvel
