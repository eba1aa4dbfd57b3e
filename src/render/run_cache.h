// The runs of a row that pixel calls compute for the calls of their
// neighbours (see patterns/shader_frame.h), and the frame's table of them.
#pragma once

#include <stdint.h>

#include "mosset/contract/host_contract.h"

// The grey bytes or pixel words of a run of pixels of a row that one pixel
// call of a thread computed for the calls of its neighbours. Plain data with
// constant initialisation: thread-local storage holds nothing that needs a
// destructor. The frame identity never repeats, so an entry of an earlier
// frame never matches; an empty cache holds no pixels.
// The kinds searched for the nearest two points keep grey bytes; the others
// keep the words their row form wrote (the grey kinds' with alpha 255), and
// the status of the pixel after the run when the row form failed there.
// A run holds up to 31 groups of eight pixels, so that a slot with its
// header is 1 KiB; the first run of a row holds up to 16 (see
// CellAlignedRun).
enum { kCachedRun = 248, kFirstRun = 128, kCachedRunSpare = 8 };
struct GrayRunCache {
  uint64_t frame;
  int32_t y, x0;
  uint32_t count;  // pixels x0 .. x0 + count - 1 are held, count <= kCachedRun
  int32_t status;  // of pixel x0 + count: 0, or the status that ended the run there
  union {
    uint8_t gray[int32_t{kCachedRun} + int32_t{kCachedRunSpare}];  // room for a group at the end
    Pixel8 pixel[kCachedRun];
  };
};

// One thread's run cache in the frame's table. owner is the thread pointer
// of the thread that claimed the slot (0 while it is free), read and claimed
// atomically; only that thread reads or writes run, and it clears the run's
// header when it claims the slot. A slot is cache lines of its own, so
// threads never share a line they write, and 1 KiB, so that a served call
// finds its slot by a shift of the hash.
struct alignas(64) RunCacheSlot {
  uintptr_t owner;
  GrayRunCache run;
};
static_assert(sizeof(RunCacheSlot) == 1024, "a slot is 1 KiB");

// Reached from the pixel call's context without the thread-local look-up,
// which costs a call through the TLS descriptor on every pixel: a thread
// finds its slot by a hash of its thread pointer. ClearRunSlots frees every
// slot for a new frame; the runs need no clearing (a claim clears its
// header), so a frame touches only the slots its threads take.
// A thread probes from its home slot on, never past the end: the table has
// room for the last home slot's probes.
enum { kRunSlotBits = 6, kRunHomeSlots = 1 << kRunSlotBits, kRunSlotProbes = 8 };
struct RunCacheTable {
  RunCacheSlot slot[kRunHomeSlots + kRunSlotProbes - 1];
};

static inline void ClearRunSlots(RunCacheTable& table) {
  for (RunCacheSlot& slot : table.slot) slot.owner = 0;
}
