// When the progress file is written: after every delivered report, or at most once
// every interval, with the first change at once, every change within an interval
// of its cycle, and whatever is held back at a stop.
#include "collect/progress_saver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "collect/digest_set.hpp"
#include "support/files.hpp"

namespace quorvel {
namespace {

using quorvel::testing::readFileOrEmpty;
using quorvel::testing::TempDir;
using namespace std::chrono_literals;
using Clock = ProgressSaver::Clock;

TEST(ProgressSaver, WritesAtMostOnceAnIntervalAndAChangeWaitsAtMostThatLong) {
  // Each step happens `at` seconds after the start, takes a line or not, and then
  // reports to the saver; `file` names the lines the file holds afterwards.
  enum class Call { kSave, kSaveDue, kSaveNow, kUndonePoll };
  struct Step {
    int at;
    std::optional<std::string> line;
    Call call;
    std::vector<std::string> file;
    std::optional<int> wakeAt;  // the time the saver asks for, when it asks
  };
  struct Case {
    std::string name;
    int interval;
    std::vector<Step> steps;
  } cases[] = {
      {"every change at once",
       0,
       {
           {1, "a", Call::kSave, {"a"}, {}},
           {2, "b", Call::kSave, {"a", "b"}, {}},
           {3, {}, Call::kSave, {"a", "b"}, {}},
       }},
      {"first change at once, the next when due",
       10,
       {
           {1, "a", Call::kSave, {"a"}, {}},
           {3, "b", Call::kSave, {"a"}, 11},
           {5, "c", Call::kSave, {"a"}, {}},
           {11, {}, Call::kSaveDue, {"a", "b", "c"}, {}},
           {12, {}, Call::kSave, {"a", "b", "c"}, {}},
           {20, "d", Call::kSave, {"a", "b", "c"}, 21},
           {21, {}, Call::kSaveDue, {"a", "b", "c", "d"}, {}},
           // Nothing was written for an interval: a change goes at once again.
           {40, "e", Call::kSave, {"a", "b", "c", "d", "e"}, {}},
       }},
      {"a change undone before it is due is never written",
       10,
       {
           {1, "a", Call::kSave, {"a"}, {}},
           {2, "b", Call::kSave, {"a"}, 11},
           {4, "c", Call::kUndonePoll, {"a"}, {}},
           {11, {}, Call::kSaveDue, {"a", "b"}, {}},
       }},
      {"a stop writes what is held back",
       10,
       {
           {1, "a", Call::kSave, {"a"}, {}},
           {2, "b", Call::kSave, {"a"}, 11},
           {3, {}, Call::kSaveNow, {"a", "b"}, {}},
           {11, {}, Call::kSaveDue, {"a", "b"}, {}},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("progress.json");
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    std::optional<Clock::time_point> asked;
    ProgressSaver saver(path, c.interval, [&](Clock::time_point when) { asked = when; });
    saver.setClock([&] { return now; });
    State state;
    saver.saveNow(state);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      now = start + std::chrono::seconds(step.at);
      asked.reset();
      if (step.call == Call::kUndonePoll) {
        StateUndo undo;
        std::vector<std::string_view> line{*step.line};
        ASSERT_EQ(keepNewLines(state, line, &undo).size(), 1u);
        undoPoll(state, std::move(undo));
      } else if (step.line) {
        dedupeLines(state, {*step.line});
      }
      if (step.call == Call::kSave) saver.save(state);
      if (step.call == Call::kSaveDue) saver.saveDue(state);
      if (step.call == Call::kSaveNow) saver.saveNow(state);

      State inFile;
      dedupeLines(inFile, step.file);
      EXPECT_EQ(readFileOrEmpty(path), stateFileText(inFile));
      EXPECT_EQ(asked, step.wakeAt ? std::optional(start + std::chrono::seconds(*step.wakeAt))
                                   : std::nullopt);
    }
  }
}

TEST(ProgressSaver, AnUnchangedStatePutsBackARemovedFileAtOnce) {
  TempDir dir;
  const std::string path = dir.file("progress.json");
  ProgressSaver saver(path, 3600);
  State state;
  dedupeLines(state, {"a"});
  saver.save(state);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  saver.save(state);
  EXPECT_EQ(readFileOrEmpty(path), stateFileText(state));
}

}  // namespace
}  // namespace quorvel
