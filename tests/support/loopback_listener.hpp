// A TCP socket listening on 127.0.0.1, for tests that speak raw HTTP themselves.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::testing {

struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;  // the one the kernel picked
};

// Listens with this backlog; nothing when the socket cannot be set up (none is left open).
std::optional<LoopbackListener> listenOnLoopback(int backlog);

}  // namespace quorvel::testing
