// The event loop's choice among ready sources, the stop that goes first, and the
// timers of a table of periodic jobs.
#include "event_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <limits>

#include "daemon/loop_stop.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::Event;
using testing::LoopStop;

TEST(EventLoop, RandomChoiceLetsNoReadySourceStarveAnother) {
  // Three sources that stay ready whatever is taken: each turn has all three to
  // choose from. Over 1000 turns each is expected about 333 times; fewer than 100
  // is far outside chance.
  std::array<Event, 3> always;
  std::array<int, 3> chosen{};
  int turns = 0;
  LoopStop stop;
  std::vector<EventSource> sources;
  for (size_t i = 0; i < always.size(); ++i) {
    always[i].signal();
    sources.push_back({always[i].fd(), [] {},
                       [&, i] {
                         ++chosen[i];
                         if (++turns == 1000) stop.signal();
                       }});
  }
  runEventLoop(sources, stop.source());

  // The stop, ready among the others from then on, went first.
  EXPECT_EQ(turns, 1000);
  for (size_t i = 0; i < chosen.size(); ++i) EXPECT_GE(chosen[i], 100) << "source " << i;
  EXPECT_EQ(stop.takes, 1);
  EXPECT_EQ(stop.actions, 1);
  EXPECT_FALSE(stop.pending());
}

TEST(EventLoop, AReadyStopGoesBeforeEveryReadyTick) {
  std::array<Event, 3> ready;
  int actions = 0;
  std::vector<EventSource> sources;
  for (const Event& e : ready) {
    e.signal();
    sources.push_back({e.fd(), [&e] { e.take(); }, [&actions] { ++actions; }});
  }
  for (int round = 0; round < 50; ++round) {
    LoopStop stop;
    stop.signal();
    runEventLoop(sources, stop.source());
    ASSERT_EQ(actions, 0) << "round " << round;
    EXPECT_EQ(stop.actions, 1);
  }
  for (const Event& e : ready) EXPECT_TRUE(e.ready());  // left for a later turn
}

TEST(PeriodicJobs, OnlyJobsWithAPeriodGetATimerAndTicksRunTheirJob) {
  LoopStop stop;
  int fast = 0;
  int never = 0;
  PeriodicJobs jobs({
      {10ms,
       [&] {
         if (++fast == 3) stop.signal();
       }},
      {0ns, [&] { ++never; }},
      {nanoseconds(1h), [&] { ++never; }},
  });
  ASSERT_TRUE(jobs.start());
  std::vector<EventSource> sources = jobs.sources();
  EXPECT_EQ(sources.size(), 2u);
  sources.push_back(stop.deadline());
  runEventLoop(sources, stop.source());
  EXPECT_EQ(fast, 3);
  EXPECT_EQ(never, 0);

  jobs.stop();
  EXPECT_TRUE(jobs.sources().empty());
}

TEST(DeadlineTimer, FiresOnceAtTheLatestTimeSetAndNotBefore) {
  using Clock = std::chrono::steady_clock;
  auto ready = [](const DeadlineTimer& t, std::chrono::milliseconds wait) {
    pollfd p{t.fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  };
  DeadlineTimer timer;
  ASSERT_TRUE(timer.open());
  EXPECT_FALSE(ready(timer, 0ms));  // not set: never

  // A later setting replaces an earlier one, either way.
  timer.setAt(Clock::now() + 1h);
  const Clock::time_point at = Clock::now() + 100ms;
  timer.setAt(at);
  ASSERT_TRUE(ready(timer, 10000ms));
  EXPECT_GE(Clock::now(), at);
  timer.take();
  EXPECT_FALSE(ready(timer, 200ms));  // once

  timer.setAt(Clock::now() - 1s);  // passed: at once
  EXPECT_TRUE(ready(timer, 1000ms));
  timer.setAt(Clock::now() + 1h);  // setting again drops a tick not yet taken
  EXPECT_FALSE(ready(timer, 0ms));
}

TEST(TimerPeriods, SecondsAndMinutesAreCappedAtTheLargestPeriodThatFits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMaxSeconds = 9223372036;  // and 854775807 ns
  struct Case {
    int64_t count;
    nanoseconds seconds, minutes;
  } cases[] = {
      {-5, 1s, 1s},
      {0, 1s, 1s},
      {1, 1s, 60s},
      {60, 60s, 1h},
      {kMaxSeconds / 60, nanoseconds(std::chrono::seconds(kMaxSeconds / 60)),
       nanoseconds(std::chrono::seconds(kMaxSeconds / 60 * 60))},
      {kMaxSeconds / 60 + 1, nanoseconds(std::chrono::seconds(kMaxSeconds / 60 + 1)),
       nanoseconds::max()},
      {kMaxSeconds, nanoseconds(std::chrono::seconds(kMaxSeconds)), nanoseconds::max()},
      {kMaxSeconds + 1, nanoseconds::max(), nanoseconds::max()},
      {kMax, nanoseconds::max(), nanoseconds::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secondsPeriod(c.count), c.seconds) << c.count;
    EXPECT_EQ(minutesPeriod(c.count), c.minutes) << c.count;
  }
  // The largest period is one a timer takes.
  PeriodicTimer timer;
  EXPECT_TRUE(timer.start(nanoseconds::max()));
}

// 2^31 s and more do not fit a 32-bit time_t: a timer then runs on the longest
// period the platform holds instead of failing to start.
TEST(TimerPeriods, ATimerTakesPeriodsBeyondWhatA32BitTimeHolds) {
  const auto fits = [](int64_t seconds) {
    return std::min<int64_t>(seconds, std::numeric_limits<time_t>::max());
  };
  struct Case {
    nanoseconds period;
    int64_t seconds;
  } cases[] = {
      {secondsPeriod(3000000000), fits(3000000000)},
      {minutesPeriod(50000000), fits(3000000000)},
      {secondsPeriod(int64_t{1} << 31), fits(int64_t{1} << 31)},
      {nanoseconds::max(), fits(9223372036)},  // the watchdog's longest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    PeriodicTimer timer;
    ASSERT_TRUE(timer.start(c.period));
    itimerspec setting{};
    ASSERT_EQ(timerfd_gettime(timer.fd(), &setting), 0);
    EXPECT_EQ(static_cast<int64_t>(setting.it_interval.tv_sec), c.seconds);
    EXPECT_GT(setting.it_value.tv_sec, c.seconds / 2);  // the first tick far away
  }

  // A deadline 2^31 s away (the longest progress_save_seconds) is set, not dropped.
  DeadlineTimer deadline;
  ASSERT_TRUE(deadline.open());
  deadline.setAt(std::chrono::steady_clock::now() + std::chrono::seconds(int64_t{1} << 31));
  itimerspec setting{};
  ASSERT_EQ(timerfd_gettime(deadline.fd(), &setting), 0);
  EXPECT_GT(setting.it_value.tv_sec, std::numeric_limits<int32_t>::max() / 2);
}

}  // namespace
}  // namespace quorvel
