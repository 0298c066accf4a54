// Name lookups that hang, for tests: a name server that takes every query and never
// answers, and a private mount namespace in which the system's resolver asks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvel::testing {

// A UDP socket on port 53 of a loopback address of its own (127.x.y.z, chosen at
// random), which reads the queries that come and answers none. Port 53 takes root.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Why the server cannot serve, or "" when it can.
  const std::string& unusable() const { return unusable_; }
  const std::string& address() const { return address_; }

  // Waits until `count` queries in all have come; false after `limit`.
  bool waitForQueries(size_t count, std::chrono::milliseconds limit);

  // A resolv.conf that sends every lookup here, waiting `timeoutSeconds` for each of
  // `attempts` tries (glibc allows at most 30 and 5).
  std::string resolvConf(int timeoutSeconds, int attempts) const;

 private:
  int fd_ = -1;
  std::string address_;
  std::string unusable_;
  size_t queries_ = 0;
};

// For the calling process and the programs it runs (call it in a forked child): a
// mount namespace of its own in which /etc/resolv.conf shows the file
// `resolvConf` and /etc/nsswitch.conf the file `nsswitchConf` (a bind mount each;
// both must exist). Host names then go to the name server that `resolvConf` names.
// Returns "" or what failed. Makes system calls only, so it may run between fork and
// exec.
std::string usePrivateResolver(const char* resolvConf, const char* nsswitchConf);

// The nsswitch.conf for usePrivateResolver: host names from /etc/hosts, then DNS.
inline constexpr const char* kHostsFromDNS = "hosts: files dns\n";

}  // namespace quorvel::testing
