#include "settings/config.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <tuple>

#include "common/files.hpp"
#include "common/text.hpp"
#include "settings/ini.hpp"

namespace quorvel {
namespace {

// The number of single-character insertions, deletions and substitutions that turn
// `a` into `b` (bytes; letter case counts for nothing, since a name in the wrong case
// is a typing slip too).
size_t editDistance(std::string_view a, std::string_view b) {
  const auto lowerASCII = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = lowerASCII(a[i - 1]) == lowerASCII(b[j - 1]);
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The pieces one after another. (Built with append: g++ 12 at -O3 warns falsely of
// overlapping copies in chains of operator+ that start with a literal.)
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

// Reads the daemon's keys from a parsed file. The first failure is kept and every
// later read gives empty text, so the caller checks error() once at the end. Every
// key read is noted, and so is every boolean or integer value that gave way to its
// default for not being a valid word or number.
class KeyReader {
 public:
  explicit KeyReader(const IniFile& ini) : ini_(ini) {}

  std::string text(std::string_view section, std::string_view key, std::string_view fallback = {}) {
    std::string v = value(section, key);
    if (v.empty()) return std::string(fallback);
    return v;
  }

  bool boolean(std::string_view section, std::string_view key, bool fallback) {
    const std::string v = value(section, key);
    std::optional<bool> b = parseBoolWord(v);
    if (!b && !v.empty()) {
      invalid(section, key, "is not a boolean (true or false)", fallback ? "true" : "false");
    }
    return b.value_or(fallback);
  }

  int64_t integer(std::string_view section, std::string_view key, int64_t fallback) {
    const std::string v = value(section, key);
    std::optional<int64_t> n = parseInteger(v);
    if (!n && !v.empty()) invalid(section, key, "is not a whole number", std::to_string(fallback));
    return n.value_or(fallback);
  }

  const std::optional<Error>& error() const { return error_; }

  // Sections and keys of the file that were not read (the default section and
  // keys that serve references aside), then the invalid values, in line order.
  std::vector<ConfigIssue> issues() const {
    std::vector<ConfigIssue> out = invalid_;
    std::set<std::string, std::less<>> referenced;  // in p.section
    for (const IniFile::Place& p : ini_.places()) {
      if (p.key.empty()) {
        referenced = ini_.referencedNames(p.section);
        if (!readSections_.contains(p.section)) {
          out.push_back({p.line, joined({"unknown section [", p.section, "], not read",
                                         suggestion(p.section, sectionNames(), "[", "]")})});
        }
      } else if (readSections_.contains(p.section) && !read_.contains(keyOf(p.section, p.key)) &&
                 !referenced.contains(p.key)) {
        out.push_back({p.line, joined({"unknown key ", p.key, " in [", p.section, "], not read",
                                       suggestion(p.key, keyNames(p.section), "", "")})});
      }
    }
    std::sort(out.begin(), out.end(), [](const ConfigIssue& a, const ConfigIssue& b) {
      return std::tie(a.line, a.text) < std::tie(b.line, b.text);
    });
    return out;
  }

 private:
  static std::string keyOf(std::string_view section, std::string_view key) {
    return joined({section, "\n", key});
  }

  std::string value(std::string_view section, std::string_view key) {
    readSections_.insert(std::string(section));
    read_.insert(keyOf(section, key));
    if (error_) return {};
    Result<std::string> v = ini_.value(section, key);
    if (!v) {
      error_ = v.error();
      return {};
    }
    return std::move(*v);
  }

  // The value is quoted as written: with its references replaced it could show what
  // another key holds, a secret among them.
  void invalid(std::string_view section, std::string_view key, std::string_view what,
               std::string_view used) {
    invalid_.push_back(
        {ini_.lineOf(section, key),
         joined({"[", section, "] ", key, " = ", quoted(clipped(ini_.writtenValue(section, key))),
                 " ", what, "; ", used, " is used instead"})});
  }

  std::vector<std::string> sectionNames() const {
    return {readSections_.begin(), readSections_.end()};
  }

  std::vector<std::string> keyNames(std::string_view section) const {
    std::vector<std::string> names;
    const std::string prefix = keyOf(section, "");
    for (const std::string& k : read_) {
      if (k.starts_with(prefix)) names.push_back(k.substr(prefix.size()));
    }
    return names;
  }

  // " (did you mean <name>?)" for the known name nearest to `name`, when a typing
  // slip or two away; otherwise nothing.
  static std::string suggestion(std::string_view name, const std::vector<std::string>& known,
                                std::string_view open, std::string_view close) {
    const std::string* best = nullptr;
    size_t bestDistance = 3;
    for (const std::string& k : known) {
      const size_t d = editDistance(name, k);
      if (d < bestDistance) best = &k, bestDistance = d;
    }
    if (best == nullptr) return {};
    return joined({" (did you mean ", open, *best, close, "?)"});
  }

  const IniFile& ini_;
  std::optional<Error> error_;
  std::set<std::string, std::less<>> readSections_;
  std::set<std::string, std::less<>> read_;  // keyOf(section, key)
  std::vector<ConfigIssue> invalid_;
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

Result<Config> parseConfig(std::string_view text, std::vector<ConfigIssue>* issues) {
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
  c.LogIdlePolls = r.boolean("logging", "idle_polls", true);
  if (r.error()) return fail(*r.error());
  if (issues != nullptr) *issues = r.issues();

  if (c.WebhookBaseURL.empty()) return fail("quorvel.webhook_base_url is required");
  if (c.PollSeconds <= 0) c.PollSeconds = 1;
  if (c.ConfigUploadMinutes < 5) c.ConfigUploadMinutes = 5;
  if (c.EnrollmentPollSeconds < 15) c.EnrollmentPollSeconds = 15;
  if (c.ProgressSaveSeconds < 0) c.ProgressSaveSeconds = 0;
  if (c.CallMode.empty()) c.CallMode = "netwatchfile";
  return c;
}

Result<Config> loadConfig(const std::string& path, std::vector<ConfigIssue>* issues) {
  Result<std::string> text = readWholeFile(path);
  if (!text) return fail(text.error());
  return parseConfig(*text, issues);
}

}  // namespace quorvel
