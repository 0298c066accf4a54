// Where a connection went, as libcurl reports it once connected, and whether two
// connections may have reached one listening socket whatever the names used.
#pragma once

#include <string>

namespace quorvel {

struct Endpoint {
  std::string address;       // the peer's numeric address, as libcurl gives it
  long port = 0;             // the peer's port
  std::string localAddress;  // the numeric address it was made from; "" when unknown
};

// Whether `a` and `b` may have reached one listening socket: the same port, and
// either the same address (an IPv4 address and its IPv4-mapped IPv6 form are one)
// or both on this machine (a loopback address, or the connection's own local
// address), where a socket bound to every address answers on each. Addresses that
// are not numeric are the same only when equal as text.
bool mayShareListener(const Endpoint& a, const Endpoint& b);

}  // namespace quorvel
