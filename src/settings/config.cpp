#include "settings/config.hpp"

#include <optional>

#include "common/files.hpp"
#include "common/text.hpp"
#include "settings/ini.hpp"

namespace quorvel {
namespace {

// Reads the daemon's keys from a parsed file. The first failure is kept and every
// later read gives empty text, so the caller checks error() once at the end.
class KeyReader {
 public:
  explicit KeyReader(const IniFile& ini) : ini_(ini) {}

  std::string text(std::string_view section, std::string_view key, std::string_view fallback = {}) {
    std::string v = value(section, key);
    if (v.empty()) return std::string(fallback);
    return v;
  }

  bool boolean(std::string_view section, std::string_view key, bool fallback) {
    return parseBoolWord(value(section, key)).value_or(fallback);
  }

  int64_t integer(std::string_view section, std::string_view key, int64_t fallback) {
    return parseInteger(value(section, key)).value_or(fallback);
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  std::string value(std::string_view section, std::string_view key) {
    if (error_) return {};
    Result<std::string> v = ini_.value(section, key);
    if (!v) {
      error_ = v.error();
      return {};
    }
    return std::move(*v);
  }

  const IniFile& ini_;
  std::optional<Error> error_;
};

std::string trimmed(std::string_view text) {
  return std::string(trimSpace(text));
}

std::string lowerTrimmed(std::string_view text) {
  return trimmed(toLower(text));
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

Result<Config> parseConfig(std::string_view text) {
  Result<IniFile> ini = IniFile::parse(text);
  if (!ini) return fail(ini.error());
  KeyReader r(*ini);
  Config c;
  c.WebhookBaseURL = withoutTrailingSlashes(r.text("quorvel", "webhook_base_url"));
  c.DeviceID = trimmed(r.text("quorvel", "device_id"));
  c.SharedSecret = trimmed(r.text("quorvel", "shared_secret"));
  c.CredentialFile = trimmed(r.text("quorvel", "credential_file",
                                    "/var/lib/quorvel-cbridge/quorvel-cbridge.credential.json"));
  c.InsecureTLS = r.boolean("quorvel", "insecure_tls", false);
  const bool sendInventory = r.boolean("cbridge", "send_inventory", false);
  c.SendConfig = r.boolean("cbridge", "send_config", sendInventory);
  c.SanitizeConfig = r.boolean("cbridge", "sanitize_config", true);
  c.BaseURL = withoutTrailingSlashes(r.text("cbridge", "base_url", "http://127.0.0.1:42420"));
  c.RNCPINI = trimmed(r.text("cbridge", "rncp_ini", "/ravennet/rncp.ini"));
  c.PollSeconds = r.integer("cbridge", "poll_seconds", 2);
  c.ConfigUploadMinutes = r.integer("cbridge", "config_upload_minutes", 60);
  c.EnrollmentPollSeconds = r.integer("cbridge", "enrollment_poll_seconds", 60);
  c.CallMode = lowerTrimmed(r.text("cbridge", "call_mode", "netwatchfile"));
  c.ProgressFile = trimmed(r.text("state", "progress_file", "./quorvel-cbridge.state.json"));
  c.RawConfigPayloadFile =
      trimmed(r.text("state", "raw_config_payload_file",
                     "/var/lib/quorvel-cbridge/quorvel-cbridge.last-config-upload.raw.json"));
  c.LogLevel = lowerTrimmed(r.text("logging", "level", "info"));
  c.BridgeLabel = trimmed(r.text("bridge", "bridge_label"));
  c.NetworkName = trimmed(r.text("bridge", "network_name"));
  c.AdminCallsign = trimmed(r.text("bridge", "admin_callsign"));
  c.AdminEmail = trimmed(r.text("bridge", "admin_email"));
  c.RetryFailedRows = r.boolean("cbridge", "retry_failed_rows", false);
  c.ProgressSaveSeconds = r.integer("state", "progress_save_seconds", 0);
  if (r.error()) return fail(*r.error());

  if (c.WebhookBaseURL.empty()) return fail("quorvel.webhook_base_url is required");
  if (c.PollSeconds <= 0) c.PollSeconds = 1;
  if (c.ConfigUploadMinutes < 5) c.ConfigUploadMinutes = 5;
  if (c.EnrollmentPollSeconds < 15) c.EnrollmentPollSeconds = 15;
  if (c.ProgressSaveSeconds < 0) c.ProgressSaveSeconds = 0;
  if (c.CallMode.empty()) c.CallMode = "netwatchfile";
  return c;
}

Result<Config> loadConfig(const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (!text) return fail(text.error());
  return parseConfig(*text);
}

}  // namespace quorvel
