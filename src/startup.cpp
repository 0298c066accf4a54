#include "startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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

// Makes sure a bridge that has no shared secret can introduce itself. The error is
// the line to log.
Status ensureEnrollmentToken(const Config& cfg, Credential& cred) {
  if (!effectiveSharedSecret(cfg, cred).empty() || !cred.EnrollmentToken.empty()) return {};
  auto token = randomHex(32);
  if (!token) return fail("failed to generate enrollment token: " + token.error().message());
  cred.EnrollmentToken = *token;
  if (auto saved = saveCredential(cfg.CredentialFile, cred); !saved) {
    return fail("failed to save enrollment token: " + saved.error().message());
  }
  return {};
}

// The credential for `cfg`: at a start the file's. At a reload the one in use
// carries over while credential_file names the same path; a new path is read, and
// when it holds no credential the one in use is saved there, so that the bridge
// keeps its identity (a restart would find it there too).
Result<Credential> credentialFor(const Config& cfg, const DaemonSettings* running) {
  if (running != nullptr && running->cfg.CredentialFile == cfg.CredentialFile) {
    return running->cred;
  }
  // A credential that exists but cannot be read may hold an issued secret: the
  // start ends here rather than make a new token and save it over the file.
  Result<Credential> loaded = loadCredential(cfg.CredentialFile);
  if (!loaded || running == nullptr || *loaded != Credential{} || running->cred == Credential{}) {
    return loaded;
  }
  if (Status saved = saveCredential(cfg.CredentialFile, running->cred); !saved) {
    return fail("failed to save credential to " + cfg.CredentialFile + ": " +
                saved.error().message());
  }
  return running->cred;
}

}  // namespace

Result<DaemonSettings> loadDaemonSettings(const std::string& configPath,
                                          const DaemonSettings* running) {
  std::vector<ConfigIssue> issues;
  Result<Config> loaded = loadConfig(configPath, &issues);
  if (!loaded) return fail("config error: " + loaded.error().message());
  DaemonSettings settings{std::move(*loaded), {}};
  const Config& cfg = settings.cfg;
  for (const ConfigIssue& issue : issues) {
    logLine("warning: " + configPath + ":" + std::to_string(issue.line) + ": " + issue.text);
  }
  if (cfg.InsecureTLS) logLine("warning: " + std::string(kInsecureTLSWarning));
  warnAboutExposedSecret(configPath, cfg);

  Result<Credential> cred = credentialFor(cfg, running);
  if (!cred) return fail(cred.error());
  settings.cred = std::move(*cred);
  warnAboutOverriddenDeviceID(cfg, settings.cred);
  if (Status token = ensureEnrollmentToken(cfg, settings.cred); !token) return fail(token.error());
  return settings;
}

int runDaemon(const std::string& program, const std::vector<std::string>& args) {
  const CommandLine cmd = parseCommandLine(args);
  if (cmd.action == CommandLine::Action::kHelp) {
    (void)writeAll(STDERR_FILENO, usageText(program));
    return 0;
  }
  if (cmd.action == CommandLine::Action::kVersion) {
    return writeAll(STDOUT_FILENO, versionText()) ? 0 : 1;
  }
  if (cmd.action == CommandLine::Action::kBad) {
    (void)writeAll(STDERR_FILENO, escapeControls(cmd.error) + "\n" + usageText(program));
    return 2;
  }
  if (cmd.check) return runSetupCheck(cmd.configPath, cmd.ignored);
  if (!cmd.ignored.empty()) logLine("warning: " + ignoredArgumentsText(cmd.ignored));
  // A reload asked for while the daemon starts waits for the loop, which takes it up:
  // SIGHUP's default action would end the daemon, and systemd counts that end as a
  // clean exit, never restarted.
  sigset_t reload;
  sigemptyset(&reload);
  sigaddset(&reload, SIGHUP);
  sigprocmask(SIG_BLOCK, &reload, nullptr);

  Result<DaemonSettings> settings = loadDaemonSettings(cmd.configPath, nullptr);
  if (!settings) {
    logLine(settings.error().message());
    return 1;
  }
  logLine("starting quorvel-cbridge " + describeRun(settings->cfg, settings->cred));

  const std::string configPath = cmd.configPath;
  return runScheduler(std::move(*settings), [configPath](const DaemonSettings& running) {
    return loadDaemonSettings(configPath, &running);
  });
}

}  // namespace quorvel
