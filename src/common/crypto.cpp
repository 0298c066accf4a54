/*
 * Hashes, authenticates and draws random bytes through OpenSSL and getrandom. Both SHA-256 paths
 * share one fetched method and differ in who owns the context, the thread or the hasher object.
 * When a step fails they fall back to another way of hashing, so they return a plain Digest, while
 * hmacSHA256 and randomBytes report failure through Result.
 */
#include "common/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace quorvel {

namespace {

// OpenSSL 3 looks the algorithm up, under a lock, on every one-shot SHA256() call,
// which costs several times the hash of a short line. The method is fetched once per
// process (and kept to the end) and each thread reuses one context.
const EVP_MD* sha256Method() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Atomic because hmacSHA256 may read it on any thread while a test sets it.
std::atomic<bool> hmacFailureForced{false};

// ": " and the reason of OpenSSL's first queued error, or "" when there is none.
std::string openSSLReason() {
  // Takes the oldest entry of this thread's queue; clearing the rest keeps them from being blamed
  // for a later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(": ") + reason : std::string();
}

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  thread_local DigestContext local;
  const EVP_MD* md = sha256Method();
  unsigned int len = 0;
  // Initialising starts the context afresh, so nothing of the previous text, or of a call that
  // failed midway, enters this digest.
  if (md != nullptr && local.ctx != nullptr && EVP_DigestInit_ex2(local.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(local.ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(local.ctx, out.data(), &len) == 1) {
    return out;
  }
  // Needs neither the shared method nor this thread's context, so it serves when either could not
  // be made.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {}

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Digest Sha256Hasher::operator()(std::string_view data) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  const EVP_MD* md = sha256Method();
  Digest out{};
  unsigned int len = 0;
  if (md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(ctx, out.data(), &len) == 1) {
    return out;
  }
  // Starts over from the whole text, with the calling thread's context in place of this object's.
  return sha256(data);
}

std::string sha256Hex(std::string_view data) {
  return hexLower(sha256(data));
}

Result<Digest> hmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts) {
  Digest out{};
  // Drops errors left by earlier OpenSSL calls, so that a reason reported below belongs to this
  // one.
  ERR_clear_error();
  EVP_MAC* mac = hmacFailureForced ? nullptr : EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  size_t outLen = 0;
  // An empty view may hold a null pointer, which EVP_MAC_init takes as "no key given" rather than
  // as a key of length 0.
  static const unsigned char kEmptyKey = 0;
  const auto* keyBytes =
      key.empty() ? &kEmptyKey : reinterpret_cast<const unsigned char*>(key.data());
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, keyBytes, key.size(), params) == 1;
  for (std::string_view part : parts) {
    if (!ok) break;
    // Parts are fed with no separator: {"ab", "c"} and {"a", "bc"} give the same MAC.
    ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
  }
  ok = ok && EVP_MAC_final(ctx, out.data(), &outLen, out.size()) == 1 && outLen == out.size();
  // Both calls accept null, so this cleanup serves every outcome above.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return fail("hmac-sha256 failed" + openSSLReason());
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  // getrandom may return less than asked. For n = 1000 and a first return of 256, the next call
  // asks for 744 bytes at offset 256.
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

ScopedHmacFailure::ScopedHmacFailure() {
  hmacFailureForced = true;
}

ScopedHmacFailure::~ScopedHmacFailure() {
  hmacFailureForced = false;
}

}  // namespace quorvel
