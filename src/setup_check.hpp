// The -check mode: loads the settings and the credential as the start-up does, then
// tests, in this order, the settings, the bridge's netwatch report, the RNCP INI
// file and the connection to the service, one result per test. It writes no file,
// sends the service no HTTP request (no enrollment, no webhook), however the
// bridge's URL or its redirects name the service's address, and logs nothing but a
// configuration error. The service is reached (its connection, no request) before
// the bridge's report is fetched; its result is told last all the same.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "settings/config.hpp"

namespace quorvel {

struct CheckResult {
  bool ok = false;
  std::string what;      // "settings", "bridge report", "rncp ini" or "service"
  std::string detail;    // what was found, or the error; never a secret
  bool warning = false;  // ok, but something to know (insecure_tls)
};

// "ok    <what>: <detail>", "warn  <what>: <detail>" or "FAIL  <what>: <detail>",
// without a line break: control characters are escaped (escapeControls), and a
// line over kMaxLogLineBytes - 1 bytes is cut to that length (cutToLength).
std::string formatCheckResult(const CheckResult& result);

// Runs the four tests on settings loaded from `configPath` and hands each result
// to `report` as soon as it is known. The settings test fails, with one more
// result for each, when `issues` names parts of the file that are not used as
// written (settings/config.hpp); insecure_tls adds a warning to it.
void checkSetup(const Config& cfg, const std::string& configPath,
                const std::function<void(const CheckResult&)>& report,
                const std::vector<ConfigIssue>& issues = {});

// The whole mode: loads `configPath`, prints one line per result on standard output
// and returns the exit status, 0 when every test is ok and 1 otherwise. Settings
// that cannot be loaded fail every test (the later ones as not checked) and are
// also logged as "config error: ..." on standard error, as at start-up. Arguments
// that the command line ignored (`ignored`) fail every test too: the file meant
// may be another than the one that would be checked.
int runSetupCheck(const std::string& configPath, const std::vector<std::string>& ignored = {});

}  // namespace quorvel
