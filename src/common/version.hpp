// The collector's version, sent to the service in payloads and as User-Agent.
#pragma once

#include <string_view>

namespace quorvel {

inline constexpr std::string_view collectorVersion = "2026.03.31.3";
inline constexpr std::string_view userAgent = "quorvel-cbridge/2026.03.31.3";

}  // namespace quorvel
