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
enum { kCachedRun = 128, kCachedRunSpare = 8 };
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
// atomically; only that thread reads or writes run. A slot is a few cache
// lines of its own, so threads never share a line they write.
struct alignas(64) RunCacheSlot {
  uintptr_t owner;
  GrayRunCache run;
};

// Reached from the pixel call's context without the thread-local look-up,
// which costs a call through the TLS descriptor on every pixel: a thread
// finds its slot by a hash of its thread pointer. Zero-initialised with the
// context, so every slot starts free.
// A thread probes from its home slot on, never past the end: the table has
// room for the last home slot's probes.
enum { kRunSlotBits = 6, kRunHomeSlots = 1 << kRunSlotBits, kRunSlotProbes = 8 };
struct RunCacheTable {
  RunCacheSlot slot[kRunHomeSlots + kRunSlotProbes - 1];
};
