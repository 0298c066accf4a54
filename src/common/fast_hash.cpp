#include "common/fast_hash.hpp"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace quorvel {
namespace {

uint64_t mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return h;
}

}  // namespace

FastHashKey makeFastHashKey() {
  FastHashKey key{};
  // Never waits for the kernel's pool: early at boot the fallback below serves.
  if (::getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t state = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                     (static_cast<uint64_t>(::getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&key);
    key.seed = mix(state += 0x9E3779B97F4A7C15ULL);
    for (uint64_t& word : key.k) word = mix(state += 0x9E3779B97F4A7C15ULL);
  }
  // A zero key word would let one chosen block wipe out what came before it.
  if (key.seed == 0) key.seed = 0x2D358DCCAA6C78A5ULL;
  for (uint64_t& word : key.k) {
    if (word == 0) word = 0x8BB84B93962EACC9ULL;
  }
  return key;
}

}  // namespace quorvel
