// The progress file: its text, what loading makes of unusable content, and saves
// that stay silent or are left out.
#include "collect/progress_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "collect/digest_set.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "support/child_call.hpp"
#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::callInChild;
using quorvel::testing::readFileOrEmpty;
using quorvel::testing::TempDir;
using quorvel::testing::writeTextFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Steps one state through its three forms in the file: null before any report, [] after an empty
// one, then a filled list. Each save replaces the text of the one before, and the loaded state
// must equal the saved one, so a load that took [] for null would fail here.
TEST(StateFile, AbsentListIsNullUntilAReportIsDeduplicated) {
  TempDir dir;
  const std::string path = dir.file("sub/progress.json");

  State state = loadState(path);  // no file
  EXPECT_THAT(state.Hashes, IsEmpty());
  saveState(path, state);
  EXPECT_EQ(readFileOrEmpty(path), "{\n  \"hashes\": null\n}");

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
  // The mask drops the file type from st_mode and keeps the setuid, setgid and sticky bits next to
  // the permissions, so none of those three may be set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(StateFile, AnUnchangedStateIsNotWrittenAgainWhileTheFileIsIntact) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  // Stands in for "was the file written": a skipped save leaves the inode as it was, and a changed
  // state has to arrive as a new file that replaces the old one.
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
  // Nothing in the state has changed here, so the save must notice that the file is no longer the
  // one it wrote.
  saveState(path, state);
  EXPECT_EQ(loadState(path), state);
}

TEST(StateFile, EntriesThatNeedEscapingAreWrittenAsJSONStrings) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  State state;
  state.HashesPresent = true;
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
  // The cases cover broken JSON, an empty file, a top level that is not an object, and a list that
  // is missing, null or of the wrong type. A single bad entry spoils the list as a whole.
  for (const char* text : {"{", "", "[]", "null", "{\"hashes\": [\"a\", 5]}", "{\"hashes\": \"a\"}",
                           "{\"hashes\": null}", "{\"other\": [\"a\"]}"}) {
    writeTextFile(path, text);
    State state = loadState(path);
    EXPECT_THAT(state.Hashes, IsEmpty()) << text;
    EXPECT_EQ(stateFileText(state), "{\n  \"hashes\": null\n}") << text;
    // Every line of the next report counts as new.
    EXPECT_THAT(dedupeLines(state, {"a"}), ElementsAre("a")) << text;
  }

  // An unknown member does not make the file unusable, and neither does a string that is no
  // digest: it is kept as an entry, and "a" next to it is still recognised.
  writeTextFile(path,
                "{\"version\": 2, \"hashes\": [\"not a digest\", \"" + sha256Hex("a") + "\"]}");
  State state = loadState(path);
  EXPECT_THAT(state.Hashes, ElementsAre("not a digest", sha256Hex("a")));
  EXPECT_THAT(dedupeLines(state, {"a", "b"}), ElementsAre("b"));
}

// Guards against reading entries too loosely. If upper case were accepted as hex, or a bad
// character skipped, an entry would come back changed or pass for the digest of "a".
TEST(StateFile, EntriesNearlyInTheFormOfADigestStayAsTheyAreAndNeverMatch) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  const std::string digest = sha256Hex("a");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In order: upper case, one character short, one too many, then three of the right length 64
  // with a blank, a "g" or NUL bytes where hex digits belong.
  const std::vector<std::string> entries = {
      upper,
      digest.substr(1),
      digest + "0",
      " " + digest.substr(1),
      digest.substr(1) + "g",
      std::string(64, '\0'),
  };
  State state;
  state.HashesPresent = true;
  state.Hashes = entries;
  saveState(path, state);
  State loaded = loadState(path);
  EXPECT_EQ(loaded.Hashes, entries);
  EXPECT_EQ(stateFileText(loaded), stateFileText(state));
  // The true digest of "a" is not in the list, so the line is new in spite of its near twins.
  EXPECT_THAT(dedupeLines(loaded, {"a"}), ElementsAre("a"));
}

TEST(StateFile, AFileOverThirtyTwoMebibytesGivesTheAbsentList) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  State state;
  dedupeLines(state, {"a"});
  // Blanks after the object keep it valid JSON of any size.
  std::string text = stateFileText(state);
  // The size now equals the bound exactly, which is still accepted.
  text.resize(kMaxProgressFileBytes, ' ');
  writeTextFile(path, text);
  State withinBound = loadState(path);
  EXPECT_THAT(dedupeLines(withinBound, {"a"}), IsEmpty());

  // One byte over the bound. A read that merely stopped at the bound would lose only this blank
  // and still parse, so the null list below shows that the file is refused whole.
  text += ' ';
  writeTextFile(path, text);
  State loaded = loadState(path);
  EXPECT_EQ(stateFileText(loaded), "{\n  \"hashes\": null\n}");
  EXPECT_THAT(dedupeLines(loaded, {"a"}), ElementsAre("a"));
}

TEST(StateFile, WhatIsNotARegularFileGivesTheAbsentListAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("progress.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);  // nobody writes: a plain open would wait
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    // The child process turns a load that never returns into an empty result after ten seconds,
    // which the ASSERT_TRUE reports together with the path.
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
    // Restored before the check, since the tests that follow in this process share the working
    // directory.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }

  writeTextFile(dir.file("plain"), "x");
  // The parent of this path is a regular file, so no directory can be made there whatever rights
  // the process has. The save must give up quietly and leave that file's content alone.
  saveState(dir.file("plain/progress.json"), state);
  EXPECT_EQ(readFileOrEmpty(dir.file("plain")), "x");

  const std::string blanks = dir.file("  ");  // a path of blanks is a path like any other
  saveState(blanks, state);
  EXPECT_THAT(loadState(blanks).Hashes, ElementsAre("a"));
}

}  // namespace
}  // namespace quorvel
