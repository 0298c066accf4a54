// Process-wide memory allocator settings.
#pragma once

namespace quorvel {

// Keeps the memory that a poll frees for the next poll, and gives all threads one
// heap. Without this, glibc hands back and maps afresh the buffers of every poll (the
// HTTP layer's receive buffer, a report under 1 MiB), which then faults its pages in
// again; and a thread of libcurl's name resolver gets an arena of its own that
// outlives it. Call once, first thing in main().
void keepCycleMemory();

// Marks the job that runs as one that used more than an idle poll does (the
// last-heard cycle marks every cycle that sent rows): the next returnSpareMemory()
// hands the heap's free pages back.
void markSpareMemory();

// Hands the heap's free pages back to the kernel after a job marked by
// markSpareMemory(), or when the heap has grown by more than 1 MiB since the last
// time (a large upload): an idle daemon then holds only what it keeps, while the
// pages that idle polls use again stay. One call to mallinfo2() otherwise. Call
// after each job. Not thread-safe.
void returnSpareMemory();

}  // namespace quorvel
