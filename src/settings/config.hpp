// The settings record and loadConfig: reads the daemon's INI file, at start-up and
// at each reload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quorvel {

struct Config {
  std::string WebhookBaseURL;  // no trailing "/", never empty once loaded
  std::string DeviceID;
  std::string SharedSecret;
  std::string CredentialFile;
  bool InsecureTLS = false;
  bool SendConfig = false;
  bool SanitizeConfig = false;
  std::string BaseURL;  // bridge's local web service, no trailing "/"
  std::string RNCPINI;
  int64_t PollSeconds = 0;            // >= 1
  int64_t ConfigUploadMinutes = 0;    // >= 5
  int64_t EnrollmentPollSeconds = 0;  // >= 15
  std::string CallMode;               // lower case, never empty
  std::string ProgressFile;
  std::string RawConfigPayloadFile;
  std::string LogLevel;
  std::string BridgeLabel;
  std::string NetworkName;
  std::string AdminCallsign;
  std::string AdminEmail;
  // A last-heard delivery that fails leaves the progress state as it was before
  // the poll, so its lines are offered again (at least once instead of at most once).
  bool RetryFailedRows = false;
  // 0: the progress file is written after every delivered report. N > 0: a changed
  // progress state is written at most once every N seconds, and at a stop.
  int64_t ProgressSaveSeconds = 0;  // >= 0
  // False: a last-heard poll that found nothing new and changed nothing logs no line.
  bool LogIdlePolls = true;
};

// What the daemon says, at start, at a reload and in -check, of insecure_tls = true.
inline constexpr std::string_view kInsecureTLSWarning =
    "insecure_tls is true: the service's TLS certificate and host name are not checked, so "
    "anyone on the network path can read and change what is sent";

// Something in the file that the daemon does not use as written: a section or a
// key that it does not read, or a boolean or integer value that is not a valid word
// or number and gives way to the key's default. The default section and keys that
// serve references (%(name)s) are not named.
struct ConfigIssue {
  size_t line = 0;  // counted from 1
  // e.g. "unknown key poll_second in [cbridge], not read (did you mean poll_seconds?)"
  std::string text;

  bool operator==(const ConfigIssue&) const = default;
};

// Reads the INI file at `path`: keys, defaults, cleaning and corrections. On error
// the record is not returned; the error message is one of the reader's messages or
// the operating system's message naming the path. With `issues`, what the file holds
// that is not used as written goes there, in line order.
Result<Config> loadConfig(const std::string& path, std::vector<ConfigIssue>* issues = nullptr);

// The same for INI text already in memory (loadConfig reads the file, then calls this).
Result<Config> parseConfig(std::string_view text, std::vector<ConfigIssue>* issues = nullptr);

}  // namespace quorvel
