// Process-wide memory allocator settings.
#pragma once

namespace quorvel {

// Keeps the memory that one cycle frees for the rest of that cycle, and gives all
// threads one heap. Without this, glibc hands a cycle's large buffers (the report,
// the payload, the state file text) back to the kernel as each is freed, and a
// thread of libcurl's name resolver gets an arena of its own that outlives it.
// Call once, first thing in main().
void keepCycleMemory();

// Hands the heap's free pages back to the kernel when more than 256 KiB were freed
// since the last time, as after a cycle of thousands of new rows or a large upload:
// an idle daemon then holds only what it keeps. An idle poll frees next to nothing
// and costs one call to mallinfo2(). Call after a cycle. Not thread-safe.
void returnSpareMemory();

}  // namespace quorvel
