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
#include <random>

namespace quorvel {
namespace {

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

void drain(int fd, void* buf, size_t size) {
  while (::read(fd, buf, size) < 0 && errno == EINTR) {
  }
}

}  // namespace

int64_t minutesToSeconds(int64_t minutes) {
  if (minutes > kMaxPeriodSeconds / 60) return kMaxPeriodSeconds + 1;
  return minutes * 60;
}

PeriodicTimer::~PeriodicTimer() {
  stop();
}

bool PeriodicTimer::start(int64_t seconds) {
  struct timespec period {};
  if (seconds > kMaxPeriodSeconds) {
    period.tv_sec = kMaxPeriodSeconds;
    period.tv_nsec = 854775807;
  } else {
    period.tv_sec = static_cast<time_t>(seconds < 1 ? 1 : seconds);
  }
  return arm(period);
}

bool PeriodicTimer::start(std::chrono::microseconds period) {
  const int64_t usec = std::max<int64_t>(period.count(), 1000);
  struct timespec interval {};
  interval.tv_sec = static_cast<time_t>(usec / 1000000);
  interval.tv_nsec = static_cast<long>(usec % 1000000 * 1000);
  return arm(interval);
}

bool PeriodicTimer::arm(const struct timespec& period) {
  stop();
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) return false;
  struct itimerspec spec {};
  spec.it_interval = period;
  spec.it_value = period;
  if (timerfd_settime(fd_, 0, &spec, nullptr) != 0) {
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
  uint64_t expirations = 0;
  drain(fd_, &expirations, sizeof expirations);
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) ::close(fd_);
}

bool StopSignals::install() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return false;
  fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  return fd_ >= 0;
}

void StopSignals::take() {
  struct signalfd_siginfo info {};
  drain(fd_, &info, sizeof info);
}

size_t waitForOne(const std::vector<int>& fds, size_t urgent) {
  std::vector<pollfd> polls(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
  for (;;) {
    int n = ::poll(polls.data(), polls.size(), -1);
    if (n < 0) {
      // Only a shortage of kernel memory gets here; wait a moment and try again.
      if (errno != EINTR) ::usleep(100 * 1000);
      continue;
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].revents != 0) ready.push_back(i);
    }
    if (ready.empty()) continue;
    if (urgent < polls.size() && polls[urgent].revents != 0) return urgent;
    std::uniform_int_distribution<size_t> pick(0, ready.size() - 1);
    return ready[pick(chooser())];
  }
}

}  // namespace quorvel
