// The log's one line per event, of bounded length whatever the message quotes.
#include "common/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(LogLine, ALongMessageIsCutToOneLineOfBoundedLength) {
  LogCapture log;
  // A journal splits a stream line at 48 KiB and takes "<3>" at the start of the
  // rest as the priority of an entry of its own.
  const std::string forged = "<3>2026/01/01 00:00:00 bridge approved (scheduled): device=evil";
  logLine("bridge enrollment failed (startup): " + std::string(49068, 'a') + forged);
  // Escaping makes a control character four bytes long.
  logLine("failed: " + std::string(8192, '\x01'));
  logLine("short: kept as it is");
  ASSERT_EQ(log.lines().size(), 3u);
  for (const std::string& line : log.lines()) {
    EXPECT_LE(line.size(), kMaxLogMessageBytes);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("bridge enrollment failed (startup): aaa"));
  EXPECT_THAT(log.lines()[0], ::testing::MatchesRegex(".*a\\.\\.\\. \\[[0-9]+ bytes cut\\]"));
  EXPECT_THAT(log.lines()[0], ::testing::Not(::testing::HasSubstr("evil")));
  EXPECT_THAT(log.lines()[1],
              ::testing::MatchesRegex("failed: (\\\\x01)+.*\\.\\.\\. \\[[0-9]+ bytes cut\\]"));
  EXPECT_EQ(log.lines()[2], "short: kept as it is");
}

}  // namespace
}  // namespace quorvel
