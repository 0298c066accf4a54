/*
 * Checks two decisions about log output: which priority a message gets, and whether a descriptor
 * is the stream that a device:inode string names. The first is a table of message texts, judged by
 * how they begin. The second builds strings from the numbers of real files and holds them against
 * an open descriptor, so that a match needs both numbers and the exact form.
 */
#include "common/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::TempDir;

// Every line the daemon logs, as it writes them. The values carry words that would
// mislead a rule that looked past the leading words: an answer that says "failed",
// a path named "cannot", a device id "warning".
TEST(LogPriority, OfEveryLogLine) {
  // Some entries share their start and part only at the deciding word: "bridge enrollment pending"
  // is Info but "bridge enrollment failed" is Error, and "lastheard poll returned" is Info but
  // "lastheard poll failed" is Error. The text is the only input to logPriority, so rewording a
  // log line can change its priority; a new or changed line belongs in this table.
  struct Case {
    const char* message;
    LogPriority priority;
  } cases[] = {
      {"starting quorvel-cbridge device=failed mode=netwatchfile enrolled=false",
       LogPriority::Info},
      {"ignoring configured device_id cannot because cached server-issued device_id x failed "
       "already exists",
       LogPriority::Info},
      {"config upload disabled", LogPriority::Info},
      {"server assigned device id (startup): warning: x", LogPriority::Info},
      {"bridge enrollment pending (scheduled): verification failed", LogPriority::Info},
      {"bridge approved (scheduled): device=dev-1", LogPriority::Info},
      {"bridge enrollment revoked (scheduled): device=dev-1", LogPriority::Info},
      {"cleared cached approval state (lastheard webhook unauthorized): device=dev-1",
       LogPriority::Info},
      {"server requested fresh inventory upload (scheduled): requested_at=failed",
       LogPriority::Info},
      {"server requested fresh inventory upload (startup)", LogPriority::Info},
      {"config sent (approved): path=/cannot/rncp.ini size=599 sha256=ab", LogPriority::Info},
      {"lastheard sent rows=12", LogPriority::Info},
      {"lastheard poll returned no new rows", LogPriority::Info},
      {"stopping quorvel-cbridge", LogPriority::Info},
      {"warning: /etc/q.ini is readable by other users and holds shared_secret (mode 0644)",
       LogPriority::Warning},
      {"warning: bundled Quorvel CA trust unavailable: cannot parse", LogPriority::Warning},
      {"bridge enrollment failed (startup): enrollment returned 503: down", LogPriority::Error},
      {"failed to save issued device id: open x: read-only file system", LogPriority::Error},
      {"failed to clear cached approval state (revoked enrollment response): disk full",
       LogPriority::Error},
      {"config upload failed (scheduled): stat /r.ini: no such file or directory",
       LogPriority::Error},
      {"config webhook failed (requested): inventory webhook returned 500: x", LogPriority::Error},
      {"pending config webhook failed (startup): inventory webhook returned 401: x",
       LogPriority::Error},
      {"failed to save last raw config payload (startup): permission denied", LogPriority::Error},
      {"lastheard poll failed: failed to connect to 127.0.0.1 port 9", LogPriority::Error},
      {"lastheard webhook failed: lastheard webhook returned 503: x", LogPriority::Error},
      {"cannot notify the service manager at /run/systemd/notify: connection refused",
       LogPriority::Error},
      {"cannot notify the service manager: unusable NOTIFY_SOCKET \"x\"", LogPriority::Error},
      {"cannot read credential file /var/lib/q/c.json: permission denied", LogPriority::Error},
      {"config error: key-value delimiter not found: shared_secret <redacted>", LogPriority::Error},
      {"failed to generate enrollment token: no entropy", LogPriority::Error},
      {"failed to save enrollment token: mkdir /var/lib/q: permission denied", LogPriority::Error},
      {"cannot receive stop signals; stopping quorvel-cbridge", LogPriority::Error},
      {"cannot create timers; stopping quorvel-cbridge", LogPriority::Error},
  };
  for (const Case& c : cases) {
    // Compared as integers, so that a mismatch prints both numbers beside the message.
    EXPECT_EQ(static_cast<int>(logPriority(c.message)), static_cast<int>(c.priority)) << c.message;
  }
}

TEST(JournalStream, OnlyTheDeviceAndInodeOfTheDescriptor) {
  TempDir dir;
  const std::string path = dir.write("stderr", "");
  const std::string other = dir.write("other", "");
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat st {
  }, otherSt{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The other file lies in the same directory and so on the same device, which leaves the inode
  // number as the only difference in its case.
  ASSERT_EQ(::stat(other.c_str(), &otherSt), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    // Unset and empty are separate cases: the first is passed as a null pointer, the form getenv
    // gives, the second as a string of length zero. Several malformed values hold the right
    // numbers, yet an extra colon, blank or plus sign must spoil the match. The long run of zeros
    // lifts the inode number past 2^64, about 1.8e19, so it must not be cut down or wrapped into a
    // match.
    std::optional<std::string> value;  // nullopt: unset
    bool journal;
  } cases[] = {
      {dev + ":" + ino, true},
      {std::nullopt, false},
      {"", false},
      {dev + ":" + std::to_string(otherSt.st_ino), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + ":", false},
      {dev + ":" + ino + " ", false},
      {" " + dev + ":" + ino, false},
      {dev + ino, false},
      {":" + ino, false},
      {dev + ":", false},
      {dev + ":+" + ino, false},
      {dev + ":" + ino + "0000000000000000000000", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isJournalStream(c.value ? c.value->c_str() : nullptr, fd), c.journal)
        << c.value.value_or("(unset)");
  }
  // The text is right here, but -1 is no open descriptor, so there is no device or inode to match
  // it.
  EXPECT_FALSE(isJournalStream((dev + ":" + ino).c_str(), -1));
  ::close(fd);
}

}  // namespace
}  // namespace quorvel
