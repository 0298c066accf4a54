// Webhook delivery: puts one payload on the wire to the service as gzip-compressed
// JSON, either signed with HMAC-SHA256 (approved bridge) or carrying the enrollment
// token (pending inventory), and judges the answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "settings/config.hpp"

namespace quorvel {

// A record that serialises to a JSON object (compact text).
class WebhookPayload {
 public:
  virtual ~WebhookPayload() = default;
  virtual Result<std::string> toJSON() const = 0;
};

// No error means the service accepted the payload (status below 300).
// kind names one of kWebhookKinds ("inventory" or "lastheard"), compared exactly.
Status postSignedWebhook(const Config& cfg, std::string_view deviceID,
                         std::string_view sharedSecret, std::string_view kind,
                         const WebhookPayload& payload);

// postSignedWebhook with the payload's JSON text already made.
Status postSignedWebhookJSON(const Config& cfg, std::string_view deviceID,
                             std::string_view sharedSecret, std::string_view kind,
                             std::string_view json);

Status postPendingInventoryWebhook(const Config& cfg, std::string_view deviceID,
                                   std::string_view enrollmentToken, const WebhookPayload& payload);

struct Signature {
  std::string timestamp;  // Unix seconds, decimal
  std::string header;     // "sha256=" + 64 lower-case hex digits
};

// Signs the wire body at the current wall-clock second. Fails with
// "sign webhook: hmac-sha256 failed..." when no MAC can be computed.
Result<Signature> signPayload(std::string_view secret, std::string_view body);

// One gzip member at the default level, no name, comment or time. Each thread keeps
// one compressor (about 256 KiB) for all its calls.
Result<std::string> gzipBody(std::string_view body);

// True when `error` is the service's refusal of a bridge that is not approved:
// its text contains "returned 401" and "bridge is not approved", any case.
bool shouldClearApproval(const Error& error);

}  // namespace quorvel
