#include "common/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace quorvel {
namespace {

// Blocks from this size up are mapped afresh and handed back when freed.
constexpr int kMappedBytes = 64 << 10;

// Memory freed since the last return that is worth handing back: a cycle of
// thousands of rows frees megabytes, an idle poll next to nothing.
constexpr size_t kSpareBytes = 256 << 10;

}  // namespace

void keepCycleMemory() {
  mallopt(M_MMAP_THRESHOLD, kMappedBytes);
  mallopt(M_TRIM_THRESHOLD, 2 * kMappedBytes);
  // One heap for every thread: a thread of libcurl's name resolver would otherwise
  // get an arena of its own, which keeps its pages after the thread is gone.
  mallopt(M_ARENA_MAX, 1);
}

void returnSpareMemory() {
  // The heap's free bytes right after the last return (some of them already given
  // back), so that only what was freed since counts. One thread.
  static size_t freeAfterReturn = 0;
  const size_t free = mallinfo2().fordblks;
  if (free <= freeAfterReturn + kSpareBytes) {
    // Memory taken up again since lowers the mark.
    if (free < freeAfterReturn) freeAfterReturn = free;
    return;
  }
  malloc_trim(0);
  freeAfterReturn = mallinfo2().fordblks;
}

}  // namespace quorvel
