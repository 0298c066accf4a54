/*
 * Follows report lines from raw text to stored progress. Text is split into trimmed lines,
 * dedupeLines returns those whose SHA-256 digest the State does not hold yet, and saveState and
 * loadState carry that State through a JSON file. The State remembers what was seen between calls,
 * so the tests reuse one object and the order of the calls matters. The file tests work in
 * temporary directories and compare exact text, inode numbers and mode bits. The last test fixes
 * the JSON of the payload that carries the raw lines.
 */
#include "collect/lastheard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "support/child_call.hpp"
#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::callInChild;
using quorvel::testing::readFileOrEmpty;
using quorvel::testing::TempDir;
using quorvel::testing::writeTextFile;
using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only a line feed ends a line: a CR at either end goes with the trimming, while the one inside
// "a\rb" stays. The blanks trimmed include U+00A0, U+0085 and U+3000 in their UTF-8 form. A lone
// 0xFF byte is not valid UTF-8 but counts as content, so its line is kept.
TEST(SplitNonEmptyLines, TrimsAndDropsBlankLines) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n\n \t\r\n\xC2\xA0\n", {}},
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"  a b \t\r\n\xE3\x80\x80x\xC2\x85\n", {"a b", "x"}},
      {"a\rb\n\rc\r", {"a\rb", "c"}},
      {"\xFF \n", {"\xFF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitNonEmptyLines(c.in), c.want) << quoted(c.in);
}

TEST(DedupeLines, TakesEachLineOnceAcrossPollsAndWithinOne) {
  State state;
  // The text trims to a, b, a, b, so the last two must be recognised from entries made earlier in
  // the same call.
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
  // These entries are plain text and match no digest. They only fill the list up to the cap.
  for (int i = 0; i < 5000; ++i) state.Hashes.push_back("old " + std::to_string(i));
  std::vector<std::string> lines;
  for (int i = 0; i < 5003; ++i) lines.push_back("new " + std::to_string(i));

  EXPECT_EQ(dedupeLines(state, lines).size(), 5003u);
  ASSERT_EQ(state.Hashes.size(), 5000u);
  // 5000 old and 5003 new entries make 10003, so 5003 are expected to go: all the old ones and the
  // first three new ones. Index 0 therefore holds "new 3", hence the i + 3.
  for (size_t i = 0; i < state.Hashes.size(); ++i) {
    ASSERT_EQ(state.Hashes[i], sha256Hex("new " + std::to_string(i + 3))) << i;
  }
}

TEST(DedupeLines, LongLoadedListTakesPartWholeThenIsCut) {
  State state;
  state.HashesPresent = true;
  for (int i = 0; i < 6000; ++i) state.Hashes.push_back(sha256Hex("old " + std::to_string(i)));

  // "old 0" lies outside the newest 5000 entries and is still known, so matching has to come
  // before the cut. The list then has 6001 entries and 1001 of them go, which leaves "old 1001" in
  // front.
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
    // 48 hex digits and the terminating NUL. With the 16 zeros in front an entry has 64
    // characters, the length of a SHA-256 digest in hex.
    char tail[49];
    std::snprintf(tail, sizeof tail, "%048zx", i);
    return std::string(16, '0') + tail;
  };
  State state;
  state.HashesPresent = true;
  for (size_t i = 0; i < 20000; ++i) state.Hashes.push_back(colliding(i));
  std::string twin = sha256Hex("new");
  // Whichever digit stood last, the result differs from the real digest and is still a hex digit.
  twin.back() = twin.back() == '0' ? '1' : '0';
  state.Hashes.push_back(sha256Hex("seen"));
  state.Hashes.push_back(twin);

  EXPECT_THAT(dedupeLines(state, {"seen", "new", "seen"}), ElementsAre("new"));
  ASSERT_EQ(state.Hashes.size(), 5000u);
  // 20000 made-up entries, two pushed by hand and one new digest make 20003, so 15003 go. Entries
  // 15003 to 19999 fill indexes 0 to 4996, and the last three follow in the order they were added.
  EXPECT_EQ(state.Hashes[0], colliding(20003 - 5000));
  EXPECT_EQ(state.Hashes[4997], sha256Hex("seen"));
  EXPECT_EQ(state.Hashes[4998], twin);
  EXPECT_EQ(state.Hashes[4999], sha256Hex("new"));
  EXPECT_THAT(dedupeLines(state, {"new", "seen"}), IsEmpty());
}

TEST(StateFile, AbsentListIsNullUntilAReportIsDeduplicated) {
  TempDir dir;
  const std::string path = dir.file("sub/progress.json");

  State state = loadState(path);  // no file
  EXPECT_THAT(state.Hashes, IsEmpty());
  saveState(path, state);
  EXPECT_EQ(readFileOrEmpty(path), "{\n  \"hashes\": null\n}");

  // Even a report without lines turns null into an empty list, so the file tells "nothing
  // deduplicated yet" from "nothing found".
  dedupeLines(state, {});
  saveState(path, state);
  EXPECT_EQ(readFileOrEmpty(path), "{\n  \"hashes\": []\n}");
  EXPECT_EQ(loadState(path), state);  // an empty list read back stays a list

  dedupeLines(state, {"x", "y"});
  saveState(path, state);
  EXPECT_EQ(readFileOrEmpty(path), "{\n  \"hashes\": [\n    \"" + sha256Hex("x") + "\",\n    \"" +
                                       sha256Hex("y") + "\"\n  ]\n}");
  EXPECT_EQ(loadState(path), state);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(StateFile, AnUnchangedStateIsNotWrittenAgainWhileTheFileIsIntact) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  // The inode shows whether a save wrote: it stays the same when the file is left alone and
  // changes when a new file takes its place. A save that overwrote the file in place would fail
  // the EXPECT_NE below.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  State state;
  dedupeLines(state, {"a"});
  saveState(path, state);
  const ino_t first = inode();
  dedupeLines(state, {"a"});  // an idle poll
  saveState(path, state);
  EXPECT_EQ(inode(), first);

  dedupeLines(state, {"b"});
  saveState(path, state);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(loadState(path), state);

  // Whatever happened to the file since, the next save puts it back.
  writeTextFile(path, "{\n  \"hashes\": []\n}");
  // The state is the same as at the last save, so skipping on that ground alone would leave the
  // foreign content in place.
  saveState(path, state);
  EXPECT_EQ(loadState(path), state);
}

TEST(StateFile, EntriesThatNeedEscapingAreWrittenAsJSONStrings) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  State state;
  state.HashesPresent = true;
  // The explicit length 5 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after the first byte.
  state.Hashes = {"<a&b>", "q\"b\\s", std::string("\x01\x00\b\f\x7f", 5), "\xC3\xA9\xE2\x80\xA8",
                  "\xFF"};
  EXPECT_EQ(stateFileText(state),
            "{\n  \"hashes\": [\n"
            "    \"\\u003ca\\u0026b\\u003e\",\n"
            "    \"q\\\"b\\\\s\",\n"
            "    \"\\u0001\\u0000\\u0008\\u000c\x7f\",\n"
            "    \"\xC3\xA9\\u2028\",\n"
            "    \"\xEF\xBF\xBD\"\n"
            "  ]\n}");

  // Read back, each entry is what was written, a byte that is not UTF-8 as U+FFFD.
  saveState(path, state);
  std::vector<std::string> expected = state.Hashes;
  expected.back() = "\xEF\xBF\xBD";
  EXPECT_EQ(loadState(path).Hashes, expected);
}

TEST(StateFile, UnusableContentGivesTheAbsentList) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  // One entry of the wrong type discards the whole list: with ["a", 5] not even "a" is kept.
  for (const char* text : {"{", "", "[]", "null", "{\"hashes\": [\"a\", 5]}", "{\"hashes\": \"a\"}",
                           "{\"hashes\": null}", "{\"other\": [\"a\"]}"}) {
    writeTextFile(path, text);
    State state = loadState(path);
    EXPECT_THAT(state.Hashes, IsEmpty()) << text;
    EXPECT_EQ(stateFileText(state), "{\n  \"hashes\": null\n}") << text;
    // Every line of the next report counts as new.
    EXPECT_THAT(dedupeLines(state, {"a"}), ElementsAre("a")) << text;
  }

  writeTextFile(path,
                "{\"version\": 2, \"hashes\": [\"not a digest\", \"" + sha256Hex("a") + "\"]}");
  State state = loadState(path);
  EXPECT_THAT(state.Hashes, ElementsAre("not a digest", sha256Hex("a")));
  EXPECT_THAT(dedupeLines(state, {"a", "b"}), ElementsAre("b"));
}

TEST(StateFile, WhatIsNotARegularFileGivesTheAbsentListAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("progress.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody writes: a plain open would wait
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    // Reading the FIFO or /dev/zero could go on without end, so the load runs in a child with a
    // limit of ten seconds and a hang fails this test instead of stopping the run.
    auto text = callInChild([&] { return stateFileText(loadState(path)); }, 10s);
    ASSERT_TRUE(text) << path << ": the read did not return";
    EXPECT_EQ(*text, "{\n  \"hashes\": null\n}") << path;
  }
}

TEST(StateFile, EmptyPathOrUnwritableDirectoryIsSilent) {
  TempDir dir;
  State state;
  state.Hashes = {"a"};
  {
    // An empty path must not turn into ".tmp" in the working directory.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    saveState("", state);
    // The working directory belongs to the whole process, so it is put back before the check and
    // before the temporary directory goes away.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }

  writeTextFile(dir.file("plain"), "x");
  // A regular file stands where the directory would have to be, which makes the save fail even for
  // root, whom permission bits would not stop.
  saveState(dir.file("plain/progress.json"), state);
  EXPECT_EQ(readFileOrEmpty(dir.file("plain")), "x");

  const std::string blanks = dir.file("  ");  // a path of blanks is a path like any other
  saveState(blanks, state);
  EXPECT_THAT(loadState(blanks).Hashes, ElementsAre("a"));
}

TEST(LastheardPayload, SerialisesMembersInOrderWithOmissions) {
  LastheardPayload p;
  p.Rows = {rawLastheardRow("a \"q\""), rawLastheardRow("bad \xFF byte")};
  // An empty progress and empty metadata are left out. The expected text is pieced together
  // because a raw string literal would not turn \xEF into a byte.
  EXPECT_EQ(p.toJSON().value(), R"({"source":"netwatchfile","rows":[{"raw":"a \"q\""},{"raw":"bad )"
                                "\xEF\xBF\xBD"
                                R"( byte"}]})");

  // Rows differ from the other members: when empty they are still written, as []. The metadata
  // keys come out sorted, not in the order given here.
  p.Rows.clear();
  p.Progress = "p";
  p.Metadata = {{"device_id", "dev-1"}, {"collector_version", "v"}};
  EXPECT_EQ(p.toJSON().value(), R"({"source":"netwatchfile","progress":"p","rows":[],)"
                                R"("metadata":{"collector_version":"v","device_id":"dev-1"}})");
}

}  // namespace
}  // namespace quorvel
