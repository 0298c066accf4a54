// The credential: what the service issued to this bridge and the enrollment token
// with which the bridge introduced itself, kept in one small JSON file (mode 0600).
#pragma once

#include <string>

#include "common/error.hpp"
#include "settings/config.hpp"

namespace quorvel {

struct Credential {
  std::string DeviceID;
  std::string EnrollmentToken;
  std::string SharedSecret;
  std::string ApprovedAt;
  std::string IssuedAt;
  std::string UpdatedAt;

  bool operator==(const Credential&) const = default;
};

// Never fails: a missing, unreadable or invalid file gives the empty record, and so
// does anything but a regular file (read without waiting on a FIFO or a device).
Credential loadCredential(const std::string& path);

// Stamps UpdatedAt (in the written file) with the current time and writes the
// record atomically with mode 0600; the same text over this process's own intact
// last write is not written again (writeFileAtomicallyIfChanged). A blank path fails
// with "credential path is required".
Status saveCredential(const std::string& path, const Credential& cred);

// The file's text for `cred`: members in order, empty ones left out, in
// JsonWriter's indented form.
std::string credentialFileText(const Credential& cred);

// 2n lower-case hex characters from the operating system's secure random source.
Result<std::string> randomHex(size_t n);

// The configured secret, trimmed, if any; else the cached one, trimmed.
std::string effectiveSharedSecret(const Config& cfg, const Credential& cred);

// The configured device id, trimmed; empty for the placeholder "bridge-test-1".
std::string configuredDeviceID(const Config& cfg);

// The cached (service-issued) device id, trimmed, if any; else configuredDeviceID.
std::string effectiveDeviceID(const Config& cfg, const Credential& cred);

}  // namespace quorvel
