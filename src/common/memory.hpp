// Process-wide memory allocator settings.
#pragma once

namespace quorvel {

// Keeps the memory that one cycle frees for the next cycle. Without this, glibc
// hands a cycle's large buffers (the report, the payload, the state file text) back
// to the kernel when they are freed, and the next cycle, seconds later, pays for
// faulting the same pages in again. Call once, first thing in main().
void keepCycleMemory();

// Hands the heap's free memory back to the kernel when the heap has grown by more
// than 1 MiB since the last time, as after a cycle of thousands of new rows or a
// large upload; the pages that idle polls use again are faulted in once. Call after
// a cycle; one call to mallinfo2() when the heap has not grown so far. Not
// thread-safe.
void returnSpareMemory();

}  // namespace quorvel
