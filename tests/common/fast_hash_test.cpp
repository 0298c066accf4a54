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

}  // namespace
}  // namespace quorvel
