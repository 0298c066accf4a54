#include "common/memory.hpp"

#include <malloc.h>

namespace quorvel {
namespace {

// Above one cycle's working set for a 5000-line report (about 2 MiB), far below
// the largest report accepted.
constexpr int kKeptBytes = 4 << 20;

}  // namespace

void keepCycleMemory() {
  // Blocks up to this size come from the heap and are reused, not mapped afresh.
  mallopt(M_MMAP_THRESHOLD, kKeptBytes);
  // Free memory at the top of the heap is returned only beyond this much.
  mallopt(M_TRIM_THRESHOLD, kKeptBytes);
}

}  // namespace quorvel
