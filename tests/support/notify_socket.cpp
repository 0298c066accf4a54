/*
 * Collects datagrams from a Unix socket on a background thread and keeps them in order of arrival.
 * The constructor binds before it starts that thread, so a sender can write as soon as the object
 * exists. The thread appends to messages_ under mu_ and signals arrived_; the queries and waits
 * take the same mutex from the test's side.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quorvel::testing {

bool NotifySocket::Message::hasLine(const std::string& line) const {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

std::string NotifySocket::Message::value(const std::string& key) const {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // Searching backwards from position 0 matches only at the start of the line: for key "A",
    // "A=1" gives "1" and "BA=1" is passed over. The first match wins.
    if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
  }
  return "";
}

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || name_.empty() || name_.size() >= sizeof(sockaddr_un{}.sun_path)) std::abort();
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name_.data(), name_.size());
  // On Linux a leading zero byte marks an abstract name, which is written with '@' in its
  // printable form.
  if (name_[0] == '@') addr.sun_path[0] = '\0';
  // The length covers exactly the name, since trailing zero bytes would count as part of an
  // abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) std::abort();
  thread_ = std::thread([this] { receive(); });
}

NotifySocket::~NotifySocket() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
  // A socket file outlives its descriptor and has to be unlinked, while an abstract name goes away
  // with the socket.
  if (name_[0] == '/') ::unlink(name_.c_str());
}

void NotifySocket::receive() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when nothing arrives, so the destructor's join
    // returns soon.
    if (::poll(&p, 1, 50) <= 0) continue;
    char data[8192];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) continue;
    Message m{std::string(data, static_cast<size_t>(n)), Clock::now(), 0};
    // With SO_PASSCRED set, the kernel attaches the sender's credentials as a control message;
    // without one, sender stays 0.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        m.sender = cred.pid;
      }
    }
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
    }
    arrived_.notify_all();
  }
}

std::vector<NotifySocket::Message> NotifySocket::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<NotifySocket::Message> NotifySocket::messagesWith(const std::string& line) const {
  std::vector<Message> out;
  for (const Message& m : messages()) {
    if (m.hasLine(line)) out.push_back(m);
  }
  return out;
}

bool NotifySocket::waitFor(const std::string& line, std::chrono::milliseconds limit,
                           size_t count) const {
  return waitUntil(
      [&](const std::vector<Message>& messages) {
        size_t seen = 0;
        for (const Message& m : messages) seen += m.hasLine(line) ? 1 : 0;
        return seen >= count;
      },
      limit);
}

bool NotifySocket::waitUntil(const std::function<bool(const std::vector<Message>&)>& done,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // `done` runs with mu_ held, so it must use the vector it is given and not call messages() or
  // another locking method. It is tested before the first wait, so messages that came earlier
  // count.
  return arrived_.wait_for(lock, limit, [&] { return done(messages_); });
}

}  // namespace quorvel::testing
