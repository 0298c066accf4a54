/*
 * Decides whether two connections may have ended at one listening socket. Ports are compared
 * first, then the peers' addresses in a common 16-byte form, and last whether both peers are this
 * machine. Nothing here looks up names or opens sockets.
 */
#include "service/endpoint.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quorvel {
namespace {

using Address = std::array<uint8_t, 16>;

// An IPv6 address, or an IPv4 address in its IPv4-mapped IPv6 form.
std::optional<Address> numeric(const std::string& text) {
  Address a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

bool isLoopback(const Address& a) {
  static constexpr Address kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a == kLoopback6 || (std::memcmp(a.data(), kMapped, 12) == 0 && a[12] == 127);
}

bool sameAddress(const std::string& a, const std::string& b) {
  const std::optional<Address> x = numeric(a);
  const std::optional<Address> y = numeric(b);
  if (x && y) return *x == *y;
  return a == b;
}

bool onThisMachine(const Endpoint& e) {
  const std::optional<Address> a = numeric(e.address);
  if (a && isLoopback(*a)) return true;
  // An empty local address means unknown, so it must not be compared: as text it would equal an
  // empty peer address.
  return !e.localAddress.empty() && sameAddress(e.address, e.localAddress);
}

}  // namespace

bool mayShareListener(const Endpoint& a, const Endpoint& b) {
  if (a.port != b.port) return false;
  return sameAddress(a.address, b.address) || (onThisMachine(a) && onThisMachine(b));
}

}  // namespace quorvel
