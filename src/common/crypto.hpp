// SHA-256, HMAC-SHA256 and secure random bytes, through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorvel {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);

// sha256() for many texts in a row (the lines of a report), with one context of its
// own. Not thread-safe; one per thread.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Digest operator()(std::string_view data);

 private:
  void* ctx_;  // EVP_MD_CTX
};

// SHA-256 as 64 lower-case hex characters.
std::string sha256Hex(std::string_view data);

// HMAC-SHA256 keyed with `key` over the concatenation of `parts`. Fails with
// "hmac-sha256 failed" (and OpenSSL's reason, when it gives one) when OpenSSL cannot
// compute it; never returns a made-up MAC.
Result<Digest> hmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts);

// `n` bytes from the operating system's secure random source.
Result<std::string> randomBytes(size_t n);

// Test seam: while alive, every hmacSHA256 call in the process (any thread) fails as
// it does when OpenSSL refuses, which no input can provoke. Not nestable.
class ScopedHmacFailure {
 public:
  ScopedHmacFailure();
  ~ScopedHmacFailure();
  ScopedHmacFailure(const ScopedHmacFailure&) = delete;
  ScopedHmacFailure& operator=(const ScopedHmacFailure&) = delete;
};

}  // namespace quorvel
