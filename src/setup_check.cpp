#include "setup_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "collect/lastheard.hpp"
#include "collect/sanitize.hpp"
#include "collect/snapshot.hpp"
#include "command_line.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "service/curl_url.hpp"
#include "service/service_probe.hpp"
#include "settings/credential.hpp"

namespace quorvel {
namespace {

CheckResult ok(std::string what, std::string detail) {
  return CheckResult{true, std::move(what), std::move(detail)};
}

CheckResult failed(std::string what, std::string detail) {
  return CheckResult{false, std::move(what), std::move(detail)};
}

std::string trueOrFalse(bool value) {
  return value ? "true" : "false";
}

// The error that keeps the daemon from reading a file that exists, or nullopt
// when the file is missing (the daemon starts without it) or can be read.
std::optional<Error> unreadableFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return systemError("open", path, errno);
  }
  char byte = 0;
  std::optional<Error> error;
  if (::read(fd, &byte, 1) < 0) error = systemError("read", path, errno);
  ::close(fd);
  return error;
}

// The error of a regular file at `path` that is over `maxBytes`, which the daemon
// does not read; nullopt for anything else.
std::optional<Error> oversizedFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) <= maxBytes) {
    return std::nullopt;
  }
  return Error(path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
}

std::string sharedSecretState(const Config& cfg, const Credential& cred) {
  if (!cfg.SharedSecret.empty()) return "set (configured)";
  if (!effectiveSharedSecret(cfg, cred).empty()) return "set (issued)";
  return "unset";
}

CheckResult checkSettings(const Config& cfg, const std::string& configPath) {
  // The start-up's own load: a file that would stop the start fails here alike.
  const Result<Credential> loaded = loadCredential(cfg.CredentialFile);
  if (!loaded) return failed("settings", loaded.error().message());
  const Credential& cred = *loaded;
  const std::string device = effectiveDeviceID(cfg, cred);
  std::string detail = configPath + ": webhook_base_url=" + withoutPassword(cfg.WebhookBaseURL) +
                       " device=" + (device.empty() ? "unassigned" : clipped(device));
  if (const std::string configured = configuredDeviceID(cfg);
      !configured.empty() && !cred.DeviceID.empty() && configured != cred.DeviceID) {
    detail += " (issued; configured device_id " + clipped(configured) + " is ignored)";
  }
  detail += " enrolled=" + trueOrFalse(!effectiveSharedSecret(cfg, cred).empty()) +
            " shared_secret=" + sharedSecretState(cfg, cred) +
            " enrollment_token=" + (cred.EnrollmentToken.empty() ? "unset" : "set") +
            " call_mode=" + cfg.CallMode + " poll_seconds=" + std::to_string(cfg.PollSeconds) +
            " retry_failed_rows=" + trueOrFalse(cfg.RetryFailedRows) +
            " send_config=" + trueOrFalse(cfg.SendConfig) +
            " sanitize_config=" + trueOrFalse(cfg.SanitizeConfig) +
            " insecure_tls=" + trueOrFalse(cfg.InsecureTLS) +
            " credential_file=" + cfg.CredentialFile + " progress_file=" + cfg.ProgressFile;
  if (cfg.ProgressSaveSeconds > 0) {
    detail += " progress_save_seconds=" + std::to_string(cfg.ProgressSaveSeconds);
  }
  detail += " idle_polls=" + trueOrFalse(cfg.LogIdlePolls);
  return ok("settings", detail);
}

// Whether `url` is on the origin of the service (its scheme, host and port).
bool onServiceOrigin(const Config& cfg, const std::string& url) {
  const Result<UrlOrigin> service = urlOrigin(cfg.WebhookBaseURL);
  const Result<UrlOrigin> there = urlOrigin(url);
  return service && there && sameOrigin(*service, *there);
}

// Where the service answers: the address its probe reached, or else the host its URL
// names (localhost as 127.0.0.1; a name stands only for itself); nullopt when the
// URL does not parse.
std::optional<Endpoint> serviceEndpoint(const Config& cfg, const ServiceProbe& probe) {
  if (probe.connection && !probe.connection->peer.address.empty()) return probe.connection->peer;
  const Result<UrlOrigin> origin = urlOrigin(cfg.WebhookBaseURL);
  if (!origin) return std::nullopt;
  std::string host = toLowerASCII(origin->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  return Endpoint{host, origin->port, ""};
}

CheckResult checkBridgeReport(const Config& cfg, const std::optional<Endpoint>& service) {
  const std::string what = "bridge report";
  if (cfg.CallMode != "netwatchfile") return failed(what, "unsupported call_mode: " + cfg.CallMode);
  const std::string url = withoutPassword(cfg.BaseURL + "/report?netwatchfile");
  // The check sends the service no request, not even as the bridge.
  if (onServiceOrigin(cfg, cfg.BaseURL + "/report?netwatchfile")) {
    return failed(what, url + ": not fetched in check mode: on the service's origin");
  }
  const RedirectCheck notToTheService = [&cfg](const std::string& target) -> Status {
    if (!onServiceOrigin(cfg, target)) return {};
    return fail("redirect to the service's origin not followed in check mode: " +
                clipped(withoutPassword(target)));
  };
  // Names can differ where addresses do not (localhost, [::ffff:127.0.0.1], ...): no
  // request goes where the service answers, whatever name led there.
  const ConnectionCheck notWhereTheServiceAnswers = [&service](const Endpoint& peer) -> Status {
    if (!service || !mayShareListener(peer, *service)) return {};
    return fail("not fetched in check mode: connected to the service at " + peer.address +
                " port " + std::to_string(peer.port));
  };
  // Polled against an empty state, the report gives each of its lines once.
  State none;
  Result<LastheardPayload> polled =
      pollNetwatchFile(cfg, none, nullptr, nullptr, notToTheService, notWhereTheServiceAnswers);
  if (!polled) return failed(what, url + ": " + polled.error().message());

  std::vector<std::string> lines;
  lines.reserve(polled->Rows.size());
  for (LastheardRow& row : polled->Rows) lines.push_back(std::move(row.Raw));
  const std::string counted = url + ": " + std::to_string(lines.size()) + " lines";
  std::optional<Error> unreadable = unreadableFile(cfg.ProgressFile);
  if (!unreadable) unreadable = oversizedFile(cfg.ProgressFile, kMaxProgressFileBytes);
  if (unreadable) {
    return failed(what,
                  counted + "; progress_file " + cfg.ProgressFile + ": " + unreadable->message());
  }
  State taken = loadState(cfg.ProgressFile);  // a copy in memory, never saved
  const size_t fresh = dedupeLines(taken, lines).size();
  return ok(what, counted + ", " + std::to_string(lines.size() - fresh) +
                      " already taken (progress_file " +
                      (cfg.ProgressFile.empty() ? "unset" : cfg.ProgressFile) + ")");
}

CheckResult checkRNCPINI(const Config& cfg) {
  const std::string what = "rncp ini";
  if (!cfg.SendConfig) return ok(what, "not checked (send_config is off)");
  Result<UploadedFile> file = loadUploadedFile(cfg.RNCPINI);
  if (!file) return failed(what, file.error().message());
  size_t masked = 0;
  (void)sanitizeRNCPINI(file->Content, &masked);
  std::string detail = cfg.RNCPINI + ": " + std::to_string(file->SizeBytes) + " bytes, ";
  if (cfg.SanitizeConfig) {
    detail += std::to_string(masked) + " values masked";
  } else {
    detail += "sent unmasked (sanitize_config is off; " + std::to_string(masked) +
              " values would be masked)";
  }
  return ok(what, detail);
}

std::string endpoint(const ConnectionProbe& probe) {
  const bool ipv6 = probe.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + probe.host + "]" : probe.host) + ":" + std::to_string(probe.port);
}

CheckResult checkService(const Config& cfg, const ServiceProbe& probe) {
  const std::string what = "service";
  std::string trust = probe.trust.name();
  if (probe.trust.poolError) {
    trust += " (bundled Quorvel CA trust unavailable: " + probe.trust.poolError->message() + ")";
  }
  const std::string url = withoutPassword(cfg.WebhookBaseURL);
  const bool https = toLowerASCII(trimSpace(url)).starts_with("https:");
  if (!probe.connection) {
    return failed(what, url + ": " + (https ? "trust: " + trust + "; " : "") +
                            probe.connection.error().message());
  }
  const ConnectionProbe& c = *probe.connection;
  if (!c.tls) return ok(what, url + ": TCP connect to " + endpoint(c) + " ok (plain http, no TLS)");
  return ok(what, url + ": TLS handshake with " + endpoint(c) + " ok; trust: " + trust +
                      "; subject: " + clipped(c.subject) + "; expires: " + c.notAfter);
}

}  // namespace

std::string formatCheckResult(const CheckResult& result) {
  // The detail quotes answers, file contents and paths: one test, one line, as
  // long as a log line at most (its line feed included).
  const char* mark = !result.ok ? "FAIL  " : result.warning ? "warn  " : "ok    ";
  std::string line = escapeControls(mark + result.what + ": " + result.detail);
  cutToLength(line, kMaxLogLineBytes - 1);
  return line;
}

void checkSetup(const Config& cfg, const std::string& configPath,
                const std::function<void(const CheckResult&)>& report,
                const std::vector<ConfigIssue>& issues) {
  // Read only: no enrollment token is made and nothing is saved.
  CheckResult settings = checkSettings(cfg, configPath);
  settings.ok = settings.ok && issues.empty();
  report(settings);
  for (const ConfigIssue& issue : issues) {
    report(failed("settings", configPath + ":" + std::to_string(issue.line) + ": " + issue.text));
  }
  if (cfg.InsecureTLS)
    report(CheckResult{true, "settings", std::string(kInsecureTLSWarning), true});
  // The service is reached first (no request is sent to it), so that the bridge's
  // report is not fetched from where it answers; its result is told last.
  const ServiceProbe service = probeService(cfg);
  report(checkBridgeReport(cfg, serviceEndpoint(cfg, service)));
  report(checkRNCPINI(cfg));
  report(checkService(cfg, service));
}

int runSetupCheck(const std::string& configPath, const std::vector<std::string>& ignored) {
  bool allOK = true;
  auto print = [&allOK](const CheckResult& result) {
    allOK = allOK && result.ok;
    (void)writeAll(STDOUT_FILENO, formatCheckResult(result) + "\n");
  };
  auto noSettings = [&print](const std::string& why) {
    print(failed("settings", why));
    for (const char* what : {"bridge report", "rncp ini", "service"}) {
      print(failed(what, "not checked (no settings)"));
    }
    return 1;
  };
  // "-check /etc/x.ini" would check the default file instead of the one meant.
  if (!ignored.empty()) return noSettings(ignoredArgumentsText(ignored));
  std::vector<ConfigIssue> issues;
  Result<Config> loaded = loadConfig(configPath, &issues);
  if (!loaded) {
    logLine("config error: " + loaded.error().message());
    return noSettings(loaded.error().message());
  }
  checkSetup(*loaded, configPath, print, issues);
  return allOK ? 0 : 1;
}

}  // namespace quorvel
