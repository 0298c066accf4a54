#include "common/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace quorvel {
namespace {

// Above what one idle poll allocates (the HTTP layer's 256 KiB receive buffer), so
// that those blocks come from the heap and are reused, not mapped afresh each poll.
constexpr int kKeptBytes = 1 << 20;

// Growth of the heap that is left to the polls: a poll that finds the heap laid out
// a little differently from the last may need a few hundred KiB at its top.
constexpr size_t kPollGrowthBytes = 1 << 20;

bool spareMarked = false;  // one thread

}  // namespace

void keepCycleMemory() {
  mallopt(M_MMAP_THRESHOLD, kKeptBytes);
  // Free memory at the top of the heap is returned at once only beyond this much.
  mallopt(M_TRIM_THRESHOLD, kKeptBytes);
  // One heap for every thread: a name resolver thread would otherwise get an arena of
  // its own, which keeps its pages after the thread is gone.
  mallopt(M_ARENA_MAX, 1);
}

void markSpareMemory() {
  spareMarked = true;
}

void returnSpareMemory() {
  static size_t heapAfterReturn = 0;
  const bool marked = spareMarked;
  spareMarked = false;
  if (!marked && mallinfo2().arena <= heapAfterReturn + kPollGrowthBytes) return;
  // Free pages in the middle of the heap go too, not only its top.
  malloc_trim(0);
  heapAfterReturn = mallinfo2().arena;
}

}  // namespace quorvel
