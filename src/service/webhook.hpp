// Webhook delivery: puts one payload on the wire to the service as gzip-compressed
// JSON, either signed with HMAC-SHA256 (approved bridge) or carrying the enrollment
// token (pending inventory), and judges the answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "settings/config.hpp"

struct z_stream_s;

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

// postSignedWebhook with the wire body (the JSON text's gzip member) already made.
Status postSignedWebhookGzip(const Config& cfg, std::string_view deviceID,
                             std::string_view sharedSecret, std::string_view kind,
                             std::string wire);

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

// gzipBody written a piece at a time, so that a large body is never whole in memory:
// the member is the same whatever the pieces. It uses the thread's compressor, so a
// thread has one writer (or gzipBody call) at a time.
class GzipWriter {
 public:
  // `expectBytes`: the body's length when known, for the output's first allocation.
  explicit GzipWriter(size_t expectBytes = 0);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::string_view piece);
  // The member; nothing may be written after.
  Result<std::string> finish();

 private:
  Status deflateAll(std::string_view piece, int flush);

  int status_ = 0;  // zlib's: Z_OK while usable
  z_stream_s* stream_;
  std::string out_;
  size_t produced_ = 0;
};

// True when `error` is the service's refusal of a bridge that is not approved:
// its text contains "returned 401" and "bridge is not approved", any case.
bool shouldClearApproval(const Error& error);

}  // namespace quorvel
