#include "common/fast_hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace quorvel {
namespace {

// Each length takes another way through the blocks (short, one or two blocks,
// up to four overlapping ones, chains of 64 with an overlapping tail): a byte that
// one of them leaves out would show here.
TEST(FastHash64, EveryByteAndTheLengthCount) {
  for (size_t n = 0; n <= 200; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    const uint64_t h = fastHash64(text);
    EXPECT_EQ(fastHash64(std::string(text)), h) << n;
    for (size_t i = 0; i < n; ++i) {
      for (int bit : {0, 7}) {
        std::string flipped = text;
        flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
        EXPECT_NE(fastHash64(flipped), h) << "length " << n << ", byte " << i << ", bit " << bit;
      }
    }
    EXPECT_NE(fastHash64(text + '\0'), h) << n;
  }
}

TEST(FastHash64, EntriesThatShareAllButTheirEndSpreadOut) {
  // Table slots come from the low bits, tags from the high ones: both must vary.
  std::set<uint64_t> low, high;
  for (int i = 0; i < 4096; ++i) {
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016x", i);
    const uint64_t h = fastHash64(std::string(48, '0') + tail);
    low.insert(h & 0xFFF);
    high.insert(h >> 52);
  }
  // 4096 keys over 4096 values fill about 63 % of them when spread at random.
  EXPECT_GT(low.size(), 2400u);
  EXPECT_GT(high.size(), 2400u);
}

// The folded 128-bit product, with and without a 128-bit integer type: carries out of
// the middle words, and the factors' extremes.
TEST(FastHash64, FoldIsTheFullProductFolded) {
  using fast_hash_internal::fold;
  using fast_hash_internal::foldFromHalves;
  constexpr uint64_t kMax = ~uint64_t{0};
  struct Case {
    uint64_t a, b, folded;
  };
  for (const Case& c : {
           Case{0, kMax, 0},
           Case{1, kMax, kMax},
           Case{kMax, kMax, kMax},
           Case{kMax, 2, kMax},
           Case{uint64_t{1} << 63, 2, 1},
           Case{uint64_t{1} << 32, uint64_t{1} << 32, 1},
           Case{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001},
           Case{0xFFFFFFFF00000001, 0xFFFFFFFF00000001, 3},
           Case{0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F, 0x8DD9092E2A448508},
       }) {
    EXPECT_EQ(fold(c.a, c.b), c.folded) << std::hex << c.a << " * " << c.b;
    EXPECT_EQ(foldFromHalves(c.a, c.b), c.folded) << std::hex << c.a << " * " << c.b;
  }
}

}  // namespace
}  // namespace quorvel
