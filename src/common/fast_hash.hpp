// A fast 64-bit hash of bytes for in-process tables and change checks, keyed once per
// process with random bytes, so that inputs made to collide cannot be prepared in
// advance. Not a cryptographic digest: nothing hashed here may leave the process or
// outlive it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvel {

struct FastHashKey {
  uint64_t seed;
  uint64_t k[6];
};

// Random bytes from the kernel where it has them at once, else a mix of the time,
// the process id and an address.
FastHashKey makeFastHashKey();

inline const FastHashKey& fastHashKey() {
  static const FastHashKey key = makeFastHashKey();
  return key;
}

namespace fast_hash_internal {

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// fold() from four 32-bit products, for targets without a 128-bit integer (32-bit ARM).
inline uint64_t foldFromHalves(uint64_t a, uint64_t b) {
  constexpr uint64_t kLow = 0xFFFFFFFFu;
  const uint64_t ll = (a & kLow) * (b & kLow);
  const uint64_t lh = (a & kLow) * (b >> 32);
  const uint64_t hl = (a >> 32) * (b & kLow);
  const uint64_t hh = (a >> 32) * (b >> 32);
  const uint64_t mid = (ll >> 32) + (lh & kLow) + (hl & kLow);  // carries above bit 32
  const uint64_t low = (mid << 32) | (ll & kLow);
  const uint64_t high = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return low ^ high;
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Product;

// The 128-bit product folded to 64 bits. It is zero when either factor is, so every
// factor carries a key word that an outsider does not know.
inline uint64_t fold(uint64_t a, uint64_t b) {
  const Product r = static_cast<Product>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
#else
inline uint64_t fold(uint64_t a, uint64_t b) {
  return foldFromHalves(a, b);
}
#endif

}  // namespace fast_hash_internal

// Every byte and the length count. Up to 64 bytes (a hex SHA-256 digest) the input
// is read as at most four 16-byte blocks, which may overlap, each multiplied under
// key words of its own, independently; longer inputs run four such chains side by
// side (several GB/s).
[[gnu::always_inline]] inline uint64_t fastHash64(std::string_view bytes) {
  using fast_hash_internal::fold;
  using fast_hash_internal::load32;
  using fast_hash_internal::load64;
  const FastHashKey& key = fastHashKey();
  const char* p = bytes.data();
  const size_t n = bytes.size();
  auto block = [&](const char* at, int lane, uint64_t with) {
    return fold(load64(at) ^ key.k[lane], load64(at + 8) ^ with);
  };
  uint64_t h = 0;
  if (n <= 16) {
    uint64_t a = 0;
    uint64_t b = 0;
    if (n >= 4) {
      const size_t q = (n >> 3) << 2;  // 0 or 4: the two halves overlap when short
      a = (load32(p) << 32) | load32(p + q);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - q);
    } else if (n > 0) {
      a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
          (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) | static_cast<uint8_t>(p[n - 1]);
    }
    h = fold(a ^ key.k[0], b ^ key.seed);
  } else if (n <= 32) {
    h = block(p, 0, key.seed) ^ block(p + n - 16, 1, key.seed);
  } else if (n <= 64) {
    h = block(p, 0, key.seed) ^ block(p + 16, 1, key.seed) ^ block(p + n - 32, 2, key.seed) ^
        block(p + n - 16, 3, key.seed);
  } else {
    uint64_t lane[4] = {key.seed, key.seed, key.seed, key.seed};
    auto step = [&](const char* at) {
      for (int i = 0; i < 4; ++i) lane[i] = block(at + 16 * i, i, lane[i]);
    };
    for (size_t left = n; left > 64; p += 64, left -= 64) step(p);
    step(bytes.data() + n - 64);  // the last 64 bytes, which may overlap the others
    h = lane[0] ^ lane[1] ^ lane[2] ^ lane[3];
  }
  return fold(h ^ key.k[4], n ^ key.k[5]);
}

}  // namespace quorvel
