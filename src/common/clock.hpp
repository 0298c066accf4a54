// Wall-clock helpers.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// Current Unix time in whole seconds.
int64_t unixSecondsNow();

// RFC 3339 in UTC with whole seconds, e.g. "2026-03-31T12:00:05Z".
std::string formatRFC3339UTC(int64_t unixSeconds);

}  // namespace quorvel
