// De-duplication of report lines against the progress record: each line once,
// within a report and across reports, and entries kept near 5000 without forgetting
// a line that the report still holds.
#include "collect/digest_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "collect/lastheard.hpp"
#include "common/crypto.hpp"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DedupeLines, TakesEachLineOnceAcrossPollsAndWithinOne) {
  State state;
  EXPECT_THAT(dedupeLines(state, splitNonEmptyLines("a\nb\r\n a \nb\n")), ElementsAre("a", "b"));
  EXPECT_THAT(state.Hashes, ElementsAre(sha256Hex("a"), sha256Hex("b")));
  EXPECT_TRUE(state.HashesPresent);

  // Same lines with other endings and blanks are old; one inner character makes a new line.
  EXPECT_THAT(dedupeLines(state, splitNonEmptyLines("\tb \r\na\nab\na b\n")),
              ElementsAre("ab", "a b"));
  EXPECT_EQ(state.Hashes.size(), 4u);

  EXPECT_THAT(dedupeLines(state, splitNonEmptyLines("a\nb\n")), IsEmpty());
  EXPECT_EQ(state.Hashes.size(), 4u);
}

std::vector<std::string> numbered(const std::string& prefix, size_t first, size_t count) {
  std::vector<std::string> out;
  for (size_t i = first; i < first + count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(DedupeLines, AReportLongerThanTheCapIsTakenOnceAndKeepsAnEntryPerLine) {
  for (size_t lines : {5001u, 5003u, 10000u}) {
    SCOPED_TRACE(lines);
    const std::vector<std::string> report = numbered("line ", 0, lines);
    State state;
    EXPECT_EQ(dedupeLines(state, report).size(), lines);
    EXPECT_THAT(dedupeLines(state, report), IsEmpty());
    ASSERT_EQ(state.Hashes.size(), lines);
    EXPECT_EQ(state.Hashes.front(), sha256Hex("line 0"));
    EXPECT_EQ(state.Hashes.back(), sha256Hex("line " + std::to_string(lines - 1)));
  }
}

TEST(DedupeLines, EntriesOfLinesThatLeftTheReportGoOldestFirst) {
  // A list loaded longer than the cap takes part whole, then loses its oldest
  // entries whose lines the report no longer holds; the order stays.
  State state;
  state.HashesPresent = true;
  for (const auto& line : numbered("old ", 0, 6000)) state.Hashes.push_back(sha256Hex(line));

  EXPECT_THAT(dedupeLines(state, {"old 5", "old 0", "new"}), ElementsAre("new"));
  ASSERT_EQ(state.Hashes.size(), 5000u);
  EXPECT_EQ(state.Hashes[0], sha256Hex("old 0"));
  EXPECT_EQ(state.Hashes[1], sha256Hex("old 5"));
  EXPECT_EQ(state.Hashes[2], sha256Hex("old 1003"));
  EXPECT_EQ(state.Hashes[4998], sha256Hex("old 5999"));
  EXPECT_EQ(state.Hashes[4999], sha256Hex("new"));

  // A line whose entry went counts as new when it comes back, and pushes out the
  // oldest entry that the report does not hold.
  EXPECT_THAT(dedupeLines(state, {"old 0", "old 1", "old 5"}), ElementsAre("old 1"));
  ASSERT_EQ(state.Hashes.size(), 5000u);
  EXPECT_EQ(state.Hashes[2], sha256Hex("old 1004"));
  EXPECT_EQ(state.Hashes[4999], sha256Hex("old 1"));
}

TEST(DedupeLines, MoreNewLinesThanTheCapPushOutEveryOldEntryAndKeepEveryNewOne) {
  State state;
  state.HashesPresent = true;
  state.Hashes = numbered("old ", 0, 5000);  // entries that are not digests
  const std::vector<std::string> report = numbered("new ", 0, 5003);

  EXPECT_EQ(dedupeLines(state, report).size(), 5003u);
  ASSERT_EQ(state.Hashes.size(), 5003u);
  for (size_t i = 0; i < state.Hashes.size(); ++i) {
    ASSERT_EQ(state.Hashes[i], sha256Hex(report[i])) << i;
  }
}

TEST(DedupeLines, AReportOfMoreDistinctLinesThanTheCeilingIsRefusedWhole) {
  // Lines already known count as distinct lines of the report; repeats do not.
  State state;
  dedupeLines(state, {"known"});
  const State before = state;
  std::vector<std::string> report = numbered("", 0, kStateHashesCeiling);
  report.push_back("known");
  EXPECT_THAT(dedupeLines(state, report), IsEmpty());
  EXPECT_EQ(state.Hashes.revision(), before.Hashes.revision());
  EXPECT_TRUE(state == before);

  // At the ceiling the report is taken, and the same report again has nothing new.
  report.pop_back();
  report.insert(report.end(), report.begin(), report.begin() + 10);
  EXPECT_EQ(dedupeLines(state, report).size(), kStateHashesCeiling);
  EXPECT_EQ(state.Hashes.size(), kStateHashesCeiling);
  const uint64_t revision = state.Hashes.revision();
  EXPECT_THAT(dedupeLines(state, report), IsEmpty());
  EXPECT_EQ(state.Hashes.revision(), revision);
}

TEST(DedupeLines, EntriesSharingTheirStartAndLengthAreToldApartWhole) {
  // A crafted progress file: every entry has a digest's length and the same first 16
  // characters. The one real digest and a twin of another line's digest (all but the
  // last character) sit among them.
  auto colliding = [](size_t i) {
    char tail[49];
    std::snprintf(tail, sizeof tail, "%048zx", i);
    return std::string(16, '0') + tail;
  };
  State state;
  state.HashesPresent = true;
  for (size_t i = 0; i < 20000; ++i) state.Hashes.push_back(colliding(i));
  std::string twin = sha256Hex("new");
  twin.back() = twin.back() == '0' ? '1' : '0';
  state.Hashes.push_back(sha256Hex("seen"));
  state.Hashes.push_back(twin);

  EXPECT_THAT(dedupeLines(state, {"seen", "new", "seen"}), ElementsAre("new"));
  ASSERT_EQ(state.Hashes.size(), 5000u);
  EXPECT_EQ(state.Hashes[0], colliding(20003 - 5000));
  EXPECT_EQ(state.Hashes[4997], sha256Hex("seen"));
  EXPECT_EQ(state.Hashes[4998], twin);
  EXPECT_EQ(state.Hashes[4999], sha256Hex("new"));
  EXPECT_THAT(dedupeLines(state, {"new", "seen"}), IsEmpty());
}

}  // namespace
}  // namespace quorvel
