#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace quorvel {

Digest sha256(std::string_view data) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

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
