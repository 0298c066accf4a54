#include "common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/child_call.hpp"
#include "support/process.hpp"

namespace quorvel {
namespace {

using quorvel::testing::callInChild;
using quorvel::testing::TempDir;
using namespace std::chrono_literals;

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
