// The floor under one last-heard cycle: the work that no implementation can skip for
// a report of new lines. Each line's bytes go through SHA-256 once, the report's
// bytes through zlib at level 6 once, the compressed bytes through one HMAC-SHA256.
// No JSON, no HTTP, no copies of the lines.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::bench {

class CycleLimit {
 public:
  CycleLimit() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || ctx_ == nullptr) throw std::runtime_error("sha256 unavailable");
  }
  ~CycleLimit() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  CycleLimit(const CycleLimit&) = delete;
  CycleLimit& operator=(const CycleLimit&) = delete;

  // Runs the floor work over `report` once; returns a byte of the results so that
  // nothing can be optimised away.
  unsigned run(std::string_view report) {
    unsigned sink = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const char* p = report.data();
    const char* end = p + report.size();
    while (p < end) {
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = lf != nullptr ? lf : end;
      const char* last = stop;
      if (last > p && last[-1] == '\r') --last;
      if (last > p) {
        EVP_DigestInit_ex2(ctx_, md_, nullptr);
        EVP_DigestUpdate(ctx_, p, static_cast<size_t>(last - p));
        EVP_DigestFinal_ex(ctx_, digest, &len);
        sink += digest[0];
      }
      p = stop + 1;
    }

    z_stream zs{};
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    wire_.resize(deflateBound(&zs, static_cast<uLong>(report.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(report.data()));
    zs.avail_in = static_cast<uInt>(report.size());
    zs.next_out = reinterpret_cast<Bytef*>(wire_.data());
    zs.avail_out = static_cast<uInt>(wire_.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    wireSize_ = wire_.size() - zs.avail_out;
    deflateEnd(&zs);

    static constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
    HMAC(EVP_sha256(), kKey, sizeof kKey - 1, reinterpret_cast<const unsigned char*>(wire_.data()),
         wireSize_, digest, &len);
    return sink + digest[0];
  }

  size_t lastWireBytes() const { return wireSize_; }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  std::string wire_;
  size_t wireSize_ = 0;
};

}  // namespace quorvel::bench
