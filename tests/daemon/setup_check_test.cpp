// The setup check in process, against in-process bridges and services: each test's
// ok and FAIL lines, and that nothing is sent, saved or logged.
#include "setup_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "collect/lastheard.hpp"
#include "common/build_config.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "service/http.hpp"
#include "service/trust.hpp"
#include "settings/credential.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/test_certs.hpp"

namespace quorvel {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestPKI;

const std::string kDefaultHost(defaultServiceHost);
// Four keys lie in two sections, and the tests expect all four values to be masked, the plain "a"
// and "name" as well as "password". A key added here changes the "4 values" in the expected lines;
// the byte count follows by itself through strlen.
constexpr const char* kRNCP = "[General]\npassword = hunter2\n[Passwords]\na=1\nb=2\nname=x\n";

// Fixture that sets a complete Config against two local servers and turns one run of checkSetup
// into its printed lines. The tests change cfg, the files in dir or the bridge's answer, then
// compare lines by position: 0 settings, 1 bridge report, 2 rncp ini, 3 service.
class SetupCheckTest : public ::testing::Test {
 protected:
  SetupCheckTest() {
    cfg.WebhookBaseURL = service.baseURL();
    cfg.CredentialFile = dir.file("state/credential.json");
    cfg.BaseURL = bridge.baseURL();
    cfg.CallMode = "netwatchfile";
    cfg.PollSeconds = 2;
    cfg.ProgressFile = dir.file("state/progress.json");
    cfg.RNCPINI = dir.file("rncp.ini");
    cfg.RawConfigPayloadFile = dir.file("state/raw.json");
    cfg.SendConfig = true;
    cfg.SanitizeConfig = true;
    // The handler reads reportStatus and report when a request arrives, so a test can change them
    // after construction, between one check and the next.
    bridge.on("GET", "/report", [this](const httplib::Request&, httplib::Response& res) {
      res.status = reportStatus;
      res.set_content(report, "text/plain");
    });
  }

  // Every result but the warnings, as printed; the warnings go to `warnings`.
  std::vector<std::string> check() {
    std::vector<std::string> lines;
    // Emptied at the start of a run, so after several runs in one test the list holds the warnings
    // of the last one.
    warnings.clear();
    checkSetup(cfg, "test.ini", [&](const CheckResult& r) {
      const std::string line = formatCheckResult(r);
      // These two ties hold the prefix to the flags: a plain pass prints "ok", a pass with a
      // warning prints "warn", and a failed result may begin with neither.
      EXPECT_EQ(r.ok && !r.warning, line.starts_with("ok    "));
      EXPECT_EQ(r.ok && r.warning, line.starts_with("warn  "));
      (r.warning ? warnings : lines).push_back(line);
    });
    // A run gives four results besides warnings even where a step fails, so a failing step neither
    // ends the run nor shifts the lines after it. The fixed indexes in the tests rest on this.
    EXPECT_EQ(lines.size(), 4u);
    return lines;
  }

  // Runs the whole check again on each call, so it fetches the report and connects to the service
  // once more. Tests that count requests or compare several lines of one run have to bear that in
  // mind. A missing line makes at() throw rather than read past the end.
  std::string line(size_t index) { return check().at(index); }

  TempDir dir;
  TestHttpServer bridge;
  TestHttpServer service;
  Config cfg;
  std::vector<std::string> warnings;
  // Collects what is logged while the test runs, so that a test can demand that the check reports
  // through its results and leaves the log empty.
  LogCapture log;
  int reportStatus = 200;
  // Four raw lines that the tests count as 3: " b" with its carriage return is taken as "b" again,
  // which covers both the trimming and the repeat.
  std::string report = "a\nb\n b\r\nc\n";
};

// The one test that compares all four lines in full, so a change of wording or field order shows
// here first. Afterwards it looks at the servers, the log and the files for side effects.
TEST_F(SetupCheckTest, AWorkingSetupIsOkAndNothingIsSentOrWritten) {
  dir.write("rncp.ini", kRNCP);
  cfg.SharedSecret = "configured-secret-value";
  cfg.DeviceID = "dev-1";
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0755), 0);
  // Two hashes are stored but just one belongs to a line of the report, "a". The expected "3
  // lines, 1 already taken" therefore counts matches, not the size of the stored list.
  saveState(cfg.ProgressFile, State{{sha256Hex("a"), sha256Hex("gone")}, true});
  const std::string progressBefore = testing::readFileOrEmpty(cfg.ProgressFile);

  EXPECT_THAT(check(),
              ElementsAre("ok    settings: test.ini: webhook_base_url=" + service.baseURL() +
                              " device=dev-1 enrolled=true shared_secret=set (configured) "
                              "enrollment_token=unset call_mode=netwatchfile poll_seconds=2 "
                              "retry_failed_rows=false send_config=true sanitize_config=true "
                              "insecure_tls=false credential_file=" +
                              cfg.CredentialFile + " progress_file=" + cfg.ProgressFile +
                              " idle_polls=true",
                          "ok    bridge report: " + bridge.baseURL() +
                              "/report?netwatchfile: 3 lines, 1 already taken (progress_file " +
                              cfg.ProgressFile + ")",
                          "ok    rncp ini: " + cfg.RNCPINI + ": " +
                              std::to_string(std::strlen(kRNCP)) + " bytes, 4 values masked",
                          "ok    service: " + service.baseURL() + ": TCP connect to 127.0.0.1:" +
                              std::to_string(service.port()) + " ok (plain http, no TLS)"));

  // The service step opens a TCP connection and closes it without a request, so the count stays 0,
  // while the report is fetched exactly once.
  EXPECT_EQ(service.requestCount(), 0u);
  EXPECT_EQ(bridge.requestCount(), 1u);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  // The report held "b" and "c", which the file lacks, and the file holds "gone", which the report
  // lacks. Equal bytes show that the check neither adds the new lines nor drops the old hash.
  EXPECT_EQ(testing::readFileOrEmpty(cfg.ProgressFile), progressBefore);
  // The settings line says enrollment_token=unset, and it has to stay so: the check makes no
  // token, where a first start of the daemon would make one and save it.
  EXPECT_FALSE(testing::fileExists(cfg.CredentialFile));
  EXPECT_FALSE(testing::fileExists(cfg.RawConfigPayloadFile));
}

// Crosses configured values with cached ones. A cached device id wins over the configured one, but
// a configured secret wins over the issued one; a secret from either source gives enrolled=true,
// and a token alone does not.
TEST_F(SetupCheckTest, SettingsShowSecretsOnlyAsSetOrUnset) {
  // Each wanted text begins and ends with a space, so a field must match to its end: "device=xyz "
  // would not accept a longer id or an added remark.
  struct Case {
    std::string name;
    std::string configuredSecret, configuredDevice;
    std::string cachedDevice, cachedToken, cachedSecret;
    std::string want;
  } cases[] = {
      {"nothing yet", "", "", "", "", "",
       " device=unassigned enrolled=false shared_secret=unset enrollment_token=unset "},
      {"token only", "", "abc", "", "tok-value", "",
       " device=abc enrolled=false shared_secret=unset enrollment_token=set "},
      {"issued secret and device", "", "abc", "xyz", "tok-value", "issued-val",
       " device=xyz (issued; configured device_id abc is ignored) enrolled=true "
       "shared_secret=set (issued) enrollment_token=set "},
      {"configured secret wins", "configured-val", "xyz", "xyz", "", "issued-val",
       " device=xyz enrolled=true shared_secret=set (configured) enrollment_token=unset "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.SharedSecret = c.configuredSecret;
    cfg.DeviceID = c.configuredDevice;
    Credential cached;
    cached.DeviceID = c.cachedDevice;
    cached.EnrollmentToken = c.cachedToken;
    cached.SharedSecret = c.cachedSecret;
    // Each case overwrites the file of the one before, empty fields included. No test step makes
    // state/ here, so the save has to create the directory itself.
    ASSERT_TRUE(saveCredential(cfg.CredentialFile, cached));
    const std::string settings = line(0);
    EXPECT_THAT(settings, AllOf(StartsWith("ok    settings: "), HasSubstr(c.want)));
    // All three values are looked for in each case, whichever of them the case sets, so a new case
    // needs no list of its own as long as it uses these same values.
    for (const char* secret : {"tok-value", "issued-val", "configured-val"}) {
      EXPECT_THAT(settings, Not(HasSubstr(secret)));
    }
  }
}

TEST_F(SetupCheckTest, PasswordsInURLsAreMasked) {
  dir.write("rncp.ini", kRNCP);
  const auto withUser = [](const std::string& url, const std::string& userinfo) {
    return "http://" + userinfo + "@" + url.substr(std::strlen("http://"));
  };
  cfg.BaseURL = withUser(bridge.baseURL(), "op:bridge-pw");
  cfg.WebhookBaseURL = withUser(service.baseURL(), "svc:svc-pw");

  const std::vector<std::string> lines = check();
  EXPECT_THAT(lines[0], HasSubstr("webhook_base_url=" + withUser(service.baseURL(), "svc:***")));
  // The "ok" and the line count matter as much as the mask: the bridge was reached through the URL
  // with its password, so masking changes what is printed and not what is used.
  EXPECT_THAT(lines[1], StartsWith("ok    bridge report: " + withUser(bridge.baseURL(), "op:***") +
                                   "/report?netwatchfile: 3 lines"));
  EXPECT_THAT(lines[3], StartsWith("ok    service: " + withUser(service.baseURL(), "svc:***")));
  for (const std::string& l : lines) {
    EXPECT_THAT(l, AllOf(Not(HasSubstr("bridge-pw")), Not(HasSubstr("svc-pw"))));
  }
}

// Every form of a password that libcurl reads is masked, and so is one in a URL that
// it cannot read.
TEST_F(SetupCheckTest, PasswordsInEveryFormAreMasked) {
  dir.write("rncp.ini", kRNCP);
  // Host and port without the scheme, because the cases bring their own odd spellings of the
  // scheme and its slashes.
  const std::string bridgeHost = bridge.baseURL().substr(std::strlen("http://"));
  const std::string serviceHost = service.baseURL().substr(std::strlen("http://"));
  struct Case {
    std::string before, password;  // the URL up to the password, and the password
  } cases[] = {
      {"http:/op:", "Pw9"},    {"http:///op:", "Pw9"},  {"http://op:", "Pw9#x"},
      {"http://op:", "Pw9/x"}, {"http://op:", "Pw9?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + c.password);
    cfg.BaseURL = c.before + c.password + "@" + bridgeHost;
    cfg.WebhookBaseURL = c.before + c.password + "@" + serviceHost;
    const std::vector<std::string> lines = check();
    EXPECT_THAT(lines[0], HasSubstr("webhook_base_url=" + c.before + "***@" + serviceHost + " "));
    // The text begins after the "ok" or "FAIL" on purpose: whether a form can be fetched is left
    // open, and the mask has to hold in both outcomes.
    EXPECT_THAT(lines[1], HasSubstr(" bridge report: " + c.before + "***@" + bridgeHost +
                                    "/report?netwatchfile: "));
    EXPECT_THAT(lines[3], HasSubstr(" service: " + c.before + "***@" + serviceHost + ": "));
    // "Pw9" begins the password in each case, so a mask that covers just the part after '#', '/'
    // or '?' is caught too, as is a password repeated in an error text.
    for (const std::string& l : lines) EXPECT_THAT(l, Not(HasSubstr("Pw9")));
  }
}

// The check sends the service no request, not even as the bridge: a redirect of the
// report to the service's origin is not followed, and a report on that origin is
// not fetched.
TEST_F(SetupCheckTest, TheReportIsNeverFetchedFromTheServicesOrigin) {
  // A third server that is neither bridge nor service. It shows that redirects as such are still
  // followed and that the refusal is aimed at the service.
  TestHttpServer elsewhere;
  elsewhere.on("GET", "/moved", [](auto&, auto& res) { res.set_content("x\ny\n", "text/plain"); });
  std::string location;
  // Takes the place of the fixture's report handler. It reads location through a reference, so the
  // loop has to set it before it runs the check.
  bridge.on("GET", "/report", [&](auto&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  });
  const std::string url = bridge.baseURL() + "/report?netwatchfile";
  const std::string port = std::to_string(service.port());
  // base is where the check looks for the report, and location is where the bridge redirects it. A
  // URL that spells the service's origin is refused by comparing origins, even with "HTTP" in
  // capitals; "localhost" or a mapped IPv6 address passes that comparison and is stopped by the
  // address connected to. The two kinds of refusal have different texts, so the rows tell which
  // one acted.
  struct Case {
    std::string base, location, want;
  } cases[] = {
      {bridge.baseURL(), service.baseURL() + "/webhook/cbridge/enroll",
       "FAIL  bridge report: " + url +
           ": redirect to the service's origin not followed in check mode: " + service.baseURL() +
           "/webhook/cbridge/enroll"},
      {bridge.baseURL(), "HTTP://127.0.0.1:" + std::to_string(service.port()) + "/x?y",
       "FAIL  bridge report: " + url +
           ": redirect to the service's origin not followed in check mode: " + service.baseURL() +
           "/x?y"},
      {bridge.baseURL(), elsewhere.baseURL() + "/moved",
       "ok    bridge report: " + url + ": 2 lines, 0 already taken"},
      {service.baseURL(), "",
       "FAIL  bridge report: " + service.baseURL() +
           "/report?netwatchfile: not fetched in check mode: on the service's origin"},
      // Other names of the service's address: the address connected to decides.
      {bridge.baseURL(), "http://localhost:" + port + "/x",
       "FAIL  bridge report: " + url +
           ": not fetched in check mode: connected to the service at 127.0.0.1 port " + port},
      {bridge.baseURL(), "http://[::ffff:127.0.0.1]:" + port + "/x",
       "FAIL  bridge report: " + url + ": not fetched in check mode: connected to the service at "},
      {"http://localhost:" + port, "",
       "FAIL  bridge report: http://localhost:" + port +
           "/report?netwatchfile: not fetched in check mode: connected to the service at "},
      // The unspecified address reaches this machine too.
      {bridge.baseURL(), "http://0.0.0.0:" + port + "/x",
       "FAIL  bridge report: " + url + ": not fetched in check mode: connected to the service at "},
      // Refused where the service does not listen on IPv6: either way, not fetched.
      {bridge.baseURL(), "http://[::]:" + port + "/x", "FAIL  bridge report: " + url + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.location);
    cfg.BaseURL = c.base;
    location = c.location;
    // A prefix is enough, since the address that follows "connected to the service at" may be
    // written differently for the IPv6 and unspecified forms.
    EXPECT_THAT(line(1), StartsWith(c.want));
  }
  // Counted over the whole table: connections to the service were made, but no request went out on
  // them. The one request to the other server is the case whose redirect is followed.
  EXPECT_EQ(service.requestCount(), 0u);
  EXPECT_EQ(elsewhere.requestCount(), 1u);
}

// Each line is at most as long as a log line, whatever the answers and values it
// quotes; each of those is cut at 4096 bytes with a marker of what was cut.
TEST_F(SetupCheckTest, LinesOfBoundedLength) {
  // An error status makes the step quote the answer's body in its line, which is how a long text
  // from the bridge gets there.
  reportStatus = 503;
  report = std::string(5000, '\x01');  // read up to 4096 bytes, each escaped to four
  // Of 9000 bytes the first 4096 are kept, so the marker has to say 9000 - 4096 = 4904.
  cfg.DeviceID = std::string(9000, 'd');
  const std::vector<std::string> lines = check();
  // The 1 stands for the line break that ends the line. The message shows 80 characters, so a
  // failure does not print the whole long line.
  for (const std::string& l : lines) EXPECT_LE(l.size() + 1, kMaxLogLineBytes) << l.substr(0, 80);
  EXPECT_THAT(lines[0], HasSubstr(" device=" + std::string(4096, 'd') + "... [4904 bytes cut] "));
  // After escaping, up to 4096 bytes grow to as many as 16384, so this cut falls on the escaped
  // text. The expression leaves the number open but must match the whole line, which puts the
  // marker at its very end.
  EXPECT_THAT(lines[1], AllOf(StartsWith("FAIL  bridge report: " + bridge.baseURL() +
                                         "/report?netwatchfile: netwatchfile returned 503: \\x01"),
                              ::testing::MatchesRegex(".*\\.\\.\\. \\[[0-9]+ bytes cut\\]")));
}

// A credential file that exists but cannot be read has to fail the settings line with the path and
// the reason, rather than pass as "no credential yet".
TEST_F(SetupCheckTest, SettingsFailWhenTheCredentialFileCannotBeRead) {
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0755), 0);
  // A fifo without a writer blocks a plain open for reading, so that case also shows that the
  // check does not hang. The large file is 1048577 bytes, one over the bound.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  } cases[] = {
      {"directory", [&] { ASSERT_EQ(mkdir(cfg.CredentialFile.c_str(), 0755), 0); },
       "Is a directory"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(cfg.CredentialFile.c_str(), 0600), 0); },
       "not a regular file"},
      {"over 1 MiB", [&] { dir.write("state/credential.json", std::string(1024 * 1024 + 1, ' ')); },
       "file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases leave a directory, a fifo or a file at the same path, and mkdir and mkfifo both
    // fail if something is there. remove_all clears each kind and accepts a missing path, as in
    // the first turn.
    std::filesystem::remove_all(cfg.CredentialFile);
    // An ASSERT inside arrange ends the lambda but not the test, so after a failed arrangement the
    // comparisons below still run and may fail as well.
    c.arrange();
    std::vector<std::string> lines = check();
    EXPECT_EQ(lines[0], "FAIL  settings: cannot read credential file " + cfg.CredentialFile + ": " +
                            c.reason);
    EXPECT_THAT(lines[1], StartsWith("ok    bridge report: "));  // the later tests still run
  }
}

TEST_F(SetupCheckTest, BridgeReportFailuresNameTheURLAndTheError) {
  const std::string url = bridge.baseURL() + "/report?netwatchfile";
  // The error status quotes the body with its line breaks escaped, so the result stays one line.
  // With an unreadable progress file the fetch itself succeeded, and the line says so with "3
  // lines" before it names the file.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"error status", [&] { reportStatus = 503; },
       "FAIL  bridge report: " + url + ": netwatchfile returned 503: a\\nb\\n b\\r\\nc"},
      {"unsupported call mode", [&] { cfg.CallMode = "mqtt"; },
       "FAIL  bridge report: unsupported call_mode: mqtt"},
      {"nothing listens", [&] { cfg.BaseURL = "http://127.0.0.1:9"; },
       "FAIL  bridge report: http://127.0.0.1:9/report?netwatchfile: failed to connect to "
       "127.0.0.1 "
       "port 9"},
      {"progress file unreadable",
       [&] {
         // The reset at the end of the loop does not undo these directories. The case stands last
         // for that reason: one added after it would still find a directory at the progress path.
         ASSERT_EQ(mkdir(dir.file("state").c_str(), 0755), 0);
         ASSERT_EQ(mkdir(cfg.ProgressFile.c_str(), 0755), 0);
       },
       "FAIL  bridge report: " + url + ": 3 lines; progress_file " + cfg.ProgressFile + ": read " +
           cfg.ProgressFile + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_THAT(line(1), StartsWith(c.want));
    // Puts back what an arrangement may have changed, so each case starts from the working bridge
    // and fails for its own reason alone.
    reportStatus = 200;
    cfg.CallMode = "netwatchfile";
    cfg.BaseURL = bridge.baseURL();
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SetupCheckTest, RNCPINIOkAndFailForms) {
  const std::string path = cfg.RNCPINI;
  // With uploads off the file is not looked at, so the step passes though none exists. With
  // masking off the step still counts what would have been masked, which tells the user what goes
  // out in the clear.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"uploads off", [&] { cfg.SendConfig = false; },
       "ok    rncp ini: not checked (send_config is off)"},
      {"sanitising off",
       [&] {
         dir.write("rncp.ini", kRNCP);
         cfg.SanitizeConfig = false;
       },
       "ok    rncp ini: " + path + ": " + std::to_string(std::strlen(kRNCP)) +
           " bytes, sent unmasked (sanitize_config is off; 4 values would be masked)"},
      {"missing", [] {}, "FAIL  rncp ini: stat " + path + ": no such file or directory"},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
       "FAIL  rncp ini: config path is a directory: " + path},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
       "FAIL  rncp ini: config path is not a regular file: " + path},
      {"over the bound",
       [&] {
         // truncate does not create a file, so an empty one is written first. It is then stretched
         // to 16777217 bytes, one over the bound, without that much data being written.
         dir.write("rncp.ini", "");
         ASSERT_EQ(truncate(path.c_str(), 16 * 1024 * 1024 + 1), 0);
       },
       "FAIL  rncp ini: " + path + ": file is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two cases turn these off, and the rest need them on. The two calls that follow
    // clear the path: unlink takes a file or fifo, rmdir an empty directory, and the one that does
    // not apply fails without harm.
    cfg.SendConfig = true;
    cfg.SanitizeConfig = true;
    (void)::unlink(path.c_str());
    (void)::rmdir(path.c_str());
    c.arrange();
    // Compares the complete line, so nothing may be added after the reason.
    EXPECT_EQ(line(2), c.want);
  }
}

// Parses "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds.
std::optional<time_t> parseUTC(const std::string& text) {
  // Zeroed because strptime sets just the fields named in the format and leaves the others as they
  // were.
  struct tm when {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &when);
  // A null end means that the text does not fit the format; a character left at end means that
  // something follows the "Z". Both give no value instead of a wrong time.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC. mktime would take them as local time and shift the result by
  // the zone of the machine running the test.
  return timegm(&when);
}

// Takes one server through three kinds of trust: the built-in pool for the default host, the
// system roots for another host, and no verification. The same certificate passes, fails and
// passes again.
TEST_F(SetupCheckTest, ServiceTLSNamesTheTrustTheSubjectAndTheExpiry) {
  TestPKI pki;
  TestPKI::ServerFiles files = pki.issueServer(TestPKI::Issuer::Intermediate, true, {kDefaultHost});
  TestHttpServer tls(files.certChainFile, files.keyFile);
  // The pool is built from the test's own root, which is what lets the chain below it verify. The
  // override puts this pool in use for as long as usePool lives.
  TrustPool pool([&] { return buildTrustPool(pki.rootPEM(), [](X509_STORE*) {}); });
  ScopedTrustPoolOverride usePool(pool);
  ScopedHostRedirect redirect(kDefaultHost, "127.0.0.1");
  const std::string port = std::to_string(tls.port());

  // The port is the test server's, not the usual one, and the built-in pool is still expected: the
  // choice follows the host name and not the port.
  cfg.WebhookBaseURL = "https://" + kDefaultHost + ":" + port;
  const std::string builtin = line(3);
  std::smatch m;
  // The whole line must match. The one group takes the expiry as it was printed, to be parsed and
  // compared below.
  ASSERT_TRUE(std::regex_match(
      builtin, m,
      std::regex("ok    service: https://" + kDefaultHost + ":" + port + ": TLS handshake with " +
                 kDefaultHost + ":" + port +
                 " ok; trust: built-in pool; subject: CN=test server; expires: (\\S+)")))
      << builtin;
  // The test certificates are valid for a day from now.
  std::optional<time_t> expires = parseUTC(m[1]);
  ASSERT_TRUE(expires) << m[1];
  // The difference must lie within an hour of 86400 seconds, which leaves room for a slow run or a
  // certificate dated slightly back. A local time printed with a "Z" would fall outside in zones
  // more than an hour from UTC.
  EXPECT_NEAR(static_cast<double>(*expires - std::time(nullptr)), 86400.0, 3600.0);

  // Another host meets the system roots, which do not hold the test CA.
  cfg.WebhookBaseURL = tls.baseURLWithHost("localhost");
  EXPECT_THAT(line(3),
              AllOf(StartsWith("FAIL  service: " + cfg.WebhookBaseURL + ": trust: system roots; "),
                    HasSubstr("SSL certificate problem: unable to get local issuer certificate")));

  // The URL is still the "localhost" one that has just failed, so the pass that follows comes from
  // this switch alone.
  cfg.InsecureTLS = true;
  EXPECT_THAT(line(3), StartsWith("ok    service: " + cfg.WebhookBaseURL +
                                  ": TLS handshake with localhost:" + port +
                                  " ok; trust: verification off (insecure_tls); subject: "
                                  "CN=test server; expires: "));
  // One entry, because the list holds the last run's warnings. The warning is a result of its own
  // beside the four lines, and the service line stays "ok".
  EXPECT_THAT(warnings, ElementsAre("warn  settings: insecure_tls is true: the service's TLS "
                                    "certificate and host name are not checked, so anyone on the "
                                    "network path can read and change what is sent"));

  // Three handshakes were tried and no HTTP request followed one of them.
  EXPECT_EQ(tls.requestCount(), 0u);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SetupCheckTest, AnUnusableBuiltInPoolIsReportedNotLogged) {
  TestPKI pki;
  TestPKI::ServerFiles files = pki.issueServer(TestPKI::Issuer::Root, false, {kDefaultHost});
  TestHttpServer tls(files.certChainFile, files.keyFile);
  // The text holds no certificate, so building the pool fails. The step then goes on with the
  // system roots and has to name the cause in its own line, since the log must stay empty.
  TrustPool broken([] { return buildTrustPool("no certificate here", [](X509_STORE*) {}); });
  ScopedTrustPoolOverride usePool(broken);
  ScopedHostRedirect redirect(kDefaultHost, "127.0.0.1");

  cfg.WebhookBaseURL = "https://" + kDefaultHost + ":" + std::to_string(tls.port());
  // The rest of the certificate error is left open. What matters is that the handshake was still
  // tried with verification on and refused the test CA.
  EXPECT_THAT(line(3),
              AllOf(StartsWith("FAIL  service: " + cfg.WebhookBaseURL +
                               ": trust: system roots (bundled Quorvel CA trust unavailable: "
                               "failed to append bundled Quorvel CA bundle); "),
                    HasSubstr("SSL certificate problem: ")));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SetupCheckTest, ServiceThatCannotBeReachedFails) {
  // The https case names the trust even though the connection failed before a handshake, while
  // plain http has no trust to name.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:9",
       "FAIL  service: http://127.0.0.1:9: failed to connect to 127.0.0.1 port 9"},
      {"https://127.0.0.1:9",
       "FAIL  service: https://127.0.0.1:9: trust: system roots; failed to connect to 127.0.0.1 "
       "port 9"},
      {"ftp://127.0.0.1", "FAIL  service: ftp://127.0.0.1: unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    cfg.WebhookBaseURL = c.url;
    EXPECT_THAT(line(3), StartsWith(c.want));
  }
}

TEST_F(SetupCheckTest, ASaveIntervalIsShownWhereItIsSet) {
  // The first test leaves this unset and expects no such field, so a value shows up only where it
  // is set, between progress_file and idle_polls.
  cfg.ProgressSaveSeconds = 60;
  EXPECT_THAT(line(0), EndsWith(" progress_file=" + cfg.ProgressFile +
                                " progress_save_seconds=60 idle_polls=true"));
}

TEST_F(SetupCheckTest, AProgressFileOverItsBoundFailsTheBridgeStep) {
  // The daemon reads it as no list at all, so every line of the report counts as new.
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0755), 0);
  // The file starts as a valid list that holds "a". Without the bound the step could read "1
  // already taken", so the failure comes from the size and not from the content.
  saveState(cfg.ProgressFile, State{{sha256Hex("a")}, true});
  // Adds zero bytes up to one byte over the bound. The expected text spells the bound as 33554432,
  // so a change of the constant has to be made there as well.
  ASSERT_EQ(truncate(cfg.ProgressFile.c_str(), kMaxProgressFileBytes + 1), 0);
  EXPECT_EQ(line(1), "FAIL  bridge report: " + bridge.baseURL() +
                         "/report?netwatchfile: 3 lines; progress_file " + cfg.ProgressFile + ": " +
                         cfg.ProgressFile + ": file is larger than 33554432 bytes");
}

}  // namespace
}  // namespace quorvel
