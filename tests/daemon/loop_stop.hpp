// A stop for the event loop in tests, with a deadline that stops the loop too,
// failing the test, should the event a test waits for never come.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "event_loop.hpp"

namespace quorvel::testing {

// An eventfd: readable from signal() until take().
class Event {
 public:
  Event() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Event() { ::close(fd_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  int fd() const { return fd_; }
  void signal() const {
    const uint64_t one = 1;
    EXPECT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void take() const {
    uint64_t count = 0;
    (void)::read(fd_, &count, sizeof count);
  }
  bool ready() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
};

// A stop for the loop, and a deadline that stops it too, failing the test, should
// the event it waits for never come.
class LoopStop {
 public:
  LoopStop() { EXPECT_TRUE(deadline_.start(std::chrono::seconds(30))); }

  // The stop as a loop source; `takes` and `actions` count its runs.
  EventSource source() {
    return {stop_.fd(),
            [this] {
              ++takes;
              stop_.take();
            },
            [this] { ++actions; }};
  }
  // The deadline as one more source of the loop.
  EventSource deadline() {
    return {deadline_.fd(), [this] { deadline_.take(); },
            [this] {
              ADD_FAILURE() << "the loop ran into its deadline";
              stop_.signal();
            }};
  }
  void signal() const { stop_.signal(); }
  bool pending() const { return stop_.ready(); }

  int takes = 0;
  int actions = 0;

 private:
  Event stop_;
  PeriodicTimer deadline_;
};

}  // namespace quorvel::testing
