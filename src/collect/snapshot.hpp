// Configuration snapshot: reads the bridge's RNCP INI file, keeps an unmasked copy
// on local disk and uploads the (optionally sanitised) snapshot as the inventory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "service/webhook.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"

namespace quorvel {

// Largest bridge configuration file read; a larger one fails loadUploadedFile.
inline constexpr size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

struct UploadedFile {
  std::string Name;        // text after the path's last "/"
  std::string Path;        // as given
  int64_t SizeBytes = 0;   // the number of bytes read, or the sanitised length
  std::string ModifiedAt;  // RFC 3339 UTC, whole seconds; omitted from JSON when empty
  std::string SHA256;      // lower-case hex digest of Content
  std::string Content;

  bool operator==(const UploadedFile&) const = default;
};

// The body of the inventory webhook and of the raw config payload file:
// {"source":"rncp_ini","files":[{...}],"metadata":{...}}, "metadata" left out
// when empty and written in ascending key order.
class ConfigPayload : public WebhookPayload {
 public:
  std::string Source = "rncp_ini";
  std::vector<UploadedFile> Files;
  std::map<std::string, std::string> Metadata;

  Result<std::string> toJSON() const override;
};

// Snapshot of the file at `path` (untrimmed; a blank path fails with "config path
// is required"). Metadata follows symbolic links; a directory fails with
// "config path is a directory: <path>", anything else that is not a regular file
// (a FIFO, a device, a socket) with "config path is not a regular file: <path>",
// without waiting on it; a file over kMaxConfigFileBytes fails.
Result<UploadedFile> loadUploadedFile(const std::string& path);

// The copy with sanitizeRNCPINI applied to Content, and SizeBytes and SHA256 of
// the new content; Name, Path and ModifiedAt are kept.
UploadedFile sanitizeConfigFile(const UploadedFile& file);

struct ConfigPayloads {
  ConfigPayload Sent;  // sanitised when asked to
  ConfigPayload Raw;   // the file as read
};

// Both payloads from one reading of the file, without metadata.
Result<ConfigPayloads> buildConfigPayload(const std::string& path, bool sanitize);

// The raw config payload file's text: the payload in JsonWriter's indented form.
std::string rawConfigPayloadText(const ConfigPayload& payload);

// Writes the payload atomically with mode 0600 (writeFileAtomicallyIfChanged: the
// same text over this process's own intact last write is not written again). A blank
// path writes nothing and succeeds.
Status saveRawConfigPayload(const std::string& path, const ConfigPayload& payload);

// What one configuration upload cycle did. kFailed: the file could not be read or
// the service refused the snapshot, and `failure` is the line logged.
struct ConfigUploadResult {
  enum class Outcome {
    kSkipped,  // uploads off, no device id, or neither a secret nor a token
    kSent,
    kFailed,
  };
  Outcome outcome = Outcome::kSkipped;
  std::string failure;

  bool operator==(const ConfigUploadResult&) const = default;
};

// One configuration upload cycle; `reason` only appears in its log lines.
ConfigUploadResult runConfigUploadCycle(const Config& cfg, Credential& cred,
                                        std::string_view reason);

}  // namespace quorvel
