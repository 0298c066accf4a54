// TLS trust for the service: the built-in trust pool (system roots plus the
// embedded CA bundle) for the default host, and the system roots loaded once.
#pragma once

#include <string_view>

namespace quorvel {

// The embedded CA bundle (two certificates in PEM form).
extern const std::string_view builtinCAPEM;

}  // namespace quorvel
