// Checks on what the daemon sends: gzip bodies and HMAC-SHA256 signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel::devpeer {

inline constexpr size_t kMaxInflatedBytes = 64u << 20;

// Inflates one gzip member. Fails on a broken or truncated stream, on bytes after
// the member, and when the output would exceed `maxBytes` ("body inflates beyond
// N bytes").
Result<std::string> gunzip(std::string_view body, size_t maxBytes = kMaxInflatedBytes);

// True when the failure of gunzip() was the size limit.
bool isInflateLimitError(const Error& e);

// "sha256=" + hex HMAC-SHA256(secret, timestamp + "." + body), or "" when the MAC
// cannot be computed (an empty signature is never accepted).
std::string expectedSignature(std::string_view secret, std::string_view timestamp,
                              std::string_view body);

// Compares without an early exit on the first differing byte.
bool constantTimeEquals(std::string_view a, std::string_view b);

enum class SignatureCheck { Ok, MissingHeaders, BadTimestamp, StaleTimestamp, Mismatch };

// Verifies the signature headers of a signed webhook over the raw (compressed) body.
// A time stamp further than `maxSkewSeconds` from `nowUnix` is stale.
SignatureCheck checkSignature(std::string_view secret, std::string_view timestamp,
                              std::string_view signature, std::string_view body, int64_t nowUnix,
                              int64_t maxSkewSeconds);

const char* describe(SignatureCheck check);

}  // namespace quorvel::devpeer
