// The credential: what the service issued to this bridge and the enrollment token
// with which the bridge introduced itself, kept in one small JSON file (mode 0600).
#pragma once

#include <cstddef>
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

// Largest credential file read; a larger one cannot be read.
inline constexpr size_t kMaxCredentialFileBytes = 1024 * 1024;

// The record in the file at `path`. Nothing at the path gives the empty record: no
// file (ENOENT, a dangling symbolic link included) or a path that cannot exist
// because a regular file stands where a directory should be (ENOTDIR). So does a
// file that reads but is not JSON of the right types. A file
// that exists but cannot be opened or read, is not a regular file (never waited
// on: a FIFO or a device fails at once) or is over kMaxCredentialFileBytes fails
// with "cannot read credential file <path>: <reason>", the reason as strerror
// words it ("Permission denied", "Is a directory"), or "not a regular file", or
// "file is larger than 1048576 bytes". Such a file may hold an issued secret: the
// caller must not replace it with a record of its own.
Result<Credential> loadCredential(const std::string& path);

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
