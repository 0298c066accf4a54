// The log under the journal: each line starts with its priority prefix when standard
// error is the stream that JOURNAL_STREAM names, and stays as it is anywhere else.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <sstream>

#include "daemon/daemon_fixture.hpp"

namespace quorvel::testing {
namespace {

constexpr auto kLimit = 20s;

// Sets JOURNAL_STREAM to the device and inode of the file $1 (as the service manager
// does for the stream it hands over) and runs the rest of the arguments.
constexpr const char* kWithJournalStream =
    "JOURNAL_STREAM=\"$(stat -L -c %d:%i \"$1\")\" || exit 126; export JOURNAL_STREAM; "
    "shift; exec \"$@\"";

class JournalPriorityTest : public DaemonTest {};

TEST_F(JournalPriorityTest, PrefixOnlyOnTheStreamThatJournalStreamNames) {
  answerEnrollment(R"({"error":"down for maintenance"})", 503);
  // A secret in a file others may read: one warning; the enrollment answer and the
  // bridge (nothing listens there) fail.
  const std::string config = writeConfig("shared_secret = s3cret\ndevice_id = dev-1");
  ASSERT_EQ(chmod(config.c_str(), 0644), 0);
  const std::string timestamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  struct Case {
    std::string stream;  // the file whose device and inode JOURNAL_STREAM holds
    bool journal;
  } cases[] = {
      {"/proc/self/fd/2", true},  // standard error itself
      {config, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    ChildProcess daemon(
        "/bin/sh", {"-c", kWithJournalStream, "sh", c.stream, QUORVEL_BINARY, "-config", config},
        dir.path());
    ASSERT_TRUE(daemon.waitForStderr("lastheard poll failed", kLimit)) << daemon.stderrText();
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(kLimit), 0) << daemon.stderrText();

    const struct {
      const char* message;
      const char* prefix;
    } expected[] = {
        {"warning: ", "<4>"},
        {"starting quorvel-cbridge ", "<6>"},
        {"bridge enrollment failed (startup): ", "<3>"},
        {"lastheard poll failed: ", "<3>"},
        {"stopping quorvel-cbridge", "<6>"},
    };
    std::istringstream lines(daemon.stderrText());
    std::string line;
    size_t next = 0;
    while (std::getline(lines, line)) {
      // The bytes before the message: a prefix under the journal, else nothing.
      const std::string head = c.journal ? "<[346]>" + timestamp : timestamp;
      EXPECT_TRUE(std::regex_search(line, std::regex("^" + head))) << line;
      if (next < std::size(expected) && line.find(expected[next].message) != std::string::npos) {
        const std::string want = c.journal ? expected[next].prefix : "";
        EXPECT_EQ(line.substr(0, want.size()), want) << line;
        EXPECT_TRUE(std::regex_match(line.substr(want.size(), 20), std::regex(timestamp))) << line;
        ++next;
      }
    }
    EXPECT_EQ(next, std::size(expected)) << daemon.stderrText();
  }
}

}  // namespace
}  // namespace quorvel::testing
