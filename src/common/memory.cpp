#include "common/memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace quorvel {
namespace {

// Above one cycle's working set for a 5000-line report (about 2 MiB), far below
// the largest report accepted.
constexpr int kKeptBytes = 4 << 20;

// Growth of the heap that is left to the polls: a poll that finds the heap laid out
// a little differently from the last may need a few hundred KiB at its top. Given
// back, they would be faulted in again at the very next poll.
constexpr size_t kPollGrowthBytes = 1 << 20;

}  // namespace

void keepCycleMemory() {
  // Blocks up to this size come from the heap and are reused, not mapped afresh.
  mallopt(M_MMAP_THRESHOLD, kKeptBytes);
  // Free memory at the top of the heap is returned only beyond this much.
  mallopt(M_TRIM_THRESHOLD, kKeptBytes);
}

void returnSpareMemory() {
  // Idle polls reuse what the heap holds, or grow it a little; a cycle that needed
  // far more than ever before leaves its peak behind, free. One thread.
  static size_t heapAfterReturn = 0;
  if (mallinfo2().arena <= heapAfterReturn + kPollGrowthBytes) return;
  malloc_trim(0);
  heapAfterReturn = mallinfo2().arena;
}

}  // namespace quorvel
