// The allocation counter's interface (alloc_count.cpp, preloaded). Drivers
// find it with dlsym, so that they run, and say so, without it.
#pragma once

#include <cstdint>

extern "C" {

struct MossetAllocCounts {
  uint64_t total = 0;        // allocations on every thread
  uint64_t module = 0;       // of those, asked for by the effect module
  uint64_t threadStart = 0;  // thread-local storage of a thread's first use
  uint64_t watched = 0;      // asked for by the library MOSSET_ALLOC_WATCH names
  uint64_t bytes = 0;
};

// Zeroes the counts and starts counting.
void mosset_alloc_begin();
// Stops counting; the counts since mosset_alloc_begin.
MossetAllocCounts mosset_alloc_end();
}

// The allocations of frames: neither the module's nor a thread's first.
inline uint64_t FrameAllocations(const MossetAllocCounts& counts) {
  return counts.total - counts.module - counts.threadStart;
}
