#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sys/random.h>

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

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  thread_local DigestContext local;
  const EVP_MD* md = sha256Method();
  unsigned int len = 0;
  if (md != nullptr && local.ctx != nullptr && EVP_DigestInit_ex2(local.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(local.ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(local.ctx, out.data(), &len) == 1) {
    return out;
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256Hex(std::string_view data) {
  return hexLower(sha256(data));
}

Digest hmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts) {
  Digest out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  size_t outLen = 0;
  static const unsigned char kEmptyKey = 0;
  const auto* keyBytes =
      key.empty() ? &kEmptyKey : reinterpret_cast<const unsigned char*>(key.data());
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, keyBytes, key.size(), params) == 1;
  for (std::string_view part : parts) {
    if (!ok) break;
    ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
  }
  if (ok) EVP_MAC_final(ctx, out.data(), &outLen, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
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

}  // namespace quorvel
