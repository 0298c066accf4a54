// The -check mode as a real process: what it prints, its exit status, and that it
// leaves a fresh directory empty and the service untouched.
#include <dirent.h>

#include <gmock/gmock.h>

#include <set>

#include "daemon/daemon_fixture.hpp"
#include "support/process.hpp"
#include "support/test_certs.hpp"

namespace quorvel::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto kLimit = 60s;

// A set, so that the order readdir happens to use does not matter. Subdirectories are listed by
// name but not entered, and a directory that cannot be opened gives the same empty set as an empty
// one.
std::set<std::string> entries(const std::string& path) {
  std::set<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// Only text closed by a newline becomes a line: "one\ntwo" returns just "one" and fails the test,
// as start is 4 and the size 7. Empty text gives no lines and passes.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  EXPECT_EQ(start, text.size()) << "unterminated last line: " << text;
  return lines;
}

class CheckModeTest : public DaemonTest {
 protected:
  CheckModeTest() {
    bridge.on("GET", "/report", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("one\ntwo\n", "text/plain");
    });
  }

  // Switches send_config on, so the rncp ini check really looks for rncp.ini; a test that expects
  // success has to write that file first.
  std::string config(const std::string& quorvelExtra = "") {
    return writeConfig(quorvelExtra, "base_url = " + bridge.baseURL() + "\nsend_config = yes\n");
  }

  TestHttpServer bridge;
};

TEST_F(CheckModeTest, AFreshDirectoryStaysEmptyAndTheServiceHearsNothing) {
  // 10 bytes for the section line and 19 for the password line make the 29 bytes reported below;
  // the password is the one masked value.
  dir.write("rncp.ini", "[General]\npassword = hunter2\n");
  const std::string path = config();
  // Taken after the test has written its own two files, so anything extra at the end was left by a
  // run. The spellings below vary the dashes, the order and the use of "=".
  const std::set<std::string> before = entries(dir.path());
  for (const auto& args : {std::vector<std::string>{"-check", "-config", path},
                           std::vector<std::string>{"--config=" + path, "--check"},
                           std::vector<std::string>{"-check=true", "-config", path}}) {
    ChildProcess p(QUORVEL_BINARY, args, dir.path());
    EXPECT_EQ(p.wait(kLimit), 0) << p.stdoutText();
    EXPECT_THAT(
        linesOf(p.stdoutText()),
        ElementsAre(StartsWith("ok    settings: " + path + ": "),
                    "ok    bridge report: " + bridge.baseURL() +
                        "/report?netwatchfile: 2 lines, 0 already taken (progress_file " +
                        dir.file("state/progress.json") + ")",
                    "ok    rncp ini: " + dir.file("rncp.ini") + ": 29 bytes, 1 values masked",
                    StartsWith("ok    service: " + service.baseURL() + ": TCP connect")));
    EXPECT_EQ(p.stderrText(), "");
  }
  EXPECT_EQ(entries(dir.path()), before);  // no state directory, token, progress or raw copy
  // The service check stops at the TCP connect, so no HTTP request may be counted.
  EXPECT_EQ(service.requestCount(), 0u);
}

TEST_F(CheckModeTest, SystemRootsComeFromTheSystemBundle) {
  TestPKI pki;
  TestPKI::ServerFiles files = pki.issueServer(TestPKI::Issuer::Intermediate, true);
  TestHttpServer tls(files.certChainFile, files.keyFile);
  // The bundle holds only the root, while the server's certificate comes from an intermediate.
  // OpenSSL takes SSL_CERT_FILE as its default bundle, so the child finds this root without any
  // change to the machine's own store.
  const std::string bundle = dir.write("roots.pem", pki.rootPEM());
  // Empty but present: send_config is on, and without the file the rncp ini check would fail and
  // the exit status would be 1.
  dir.write("rncp.ini", "");
  const std::string path = config("webhook_base_url = " + tls.baseURLWithHost("localhost"));

  ChildProcess p(QUORVEL_BINARY, {"-check", "-config", path}, dir.path(),
                 {{"SSL_CERT_FILE", bundle}});
  EXPECT_EQ(p.wait(kLimit), 0) << p.stdoutText();
  std::vector<std::string> lines = linesOf(p.stdoutText());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], StartsWith("ok    service: " + tls.baseURLWithHost("localhost") +
                                   ": TLS handshake with localhost:" + std::to_string(tls.port()) +
                                   " ok; trust: system roots; subject: CN=test server; expires: "));
  EXPECT_EQ(tls.requestCount(), 0u);
  EXPECT_EQ(p.stderrText(), "");
}

TEST_F(CheckModeTest, AFailedTestExitsOne) {
  // Two checks fail here: nothing is expected to listen on port 9, and rncp.ini is never written.
  // The service result after the rncp ini failure shows that one failed check does not stop the
  // next.
  const std::string path = config("webhook_base_url = http://127.0.0.1:9");
  ChildProcess p(QUORVEL_BINARY, {"-check", "-config", path}, dir.path());
  EXPECT_EQ(p.wait(kLimit), 1);
  EXPECT_THAT(linesOf(p.stdoutText()),
              ElementsAre(StartsWith("ok    settings: "), StartsWith("ok    bridge report: "),
                          StartsWith("FAIL  rncp ini: stat " + dir.file("rncp.ini")),
                          StartsWith("FAIL  service: http://127.0.0.1:9: ")));
  EXPECT_EQ(p.stderrText(), "");
}

TEST_F(CheckModeTest, SettingsThatCannotBeLoadedFailEveryTest) {
  {
    // The checks that depend on settings are still listed, as not checked, so the report keeps one
    // line for each. The inner block destroys the process object before the directory is listed.
    ChildProcess p(QUORVEL_BINARY, {"-check", "-config", dir.file("none.ini")}, dir.path());
    EXPECT_EQ(p.wait(kLimit), 1);
    const std::string error = "open " + dir.file("none.ini") + ": no such file or directory";
    EXPECT_THAT(
        linesOf(p.stdoutText()),
        ElementsAre("FAIL  settings: " + error, "FAIL  bridge report: not checked (no settings)",
                    "FAIL  rncp ini: not checked (no settings)",
                    "FAIL  service: not checked (no settings)"));
    EXPECT_THAT(p.logMessages(), ElementsAre("config error: " + error));
  }
  EXPECT_THAT(entries(dir.path()), IsEmpty());  // the runner's output files are gone by now
}

TEST_F(CheckModeTest, WhatTheFileDoesNotSayAsMeantFailsTheSettingsWithItsLine) {
  // The unknown key leaves poll_seconds at 2, and "Y" leaves send_config false, which is why the
  // rncp ini check is skipped below; "off" is accepted as a boolean. The expected numbers 9 and 10
  // count from the top of the written file, so a change to what writeConfig puts before these keys
  // shifts them.
  const std::string path =
      writeConfig("insecure_tls = true", "base_url = " + bridge.baseURL() +
                                             "\npoll_second = 30\nsend_config = Y\n[logging]\n" +
                                             "idle_polls = off\n");
  ChildProcess p(QUORVEL_BINARY, {"-check", "-config", path}, dir.path());
  EXPECT_EQ(p.wait(kLimit), 1);
  EXPECT_THAT(
      linesOf(p.stdoutText()),
      ElementsAre(
          AllOf(StartsWith("FAIL  settings: " + path + ": webhook_base_url="),
                HasSubstr(" poll_seconds=2 "), HasSubstr(" send_config=false "),
                HasSubstr(" insecure_tls=true "), EndsWith(" idle_polls=false")),
          "FAIL  settings: " + path +
              ":9: unknown key poll_second in [cbridge], not read (did you mean poll_seconds?)",
          "FAIL  settings: " + path +
              ":10: [cbridge] send_config = \"Y\" is not a boolean (true or false); false is used "
              "instead",
          "warn  settings: insecure_tls is true: the service's TLS certificate and host name are "
          "not checked, so anyone on the network path can read and change what is sent",
          StartsWith("ok    bridge report: "), "ok    rncp ini: not checked (send_config is off)",
          StartsWith("ok    service: ")));
  EXPECT_EQ(p.stderrText(), "");

  // The same file, mended, passes; insecure_tls stays a warning.
  const std::string mended = writeConfig("insecure_tls = true", "base_url = " + bridge.baseURL());
  ChildProcess again(QUORVEL_BINARY, {"-check", "-config", mended}, dir.path());
  // The insecure_tls warning is still printed, yet the status is 0: a warn line alone does not
  // fail the run.
  EXPECT_EQ(again.wait(kLimit), 0) << again.stdoutText();
  EXPECT_THAT(
      linesOf(again.stdoutText()),
      ElementsAre(StartsWith("ok    settings: "), StartsWith("warn  settings: insecure_tls"),
                  StartsWith("ok    bridge report: "), StartsWith("ok    rncp ini: "),
                  StartsWith("ok    service: ")));
}

TEST_F(CheckModeTest, AFileNamedWithoutConfigIsNotCheckedInPlaceOfIt) {
  const std::string path = config();
  // The path is a perfectly good configuration but lacks its -config. Checking some other file
  // instead would report on the wrong settings, so the run fails before any check, and the bridge
  // must see no request.
  ChildProcess p(QUORVEL_BINARY, {"-check", path}, dir.path());
  EXPECT_EQ(p.wait(kLimit), 1);
  EXPECT_THAT(linesOf(p.stdoutText()),
              ElementsAre("FAIL  settings: arguments after the options are ignored: \"" + path +
                              "\" (did you mean -config " + path + "?)",
                          "FAIL  bridge report: not checked (no settings)",
                          "FAIL  rncp ini: not checked (no settings)",
                          "FAIL  service: not checked (no settings)"));
  EXPECT_EQ(p.stderrText(), "");
  EXPECT_EQ(bridge.requestCount(), 0u);
}

TEST_F(CheckModeTest, ABadSwitchValueIsABadCommandLine) {
  ChildProcess p(QUORVEL_BINARY, {"-check=maybe"}, dir.path());
  // Status 2 marks a command line that could not be understood, apart from the 1 of a failed
  // check. The message and usage go to stderr, and stdout stays empty because no check ran.
  EXPECT_EQ(p.wait(kLimit), 2);
  EXPECT_THAT(p.stderrText(), StartsWith("invalid boolean value \"maybe\" for -check\nUsage of "));
  EXPECT_EQ(p.stdoutText(), "");
}

}  // namespace
}  // namespace quorvel::testing
