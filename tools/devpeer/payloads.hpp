// Reading the JSON bodies the daemon sends, and judging their shape. Never throws:
// odd input becomes an error or a warning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel::devpeer {

struct EnrollmentRequest {
  std::string token;  // "enrollment_token", as sent
  std::string deviceId;
  std::string bridgeLabel;
  std::string hostname;
  std::string collectorVersion;
  std::vector<std::string> warnings;
};

// Fails when the body is not a JSON object or a member has the wrong type.
Result<EnrollmentRequest> readEnrollmentRequest(std::string_view body);

struct LastheardPost {
  std::vector<std::string> rows;  // each row's "raw", in order
  std::string metadataDevice;
  std::vector<std::string> warnings;  // shape problems that do not stop the post
};

// Fails when the body is not a JSON object with a "rows" array of objects holding a
// string "raw".
Result<LastheardPost> readLastheardPost(std::string_view body);

struct MaskingCheck {
  int64_t sensitiveLines = 0;     // lines whose value the daemon must mask
  std::vector<int64_t> unmasked;  // 1-based numbers of those left unmasked
  bool masked() const { return unmasked.empty(); }
};

// Finds the password and packet-authentication lines of an RNCP INI text (keys
// "password" and "packet authentication", any key in a section whose name begins
// with "password") and checks that their value reads "xxxxxxxx".
MaskingCheck checkMasking(std::string_view content);

struct InventoryPost {
  std::string name;
  std::string path;
  int64_t sizeBytes = 0;
  std::string modifiedAt;
  std::string sha256;
  std::string content;
  std::string metadataDevice;
  MaskingCheck masking;
  std::vector<std::string> warnings;
};

// Fails when the body is not a ConfigPayload with at least one file.
Result<InventoryPost> readInventoryPost(std::string_view body);

}  // namespace quorvel::devpeer
