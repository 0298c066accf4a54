#include "startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "command_line.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "scheduler.hpp"
#include "settings/config.hpp"
#include "settings/credential.hpp"
#include "setup_check.hpp"

namespace quorvel {
namespace {

void warnAboutOverriddenDeviceID(const Config& cfg, const Credential& cred) {
  const std::string configured = configuredDeviceID(cfg);
  if (cred.DeviceID.empty() || configured.empty() || configured == cred.DeviceID) return;
  logLine("ignoring configured device_id " + clipped(configured) +
          " because cached server-issued device_id " + clipped(cred.DeviceID) + " already exists");
}

// A configuration file that holds a shared secret should be readable by the
// daemon's user and group only, and writable by neither group nor others: a
// package installs it 0640, owned by root and the daemon's group.
void warnAboutExposedSecret(const std::string& configPath, const Config& cfg) {
  if (trimSpace(cfg.SharedSecret).empty()) return;
  struct stat st {};
  if (::stat(configPath.c_str(), &st) != 0) return;
  const unsigned mode = st.st_mode & 0777;
  if ((mode & 0007) == 0 && (mode & 0020) == 0) return;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  logLine("warning: " + configPath + " is readable by other users and holds shared_secret (mode " +
          octal + ")");
}

// Makes sure a bridge that has no shared secret can introduce itself.
bool ensureEnrollmentToken(const Config& cfg, Credential& cred) {
  if (!effectiveSharedSecret(cfg, cred).empty() || !cred.EnrollmentToken.empty()) return true;
  auto token = randomHex(32);
  if (!token) {
    logLine("failed to generate enrollment token: " + token.error().message());
    return false;
  }
  cred.EnrollmentToken = *token;
  if (auto saved = saveCredential(cfg.CredentialFile, cred); !saved) {
    logLine("failed to save enrollment token: " + saved.error().message());
    return false;
  }
  return true;
}

}  // namespace

int runDaemon(const std::string& program, const std::vector<std::string>& args) {
  const CommandLine cmd = parseCommandLine(args);
  if (cmd.action == CommandLine::Action::kHelp) {
    (void)writeAll(STDERR_FILENO, usageText(program));
    return 0;
  }
  if (cmd.action == CommandLine::Action::kBad) {
    (void)writeAll(STDERR_FILENO, escapeControls(cmd.error) + "\n" + usageText(program));
    return 2;
  }
  if (cmd.check) return runSetupCheck(cmd.configPath);

  auto loaded = loadConfig(cmd.configPath);
  if (!loaded) {
    logLine("config error: " + loaded.error().message());
    return 1;
  }
  const Config cfg = std::move(*loaded);
  warnAboutExposedSecret(cmd.configPath, cfg);
  // A credential that exists but cannot be read may hold an issued secret: the
  // start ends here rather than make a new token and save it over the file.
  Result<Credential> loadedCredential = loadCredential(cfg.CredentialFile);
  if (!loadedCredential) {
    logLine(loadedCredential.error().message());
    return 1;
  }
  Credential cred = std::move(*loadedCredential);

  warnAboutOverriddenDeviceID(cfg, cred);
  if (!ensureEnrollmentToken(cfg, cred)) return 1;

  const std::string device = effectiveDeviceID(cfg, cred);
  const bool enrolled = !effectiveSharedSecret(cfg, cred).empty();
  logLine("starting quorvel-cbridge device=" + (device.empty() ? "unassigned" : clipped(device)) +
          " mode=" + cfg.CallMode + " enrolled=" + (enrolled ? "true" : "false"));

  return runScheduler(cfg, cred);
}

}  // namespace quorvel
