#include "common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/child_call.hpp"
#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::callInChild;
using quorvel::testing::readFileOrEmpty;
using quorvel::testing::TempDir;
using namespace std::chrono_literals;

// The inode at `path`, not followed through a link; 0 when nothing is there. A
// real write renames a file created while the old one still exists, so it always
// leaves another inode than the one it replaced.
ino_t inodeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t modeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WriteFileAtomicallyIfChanged, SameBytesOverItsOwnIntactWriteAreNotWrittenAgain) {
  TempDir dir;
  const std::string a = dir.file("state/a.json");
  const std::string b = dir.file("state/b.json");
  ASSERT_TRUE(writeFileAtomicallyIfChanged(a, "one", 0644));
  ASSERT_TRUE(writeFileAtomicallyIfChanged(b, "one", 0600));
  const ino_t first = inodeAt(a);

  // Records are per path: writing b in between does not spoil a's.
  ASSERT_TRUE(writeFileAtomicallyIfChanged(a, "one", 0644));
  ASSERT_TRUE(writeFileAtomicallyIfChanged(b, "one", 0600));
  EXPECT_EQ(inodeAt(a), first);
  EXPECT_EQ(readFileOrEmpty(a), "one");

  // Other bytes, even of the same length, are written; then those are the record.
  ASSERT_TRUE(writeFileAtomicallyIfChanged(a, "two", 0644));
  const ino_t second = inodeAt(a);
  EXPECT_NE(second, first);
  EXPECT_EQ(readFileOrEmpty(a), "two");
  ASSERT_TRUE(writeFileAtomicallyIfChanged(a, "two", 0644));
  EXPECT_EQ(inodeAt(a), second);

  // The same bytes under another mode are written with that mode.
  ASSERT_TRUE(writeFileAtomicallyIfChanged(a, "two", 0600));
  EXPECT_NE(inodeAt(a), second);
  EXPECT_EQ(modeAt(a), 0600u);
  EXPECT_FALSE(quorvel::testing::fileExists(a + ".tmp"));
}

TEST(WriteFileAtomicallyIfChanged, WritesAgainWhateverHappenedToTheFileMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> tamper;
  } cases[] = {
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"replaced by a copy with the same bytes",
       [](const std::string& p) {
         ASSERT_TRUE(quorvel::testing::writeTextFile(p + ".other", "{\"hashes\": []}"));
         ASSERT_EQ(::chmod((p + ".other").c_str(), 0644), 0);
         ASSERT_EQ(::rename((p + ".other").c_str(), p.c_str()), 0);
       }},
      {"replaced by a symbolic link to a copy",
       [](const std::string& p) {
         ASSERT_TRUE(quorvel::testing::writeTextFile(p + ".other", "{\"hashes\": []}"));
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink((p + ".other").c_str(), p.c_str()), 0);
       }},
      {"appended to", [](const std::string& p) { std::ofstream(p, std::ios::app) << "\n"; }},
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
      {"edited in place, same size",
       [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         std::fstream(p, std::ios::in | std::ios::out) << "[";
         // Another modification time, whatever the time stamp resolution.
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         times[1].tv_sec -= 1;
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"chmod-ed", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("progress.json");
    const std::string text = "{\"hashes\": []}";
    ASSERT_TRUE(writeFileAtomicallyIfChanged(path, text, 0644));
    c.tamper(path);
    const ino_t tampered = inodeAt(path);

    ASSERT_TRUE(writeFileAtomicallyIfChanged(path, text, 0644));
    EXPECT_NE(inodeAt(path), tampered);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readFileOrEmpty(path), text);
  }
}

TEST(WriteFileAtomicallyIfChanged, AFailedWriteLeavesNoRecordOfItsBytes) {
  TempDir dir;
  const std::string path = dir.file("raw.json");
  ASSERT_TRUE(writeFileAtomicallyIfChanged(path, "old", 0600));

  // A directory where the temporary file goes stops the write before the rename.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0755), 0);
  auto failed = writeFileAtomicallyIfChanged(path, "new", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "remove " + path + ".tmp: is a directory");
  EXPECT_EQ(readFileOrEmpty(path), "old");

  ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFileAtomicallyIfChanged(path, "new", 0600));
  EXPECT_EQ(readFileOrEmpty(path), "new");
}

TEST(WriteAll, WritesEveryByteAndReportsAFailure) {
  // Four times a pipe's buffer, drained by a reader meanwhile.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(4 * 65536, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  const bool written = writeAll(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(received, data);

  // A descriptor open for reading only.
  TempDir dir;
  const int readOnly = ::open(dir.write("r", "x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  errno = 0;
  EXPECT_FALSE(writeAll(readOnly, "y"));
  EXPECT_EQ(errno, EBADF);
  ::close(readOnly);
}

TEST(ReadFiles, OnlyRegularFilesAreReadAndNothingWaits) {
  TempDir dir;
  const std::string regular = dir.write("regular", "abc");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A pipe whose writer is gone, as `-config <(...)` hands one over.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "k = v\n", 6), 6);
  ::close(fds[1]);
  const std::string pipe = "/proc/self/fd/" + std::to_string(fds[0]);

  struct Case {
    std::string path;
    std::string regularRead;  // what readRegularFile gives
    std::string wholeRead;    // what readWholeFile gives; empty: not tried
  } cases[] = {
      {regular, "abc", "abc"},
      {fifo, fifo + ": not a regular file", ""},  // nobody writes: a plain open waits for ever
      {pipe, pipe + ": not a regular file", "k = v\n"},
      {dir.path(), dir.path() + ": not a regular file", ""},
      {"/dev/null", "/dev/null: not a regular file", ""},
      {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory", ""},
  };
  for (const Case& c : cases) {
    auto got = callInChild(
        [&] {
          auto r = readRegularFile(c.path);
          return r ? *r : r.error().message();
        },
        10s);
    ASSERT_TRUE(got) << c.path << ": the read did not return";
    EXPECT_EQ(*got, c.regularRead);
  }
  for (const Case& c : cases) {
    if (c.wholeRead.empty()) continue;
    EXPECT_EQ(readWholeFile(c.path).value_or("<failed>"), c.wholeRead) << c.path;
  }
  ::close(fds[0]);
}

TEST(ReadFiles, BoundIsKeptByBothReads) {
  TempDir dir;
  const std::string path = dir.write("five", "12345");
  for (auto read : {&readRegularFile, &readWholeFile}) {
    EXPECT_EQ(read(path, 5).value_or("<failed>"), "12345");
    auto over = read(path, 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), path + ": file is larger than 4 bytes");
  }
}

}  // namespace
}  // namespace quorvel
