// De-duplication of report lines against the progress record: each line once,
// within a report and across reports, and the last 5000 digests kept.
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

TEST(DedupeLines, KeepsTheLastFiveThousandDigests) {
  std::vector<std::string> lines;
  for (int i = 0; i < 5002; ++i) lines.push_back("line " + std::to_string(i));

  State state;
  EXPECT_EQ(dedupeLines(state, lines).size(), 5002u);
  ASSERT_EQ(state.Hashes.size(), 5000u);
  EXPECT_EQ(state.Hashes.front(), sha256Hex("line 2"));
  EXPECT_EQ(state.Hashes.back(), sha256Hex("line 5001"));

  // The first two were cut and count as new again; the rest are known.
  EXPECT_THAT(dedupeLines(state, {"line 0", "line 1", "line 2", "line 5001"}),
              ElementsAre("line 0", "line 1"));
  EXPECT_EQ(state.Hashes.front(), sha256Hex("line 4"));
}

TEST(DedupeLines, MoreNewLinesThanTheCapPushOutEveryOldDigest) {
  State state;
  state.HashesPresent = true;
  for (int i = 0; i < 5000; ++i) state.Hashes.push_back("old " + std::to_string(i));
  std::vector<std::string> lines;
  for (int i = 0; i < 5003; ++i) lines.push_back("new " + std::to_string(i));

  EXPECT_EQ(dedupeLines(state, lines).size(), 5003u);
  ASSERT_EQ(state.Hashes.size(), 5000u);
  for (size_t i = 0; i < state.Hashes.size(); ++i) {
    ASSERT_EQ(state.Hashes[i], sha256Hex("new " + std::to_string(i + 3))) << i;
  }
}

TEST(DedupeLines, LongLoadedListTakesPartWholeThenIsCut) {
  State state;
  state.HashesPresent = true;
  for (int i = 0; i < 6000; ++i) state.Hashes.push_back(sha256Hex("old " + std::to_string(i)));

  EXPECT_THAT(dedupeLines(state, {"old 0", "new"}), ElementsAre("new"));
  ASSERT_EQ(state.Hashes.size(), 5000u);
  EXPECT_EQ(state.Hashes.front(), sha256Hex("old 1001"));
  EXPECT_EQ(state.Hashes.back(), sha256Hex("new"));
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
