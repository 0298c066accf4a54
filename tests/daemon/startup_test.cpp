// The start-up as a real process: exit statuses, the start line, the device-id
// warning and the enrollment token file.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "common/version.hpp"
#include "daemon/daemon_fixture.hpp"
#include "support/files.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"

namespace quorvel::testing {
namespace {

using ::testing::ElementsAre;

// An upper bound for each wait and not a pause: a daemon that answers sooner lets the test go on
// at once.
constexpr auto kLimit = 20s;

// Fixture for tests that run the real binary. The service answers enrollment with "pending", which
// keeps the daemon running without approval and gives a log line to wait for before it is stopped.
class StartupTest : public DaemonTest {
 protected:
  void SetUp() override { answerEnrollment(R"({"status":"pending"})"); }

  // Runs until the start-up enrollment has been answered (the stop signals are
  // registered by then), then stops the daemon with SIGTERM.
  std::vector<std::string> runUntilStarted(const std::string& config) {
    auto daemon = startDaemon(config);
    // EXPECT and not ASSERT, as an ASSERT cannot be used in a function that returns a value. If
    // the line does not come, the daemon is still stopped and its messages returned.
    EXPECT_TRUE(daemon->waitForStderr("bridge enrollment pending", kLimit)) << daemon->stderrText();
    daemon->signal(SIGTERM);
    // Status 0 shows that the signal was handled. A SIGTERM sent before the handler stands would
    // kill the process instead, which is why the wait for the log line comes first.
    EXPECT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();
    return daemon->logMessages();
  }

  // The "enrollment_token" of a JSON text.
  static std::string tokenIn(const std::string& json) {
    // at() and get() throw on a missing key or a value that is not a string, so a malformed text
    // fails the test instead of comparing as empty.
    return nlohmann::json::parse(json).at("enrollment_token").get<std::string>();
  }
};

// Asking for help is no error, so the status is 0, though the text goes to standard error just as
// after a bad command line.
TEST_F(StartupTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    ChildProcess p(QUORVEL_BINARY, {flag}, dir.path());
    EXPECT_EQ(p.wait(kLimit), 0) << flag;
    EXPECT_NE(p.stderrText().find("path to quorvel-cbridge.ini"), std::string::npos);
  }
}

TEST_F(StartupTest, VersionGoesToStandardOutput) {
  for (const char* flag : {"-version", "--version"}) {
    // none.ini does not exist. Status 0 and an empty standard error show that the version is
    // printed without the configuration being read.
    ChildProcess p(QUORVEL_BINARY, {flag, "-config", dir.file("none.ini")}, dir.path());
    EXPECT_EQ(p.wait(kLimit), 0) << flag;
    EXPECT_EQ(p.stdoutText(), "quorvel-cbridge " + std::string(collectorVersion) + "\n");
    EXPECT_EQ(p.stderrText(), "");
  }
}

// Holds the order of the first lines: command line, then the configuration file, then the TLS
// setting, and the start line after these warnings. None of the mistakes keeps the daemon from
// running.
TEST_F(StartupTest, WarnsOfIgnoredArgumentsTyposAndInsecureTLSThenRuns) {
  const std::string path = writeConfig("insecure_tls = yes\ndevice_id = dev-1",
                                       "poll_seconds = 2s\n[cbrigde]\nbase_url = http://x\n");
  // Options end at the first argument that is not one, here "/etc/other.ini". The "-h" after it is
  // therefore listed as ignored and does not print the help.
  auto daemon = std::make_unique<ChildProcess>(
      QUORVEL_BINARY, std::vector<std::string>{"-config", path, "/etc/other.ini", "-h"},
      dir.path());
  ASSERT_TRUE(daemon->waitForStderr("bridge enrollment pending", kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  ASSERT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();
  const std::vector<std::string> lines = daemon->logMessages();
  // Must be fatal: the range of five taken below would run past the end of a shorter list.
  ASSERT_GE(lines.size(), 5u) << daemon->stderrText();
  // The numbers 9 and 10 are places in the file that writeConfig produces, so a line added to its
  // text moves them. The misspelt section draws one warning, and the base_url in it takes no
  // effect.
  EXPECT_THAT(
      std::vector<std::string>(lines.begin(), lines.begin() + 5),
      ElementsAre(
          "warning: arguments after the options are ignored: \"/etc/other.ini\" \"-h\" "
          "(did you mean -config /etc/other.ini?)",
          "warning: " + path +
              ":9: [cbridge] poll_seconds = \"2s\" is not a whole number; 2 is used instead",
          "warning: " + path + ":10: unknown section [cbrigde], not read (did you mean [cbridge]?)",
          "warning: insecure_tls is true: the service's TLS certificate and host name are "
          "not checked, so anyone on the network path can read and change what is sent",
          "starting quorvel-cbridge device=dev-1 mode=netwatchfile enrolled=false"));
}

// A wrong command line gives status 2, apart from the 1 of a configuration that cannot be used.
// The error must be the very first text, without a time stamp, and the usage follows it.
TEST_F(StartupTest, BadCommandLineExitsTwoWithErrorAndUsage) {
  struct Case {
    std::string arg;
    std::string error;
  } cases[] = {
      {"-bogus", "flag provided but not defined: -bogus"},
      {"-config", "flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    ChildProcess p(QUORVEL_BINARY, {c.arg}, dir.path());
    EXPECT_EQ(p.wait(kLimit), 2) << c.arg;
    const std::string err = p.stderrText();
    EXPECT_TRUE(err.starts_with(c.error + "\n")) << err;
    EXPECT_NE(err.find("Usage of quorvel-cbridge"), std::string::npos) << err;
  }
}

TEST_F(StartupTest, MissingConfigurationLogsOneLineAndExitsOne) {
  // No option is given and the test's directory holds no configuration file, so the search for a
  // default one has to fail.
  ChildProcess p(QUORVEL_BINARY, {}, dir.path());
  EXPECT_EQ(p.wait(kLimit), 1);
  std::string err = p.stderrText();
  // The whole of standard error must be one stamped line: neither part around the file name may
  // hold a line break, so a second line or a usage text fails the match.
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config error: [^\n]*quorvel-cbridge\.ini[^\n]*\n)")))
      << err;
  // The start ended before it wrote something: not even the state directory was made.
  EXPECT_FALSE(fileExists(dir.file("state")));
}

TEST_F(StartupTest, InvalidConfigurationExitsOne) {
  // The second line lacks its '='. The error has to quote that line, so that the user can find it.
  // The path is given here in the "--config=" form.
  std::string path = dir.write("bad.ini", "[quorvel]\npoll_seconds 5\n");
  ChildProcess p(QUORVEL_BINARY, {"--config=" + path}, dir.path());
  EXPECT_EQ(p.wait(kLimit), 1);
  EXPECT_NE(p.stderrText().find("config error: key-value delimiter not found: poll_seconds 5"),
            std::string::npos)
      << p.stderrText();
}

// Without a secret the daemon needs a token of its own before it can enroll. The test follows that
// token from its making through its form on disk to a second start.
TEST_F(StartupTest, FirstStartMakesAndSavesAnEnrollmentToken) {
  auto lines = runUntilStarted(writeConfig());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "starting quorvel-cbridge device=unassigned mode=netwatchfile enrolled=false");
  EXPECT_EQ(lines.back(), "stopping quorvel-cbridge");

  std::string path = dir.file("state/credential.json");
  std::string text = readFileOrEmpty(path);
  // Matches the whole file, so the order of the keys, the indentation and the missing line break
  // at the end are all fixed. The token is 64 lower-case hex digits, the text form of 32 bytes.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\n  \"enrollment_token\": \"[0-9a-f]{64}\",\n  \"updated_at\": "
                       "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n\\}")))
      << text;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The token is a credential, so the
  // mode must be exactly 0600, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start keeps the token.
  runUntilStarted(writeConfig());
  // Compares the tokens and not the whole texts, so a new updated_at would not matter. A new token
  // would make the daemon a stranger to the service on each start.
  EXPECT_EQ(tokenIn(readFileOrEmpty(path)), tokenIn(text));
}

TEST_F(StartupTest, ABlankCachedTokenCountsAsPresent) {
  mkdir(dir.file("state").c_str(), 0755);
  // Two spaces: blank, but not empty. A check that trims first would take this as missing and
  // replace a token the service may already know.
  const std::string stored = R"({"enrollment_token":"  "})";
  dir.write("state/credential.json", stored);
  runUntilStarted(writeConfig());
  // Neither replaced nor saved again, and sent as it is stored.
  EXPECT_EQ(readFileOrEmpty(dir.file("state/credential.json")), stored);
  ASSERT_GE(service.requestCount(), 1u);
  // The body of the first request must carry both spaces, so the value is not trimmed on its way
  // out either.
  EXPECT_EQ(tokenIn(service.requests()[0].body), "  ");
}

// A configured secret counts as enrolled from the start, so no token is made and no credential
// file appears.
TEST_F(StartupTest, ConfiguredSecretNeedsNoToken) {
  const std::string config = writeConfig("shared_secret = s3cret\ndevice_id = dev-1");
  // With wider permissions the file would draw the warning about a readable secret, and lines[0]
  // would no longer be the start line.
  ASSERT_EQ(chmod(config.c_str(), 0600), 0);
  auto lines = runUntilStarted(config);
  EXPECT_EQ(lines[0], "starting quorvel-cbridge device=dev-1 mode=netwatchfile enrolled=true");
  EXPECT_FALSE(fileExists(dir.file("state/credential.json")));
}

TEST_F(StartupTest, SecretInAFileOthersCanReadGivesOneWarning) {
  // Ends before "enrolled=", which is true in the cases with a secret and false in the one
  // without.
  const std::string start = "starting quorvel-cbridge device=dev-1 mode=netwatchfile";
  // The rule the cases trace: a bit for others, or write permission for the group, warns; read
  // permission for the group does not. Without a secret in the file the mode does not matter.
  struct Case {
    mode_t mode;
    bool secret;
    std::string warning;  // empty: none
  } cases[] = {
      {0644, true, "(mode 0644)"},
      {0604, true, "(mode 0604)"},
      {0620, true, "(mode 0620)"},  // the group may change it
      {0640, true, ""},             // as a package installs it
      {0600, true, ""},
      {0644, false, ""},  // nothing to hide
  };
  for (const Case& c : cases) {
    // to_string prints the mode in decimal, so 0644 appears as 420 in the trace.
    SCOPED_TRACE(std::to_string(c.mode) + (c.secret ? " with" : " without") + " secret");
    const std::string config =
        writeConfig(c.secret ? "shared_secret = s3cret\ndevice_id = dev-1" : "device_id = dev-1");
    // Sets the mode outright after the file is written, so it does not depend on the umask or on
    // the mode left by the case before.
    ASSERT_EQ(chmod(config.c_str(), c.mode), 0);
    auto lines = runUntilStarted(config);
    ASSERT_GE(lines.size(), 2u);
    if (c.warning.empty()) {
      // rfind with position 0 tests for a prefix. The start line coming first shows that no
      // warning was put before it, and the count below that none came later.
      EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.starts_with("warning: "); }),
                0);
    } else {
      EXPECT_EQ(lines[0], "warning: " + config +
                              " is readable by other users and holds shared_secret " + c.warning);
      EXPECT_EQ(lines[1].rfind(start, 0), 0u) << lines[1];
      // The daemon kept running until it was stopped, and the warning still appears once in the
      // whole log.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 1);
    }
  }
}

// The id issued by the service wins, and the log says which configured value is ignored. The
// cached file has a token but no secret, hence enrolled=false.
TEST_F(StartupTest, CachedDeviceIDOverridesTheConfiguredOne) {
  mkdir(dir.file("state").c_str(), 0755);
  dir.write("state/credential.json", R"({"device_id":"xyz","enrollment_token":"t"})");
  // The mode is written in mixed case and expected in lower case in the start line, so it is
  // accepted whatever its case.
  auto lines = runUntilStarted(writeConfig("device_id = abc", "call_mode = NetWatchFile"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "ignoring configured device_id abc because cached server-issued device_id xyz "
            "already exists");
  EXPECT_EQ(lines[1], "starting quorvel-cbridge device=xyz mode=netwatchfile enrolled=false");
}

TEST_F(StartupTest, PlaceholderOrTheCachedDeviceIDGivesNoWarning) {
  mkdir(dir.file("state").c_str(), 0755);
  // Two ways to have no conflict: the first value is a placeholder nobody chose, the second is the
  // cached id itself. The start line still shows the cached id in both.
  for (const char* configured : {"bridge-test-1", "xyz"}) {
    dir.write("state/credential.json", R"({"device_id":"xyz","enrollment_token":"t"})");
    auto lines = runUntilStarted(writeConfig(std::string("device_id = ") + configured));
    ASSERT_FALSE(lines.empty()) << configured;
    EXPECT_EQ(lines[0], "starting quorvel-cbridge device=xyz mode=netwatchfile enrolled=false")
        << configured;
  }
}

// Answers and issued values may hold line breaks and terminal controls: each
// event stays one line with its own time stamp, and no forged line appears.
TEST_F(StartupTest, TextFromTheServiceCannotForgeALogLine) {
  // In these raw strings the backslashes reach the service's answer as JSON escapes. The daemon's
  // JSON parser turns them into real line breaks and a real escape character, which is the form in
  // which they could split or recolour a log line.
  answerEnrollment(
      R"({"status": "pending", "device_id": "dev-7\n2026/01/01 00:00:00 bridge approved )"
      R"((startup): device=x", "message": "wait\r\n2026/01/01 00:00:00 lastheard sent )"
      R"(rows=999\u001b[2J"})");
  auto daemon = startDaemon(writeConfig());
  ASSERT_TRUE(daemon->waitForStderr("bridge enrollment pending", kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(kLimit), 0);

  const std::string err = daemon->stderrText();
  // A time stamp at the start, then neither a carriage return nor an escape character up to the
  // end of the line.
  const std::regex event(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\r\x1b]*)");
  size_t lines = 0;
  // Walks the raw text and not the parsed messages, since a parser could hide a broken line. Each
  // line, the last one included, has to end with a line break.
  for (size_t from = 0; from < err.size(); ++lines) {
    const size_t end = err.find('\n', from);
    ASSERT_NE(end, std::string::npos) << err;
    const std::string line = err.substr(from, end - from);
    EXPECT_TRUE(std::regex_match(line, event)) << line;
    EXPECT_FALSE(line.ends_with("lastheard sent rows=999")) << line;
    from = end + 1;
  }
  // A line break must appear as a backslash and an "n", and the escape character as "\x1b", so the
  // reader sees what was sent.
  EXPECT_THAT(daemon->logMessages(),
              ::testing::IsSupersetOf(
                  {"server assigned device id (startup): dev-7\\n2026/01/01 00:00:00 bridge "
                   "approved (startup): device=x",
                   "bridge enrollment pending (startup): wait\\r\\n2026/01/01 00:00:00 "
                   "lastheard sent rows=999\\x1b[2J"}));
  EXPECT_EQ(daemon->logMessages().size(), lines);
}

// journald splits a stream line at 48 KiB and takes a "<N>" at the start of the rest
// as the priority of an entry of its own. Each text from the service is cut at
// 4096 bytes with a marker of what was cut, and no line comes near the split.
TEST_F(StartupTest, LongTextsFromTheServiceAreCutInTheLog) {
  const std::string forged = "<3>2026/01/01 00:00:00 bridge approved (scheduled): device=evil";
  // The forged text has 63 bytes, so the number is 49068 + 63 - 4096 = 45035. Both answers put the
  // forged text after 49068 filler bytes, which lets them share it.
  const std::string cut = std::to_string(49068 + forged.size() - 4096);
  // The first case is text quoted from an error answer, the second has two long fields in a valid
  // one. The device id alone gives 5000 - 4096 = 904 bytes cut.
  struct Case {
    std::string name;
    int status;
    std::string answer;
    std::vector<std::string> want;
  } cases[] = {
      {"error answer",
       503,
       std::string(49068, 'a') + forged,
       {"bridge enrollment failed (startup): enrollment returned 503: " + std::string(4096, 'a') +
        "... [" + cut + " bytes cut]"}},
      {"pending answer",
       200,
       R"({"status": "pending", "device_id": ")" + std::string(5000, 'd') + R"(", "message": ")" +
           std::string(49068, 'm') + forged + R"("})",
       {"server assigned device id (startup): " + std::string(4096, 'd') + "... [904 bytes cut]",
        "bridge enrollment pending (startup): " + std::string(4096, 'm') + "... [" + cut +
            " bytes cut]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without a cached credential, so a token or device id saved by the one
    // before has no part in what is logged.
    std::filesystem::remove_all(dir.file("state"));
    answerEnrollment(c.answer, c.status);
    auto daemon = startDaemon(writeConfig());
    // Just the common beginning, since one case logs "failed" and the other "pending".
    ASSERT_TRUE(daemon->waitForStderr("bridge enrollment ", kLimit)) << daemon->stderrText();
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(kLimit), 0);

    std::istringstream lines(daemon->stderrText());
    for (std::string line; std::getline(lines, line);) {
      // The line break counts too. 4096 bytes of text, the marker and the words before them fit
      // well within 8192, far from the split at 49152.
      EXPECT_LE(line.size() + 1, size_t{8192}) << line.substr(0, 100);
      // The forged text stands at the end of what was sent, so finding it would mean that the cut
      // did not happen.
      EXPECT_EQ(line.find("device=evil"), std::string::npos) << line.substr(0, 100);
    }
    EXPECT_THAT(daemon->logMessages(), ::testing::IsSupersetOf(c.want));
  }
}

// Periods of 2^31 s and more, which a 32-bit time_t cannot hold, and a watchdog of
// 317 years: the timers start all the same.
TEST_F(StartupTest, PeriodsBeyondWhatA32BitTimeHoldsStartTheTimers) {
  // Made before the daemon, which finds the socket's name in its environment and sends its state
  // there.
  NotifySocket manager(dir.file("notify.sock"));
  // 3000000000 s is more than 2147483647, the most a signed 32-bit time holds. The upload period
  // gets there by multiplication: 50000000 minutes are 3000000000 s, so the conversion has to be
  // wide as well.
  const std::string config = dir.write(
      "daemon.ini", "[quorvel]\nwebhook_base_url = " + service.baseURL() +
                        "\ncredential_file = " + dir.file("state/credential.json") +
                        "\n[cbridge]\nsend_config = yes\nrncp_ini = " + dir.file("rncp.ini") +
                        "\npoll_seconds = 3000000000\nenrollment_poll_seconds = 3000000000" +
                        "\nconfig_upload_minutes = 50000000\n[state]\nprogress_file = " +
                        dir.file("state/progress.json") + "\nprogress_save_seconds = 3000000000" +
                        "\nraw_config_payload_file = " + dir.file("state/raw.json") + "\n");
  // The watchdog time is in microseconds: 10000000000000000 of them are 10000000000 s, about 317
  // years.
  auto daemon = startDaemon(config, {{"NOTIFY_SOCKET", manager.name()},
                                     {"WATCHDOG_USEC", "10000000000000000"},
                                     {"WATCHDOG_PID", ""}});
  ASSERT_TRUE(daemon->waitForStderr("bridge enrollment pending", kLimit)) << daemon->stderrText();
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(kLimit), 0) << daemon->stderrText();
  // Status 0 would not be enough, as a daemon that gave up on its timers could also stop in an
  // orderly way. This line and READY=1 tell the two apart.
  EXPECT_THAT(
      daemon->logMessages(),
      ::testing::Not(::testing::Contains("cannot create timers; stopping quorvel-cbridge")));
  EXPECT_TRUE(manager.waitFor("READY=1", kLimit));
}

// The service's own user starts after a run by hand as root left the credential
// root-owned and 0600, or the path holds something else than a readable file: the
// start ends before any request and the file, which may hold an issued secret,
// stays as it is.
TEST_F(StartupTest, ACredentialFileThatCannotBeReadStopsTheStart) {
  const std::string issued = R"({"device_id": "dev-7", "shared_secret": "issued-s3cret"})";
  const std::string path = dir.file("state/credential.json");
  // asNobody runs the daemon under another user id if the test itself is root. Root may read a
  // file whatever its mode, so without this the permission case could not fail.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
    bool asNobody = false;
  } cases[] = {
      {"root's file, the daemon as another user",
       [&] {
         ASSERT_EQ(chmod(dir.file("state").c_str(), 0700), 0);
         dir.write("state/credential.json", issued);
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         // What the daemon's user owns: the directories it reads from and writes to.
         ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
         // As root, the directory goes to user 65534 while the file in it stays root's with mode
         // 0600. Without root the owner cannot be changed, so mode 0 on the test's own file has to
         // bring about the same "Permission denied".
         if (geteuid() == 0) {
           ASSERT_EQ(chown(dir.file("state").c_str(), 65534, 65534), 0);
         } else {
           ASSERT_EQ(chmod(path.c_str(), 0), 0);
         }
       },
       "Permission denied", true},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "Is a directory"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"over 1 MiB",
       [&] {
         std::string big = issued;
         // Valid JSON padded with spaces to 1048577 bytes, one over the bound. The content would
         // parse, so the size alone is what stops the start.
         big.resize(1024 * 1024 + 1, ' ');
         dir.write("state/credential.json", big);
       },
       "file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier cases leave a file, a directory or a fifo and, as root, a state directory with
    // another owner, so the whole directory is made anew.
    std::filesystem::remove_all(dir.file("state"));
    mkdir(dir.file("state").c_str(), 0755);
    c.arrange();
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // Read only if it is a regular file: opening a fifo that has no writer would block the test.
    const std::string bytes = S_ISREG(before.st_mode) ? readFileOrEmpty(path) : "";
    const std::string config = writeConfig();
    // The other user has to be able to read the configuration. It holds no secret, so this mode
    // adds no warning to the single line expected below.
    ASSERT_EQ(chmod(config.c_str(), 0644), 0);

    std::vector<std::string> argv = {"-config", config};
    std::string program = QUORVEL_BINARY;
    if (c.asNobody && geteuid() == 0) {
      // Puts the daemon's path behind setpriv's options and before the daemon's own, and must come
      // before program is replaced. setpriv then becomes the daemon by exec, so the status waited
      // for is the daemon's.
      argv.insert(argv.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    ChildProcess p(program, argv, dir.path());
    EXPECT_EQ(p.wait(kLimit), 1) << p.stderrText();
    // The error is the only line: the start line does not appear either, so the daemon ended
    // before it announced itself.
    EXPECT_THAT(p.logMessages(),
                ElementsAre("cannot read credential file " + path + ": " + c.reason));
    EXPECT_EQ(service.requestCount(), 0u);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // The same inode means that no new file was renamed into place, and the same times, to the
    // nanosecond, that the old one was not rewritten. Comparing the bytes alone would miss a save
    // of equal content.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(readFileOrEmpty(path), bytes);
    }
  }
}

// Nothing is at the credential path and its directory cannot be made: a regular file
// or a dangling link stands where the directory should be.
TEST_F(StartupTest, TokenThatCannotBeSavedIsFatal) {
  dir.write("blocker", "a file where a directory should be");
  // The link's target lies in a directory that does not exist. Making a directory at the link
  // fails because the link is there, and writing through it fails because the target is not.
  ASSERT_EQ(symlink(dir.file("nowhere/deeper").c_str(), dir.file("dangling").c_str()), 0);
  for (const std::string& path :
       {dir.file("blocker/sub/credential.json"), dir.file("dangling/credential.json")}) {
    SCOPED_TRACE(path);
    std::string config =
        dir.write("daemon.ini", "[quorvel]\nwebhook_base_url = " + service.baseURL() +
                                    "\ncredential_file = " + path + "\n");
    ChildProcess p(QUORVEL_BINARY, {"-config", config}, dir.path());
    EXPECT_EQ(p.wait(kLimit), 1);
    auto lines = p.logMessages();
    // Just the error and no start line: a token that would be lost at the next start must not be
    // used to enroll.
    ASSERT_EQ(lines.size(), 1u) << p.stderrText();
    EXPECT_EQ(lines[0].rfind("failed to save enrollment token: ", 0), 0u) << lines[0];

    // With a configured secret no token is needed, so the same path does not matter.
    std::string withSecret = dir.write(
        "daemon2.ini", "[quorvel]\nwebhook_base_url = " + service.baseURL() +
                           "\nshared_secret = s\ncredential_file = " + path +
                           "\n[state]\nprogress_file = " + dir.file("progress.json") + "\n");
    auto daemon = startDaemon(withSecret);
    EXPECT_TRUE(daemon->waitForStderr("bridge enrollment pending", kLimit)) << daemon->stderrText();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(kLimit), 0);
  }
}

}  // namespace
}  // namespace quorvel::testing
