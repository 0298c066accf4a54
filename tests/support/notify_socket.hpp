// A service manager's notification socket for tests: an AF_UNIX datagram socket
// that records every datagram with its time of arrival and the sender's pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class NotifySocket {
 public:
  using Clock = std::chrono::steady_clock;

  struct Message {
    std::string text;
    Clock::time_point at;
    pid_t sender = 0;

    // Whether one of the datagram's lines is exactly `line`.
    bool hasLine(const std::string& line) const;
    // The value of "key=value", or "" when the datagram has no such line.
    std::string value(const std::string& key) const;
  };

  // Binds `name`, a NOTIFY_SOCKET value: a path, or "@name" for an abstract name.
  explicit NotifySocket(std::string name);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& name() const { return name_; }
  std::vector<Message> messages() const;
  // The messages that hold the line `line`.
  std::vector<Message> messagesWith(const std::string& line) const;

  // Waits until at least `count` messages hold the line `line`; false after `limit`.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit, size_t count = 1) const;
  // Waits until `done` holds for the messages so far; false after `limit`.
  bool waitUntil(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds limit) const;

 private:
  void receive();

  std::string name_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<Message> messages_;
};

}  // namespace quorvel::testing
