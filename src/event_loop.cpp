/*
 * Waits with poll on timer and signal descriptors and runs one ready source's action at a time. A
 * source's take step reads its descriptor so that the event is not reported again, and its action
 * follows on the same thread. The timers and the signal set own their descriptors, with -1
 * standing for none. Signals have to be installed, and timers started, before their descriptors
 * are handed to the loop.
 */
#include "event_loop.hpp"

#include <poll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

namespace quorvel {
namespace {

using std::chrono::nanoseconds;

// Seeded once, on first use. GRND_NONBLOCK keeps an unready entropy pool from holding up the loop;
// the clock is seed enough for choosing among ready sources.
std::minstd_rand& chooser() {
  static std::minstd_rand rng = [] {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      seed = static_cast<uint32_t>(time(nullptr));
    }
    return std::minstd_rand(seed);
  }();
  return rng;
}

// Retries only when a signal interrupts the read. The descriptors are non-blocking, so with
// nothing to take the read fails at once and the buffer stays as it was.
void drain(int fd, void* buf, size_t size) {
  while (::read(fd, buf, size) < 0 && errno == EINTR) {
  }
}

// The largest count of whole seconds that fits nanoseconds (plus 854775807 ns).
constexpr int64_t kMaxPeriodSeconds = nanoseconds::max().count() / 1000000000;

// The longest period a timer takes: what the platform's time_t holds, in whole
// seconds, on a target whose time_t is 32 bits wide (about 68 years).
constexpr int64_t kMaxTimerSeconds =
    std::min<int64_t>(kMaxPeriodSeconds, std::numeric_limits<time_t>::max());

// Waits until at least one of `polls` is readable and returns the index of one of
// the ready ones: `urgent` whenever it is ready, otherwise one chosen at random.
size_t waitForOne(std::vector<pollfd>& polls, size_t urgent) {
  std::vector<size_t> ready;
  for (;;) {
    int n = ::poll(polls.data(), polls.size(), -1);
    if (n < 0) {
      // Only a shortage of kernel memory gets here; wait a moment and try again.
      if (errno != EINTR) ::usleep(100 * 1000);
      continue;
    }
    ready.clear();
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].revents != 0) ready.push_back(i);
    }
    if (ready.empty()) continue;
    if (polls[urgent].revents != 0) return urgent;
    std::uniform_int_distribution<size_t> pick(0, ready.size() - 1);
    return ready[pick(chooser())];
  }
}

}  // namespace

nanoseconds secondsPeriod(int64_t seconds) {
  // Tested before the conversion to nanoseconds, which would overflow: 9223372036 seconds still
  // fit, 9223372037 do not. Zero and negative counts become one second.
  if (seconds > kMaxPeriodSeconds) return nanoseconds::max();
  return std::chrono::seconds(std::max<int64_t>(seconds, 1));
}

nanoseconds minutesPeriod(int64_t minutes) {
  // The bound is divided so that the multiplication below cannot overflow: the largest count let
  // through is 153722867 minutes.
  if (minutes > kMaxPeriodSeconds / 60) return nanoseconds::max();
  return secondsPeriod(minutes * 60);
}

PeriodicTimer::~PeriodicTimer() {
  stop();
}

bool PeriodicTimer::start(nanoseconds period) {
  // A restart closes the earlier descriptor first.
  stop();
  const int64_t ns = std::max<int64_t>(period.count(), 1000000);
  struct itimerspec setting {};
  if (ns / 1000000000 >= kMaxTimerSeconds) {
    setting.it_interval.tv_sec = static_cast<time_t>(kMaxTimerSeconds);
  } else {
    setting.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
    setting.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // The first expiry comes one full period after the start. A zero it_value would leave the timer
  // disarmed, which the one-millisecond floor above rules out.
  setting.it_value = setting.it_interval;
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) return false;
  if (timerfd_settime(fd_, 0, &setting, nullptr) != 0) {
    stop();
    return false;
  }
  return true;
}

void PeriodicTimer::stop() {
  if (fd_ < 0) return;
  struct itimerspec off {};
  timerfd_settime(fd_, 0, &off, nullptr);
  ::close(fd_);
  fd_ = -1;
}

void PeriodicTimer::take() {
  // A timerfd read needs eight bytes and resets the expiration count. The count is dropped, so
  // five missed periods lead to one run of the job.
  uint64_t expirations = 0;
  drain(fd_, &expirations, sizeof expirations);
}

DeadlineTimer::~DeadlineTimer() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeadlineTimer::open() {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return fd_ >= 0;
}

void DeadlineTimer::setAt(std::chrono::steady_clock::time_point when) {
  // steady_clock is CLOCK_MONOTONIC; a zero setting would disarm the timer.
  const int64_t ns = std::max<int64_t>(nanoseconds(when.time_since_epoch()).count(), 1);
  struct itimerspec setting {};
  if (ns / 1000000000 >= kMaxTimerSeconds) {
    setting.it_value.tv_sec = static_cast<time_t>(kMaxTimerSeconds);
  } else {
    setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // With an absolute time, a moment already past fires at once.
  timerfd_settime(fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void DeadlineTimer::take() {
  uint64_t expirations = 0;
  drain(fd_, &expirations, sizeof expirations);
}

ControlSignals::~ControlSignals() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControlSignals::install() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGHUP);
  // The signals must be blocked, or their default action would end the process before signalfd
  // could deliver them.
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return false;
  fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  return fd_ >= 0;
}

void ControlSignals::take() {
  // Pending standard signals leave in ascending order: SIGHUP (1) before SIGINT (2)
  // and SIGTERM (15).
  struct signalfd_siginfo info {};
  // Cleared first, so that a read that finds nothing leaves 0 and not the previous signal.
  taken_ = 0;
  ssize_t n;
  while ((n = ::read(fd_, &info, sizeof info)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof info)) taken_ = static_cast<int>(info.ssi_signo);
}

// Relies on install() having blocked the signals: only then do they stay pending. One already read
// through the descriptor no longer counts.
bool ControlSignals::stopPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

void runEventLoop(const std::vector<EventSource>& sources, const EventSource& stop) {
  // The stop goes last, where its index is known.
  std::vector<pollfd> polls;
  polls.reserve(sources.size() + 1);
  // Entries keep the order of `sources`, so a poll index is also a source index; with four sources
  // the stop has index 4.
  for (const EventSource& source : sources) polls.push_back({source.fd, POLLIN, 0});
  polls.push_back({stop.fd, POLLIN, 0});
  const size_t stopIndex = sources.size();
  for (;;) {
    const size_t ready = waitForOne(polls, stopIndex);
    const EventSource& source = ready == stopIndex ? stop : sources[ready];
    // Taking comes before the action, so an event that arrives while the action runs makes the
    // descriptor readable again and gets its own turn.
    source.take();
    source.action();
    if (ready == stopIndex) return;
  }
}

PeriodicJobs::PeriodicJobs(std::vector<PeriodicJob> jobs)
    : jobs_(std::move(jobs)), timers_(jobs_.size()) {}

bool PeriodicJobs::start() {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].period.count() > 0 && !timers_[i].start(jobs_[i].period)) {
      stop();
      return false;
    }
  }
  return true;
}

std::vector<EventSource> PeriodicJobs::sources() {
  std::vector<EventSource> out;
  for (size_t i = 0; i < jobs_.size(); ++i) {
    // The source keeps a pointer to this timer and must not be used once the timers are destroyed.
    // A job with a zero period has no running timer and yields no source.
    PeriodicTimer* timer = &timers_[i];
    if (timer->running()) out.push_back({timer->fd(), [timer] { timer->take(); }, jobs_[i].run});
  }
  return out;
}

void PeriodicJobs::stop() {
  // The index is unsigned, so the loop counts from size down to 1 and subtracts inside.
  for (size_t i = timers_.size(); i > 0; --i) timers_[i - 1].stop();
}

}  // namespace quorvel
