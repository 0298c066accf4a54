// Runs a call that might block for ever (a read of a FIFO, say) in a forked child,
// so that a test sees the hang as a failure instead of hanging itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::testing {

// Calls `body` in a forked child and returns the text it returned, or nothing when
// the child had not answered within `limit` (it is then killed) or died.
std::optional<std::string> callInChild(const std::function<std::string()>& body,
                                       std::chrono::milliseconds limit);

}  // namespace quorvel::testing
