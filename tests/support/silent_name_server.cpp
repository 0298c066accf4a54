/*
 * Makes host name lookups hang on purpose. The server binds a UDP socket and never sends;
 * resolvConf() writes the settings that point a resolver at it, and usePrivateResolver() mounts
 * such a file over the system's own. Queries wait in the socket's receive buffer until
 * waitForQueries() reads and counts them, so no thread is needed.
 */
#include "support/silent_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorvel::testing {

SilentNameServer::SilentNameServer() {
  if (::geteuid() != 0) {
    unusable_ = "needs root: a name server binds port 53";
    return;
  }
  // Tries up to 20 random addresses, since one may already be taken, and stops at the first that
  // binds.
  for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
    // The last octet is reduced to 1 through 253: a random 252 gives 253, and 253 gives 1.
    uint8_t octets[3] = {};
    if (::getrandom(octets, sizeof octets, 0) != sizeof octets) break;
    // 127.x.y.z with z neither 0 nor 255: no one else's test uses the address.
    const std::string address = "127." + std::to_string(octets[0]) + "." +
                                std::to_string(octets[1]) + "." +
                                std::to_string(octets[2] % 253 + 1);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) continue;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
      fd_ = fd;
      address_ = address;
    } else {
      // The message takes errno before close, which could change it.
      unusable_ = "cannot bind " + address + " port 53: " + std::strerror(errno);
      ::close(fd);
    }
  }
  // A success drops the bind error of an earlier attempt; the fallback text covers the exits that
  // set no reason.
  if (fd_ >= 0) unusable_.clear();
  if (fd_ < 0 && unusable_.empty()) unusable_ = "no socket for a name server";
}

SilentNameServer::~SilentNameServer() {
  if (fd_ >= 0) ::close(fd_);
}

bool SilentNameServer::waitForQueries(size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // queries_ carries over between calls, so `count` is a total since construction and not the
  // number of new queries.
  while (queries_ < count) {
    char query[1500];
    // The socket is non-blocking: queued datagrams are drained first, and only an empty queue
    // leads to the poll for the time left.
    if (::recv(fd_, query, sizeof query, 0) >= 0) {
      ++queries_;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

std::string SilentNameServer::resolvConf(int timeoutSeconds, int attempts) const {
  return "nameserver " + address_ + "\noptions timeout:" + std::to_string(timeoutSeconds) +
         " attempts:" + std::to_string(attempts) + "\n";
}

std::string usePrivateResolver(const char* resolvConf, const char* nsswitchConf) {
  // The new namespace starts as a copy of the caller's mounts, so it must be split off and made
  // private before the bind mounts.
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  }
  // Nothing mounted here reaches the other namespaces.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  const struct {
    const char* file;
    const char* over;
  } binds[] = {{resolvConf, "/etc/resolv.conf"}, {nsswitchConf, "/etc/nsswitch.conf"}};
  for (const auto& b : binds) {
    // A bind mount covers the system's file without changing it. The first failure returns at once
    // and leaves any earlier mount in place.
    if (::mount(b.file, b.over, nullptr, MS_BIND, nullptr) != 0) {
      return std::string("mount --bind ") + b.file + " " + b.over + ": " + std::strerror(errno);
    }
  }
  return "";
}

}  // namespace quorvel::testing
