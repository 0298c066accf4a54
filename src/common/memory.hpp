// Process-wide memory allocator settings.
#pragma once

namespace quorvel {

// Keeps the memory that one cycle frees for the next cycle. Without this, glibc
// hands a cycle's large buffers (the report, the payload, the state file text) back
// to the kernel when they are freed, and the next cycle, seconds later, pays for
// faulting the same pages in again. Call once, first thing in main().
void keepCycleMemory();

}  // namespace quorvel
