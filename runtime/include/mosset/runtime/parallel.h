// The one way Mosset code runs a loop in parallel: bands of an index range
// as oneTBB tasks, in the caller's arena or a given one.
//
// ThreadSanitizer builds (MOSSET_TSAN_PLAIN_THREADS) run the same bands on
// plain std::threads instead. The installed TBB library is not built with
// the sanitizer, so it would see neither the hand-over of a band to a
// worker nor the wait for the last one, and would report every band. With
// plain threads every access of a band is checked, bands against each
// other and against the caller. What such a build does not check is the
// scheduling itself: TBB's task stealing, arenas and their internal
// synchronisation.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#if MOSSET_TSAN_PLAIN_THREADS
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace mosset::parallel {

namespace detail {

// The bands of one ForEachBand call, dealt as one lane of consecutive
// indices per thread. A thread takes bands from the front of its own lane;
// when that is empty it takes them from the back of the fullest lane left.
//
// Why lanes and not one shared cursor: with a shared cursor the threads work
// on neighbouring bands at the same time, and at 1080p every row then took
// about 10 % longer at 2 to 8 threads than with lanes or with independent
// frames on as many threads (likely the lines at a band's edges, which the
// hardware prefetcher fetches past a band's end, moving between the cores
// that write them). With lanes a thread's next rows are its own.
//
// Bands shrink as a lane empties (half of what is left, down to one index),
// so that the threads finish within about one small band of each other.
template <class Index>
class BandLanes {
 public:
  // Lanes hold offsets from begin in 32 bits; ForEachBand cuts longer
  // ranges into pieces.
  static constexpr uint64_t kMaxLength = 0xFFFFFFFFu;
  static constexpr int kMaxLanes = 64;

  BandLanes(Index begin, Index end, Index grain, int lanes)
      : begin_(begin), grain_(uint64_t(grain)), lanes_(std::clamp(lanes, 1, kMaxLanes)) {
    const uint64_t length = uint64_t(end - begin);
    for (int k = 0; k < lanes_; ++k) {
      const uint64_t front = length * uint64_t(k) / uint64_t(lanes_);
      const uint64_t back = length * uint64_t(k + 1) / uint64_t(lanes_);
      lane_[k].range.store(Pack(front, back), std::memory_order_relaxed);
    }
  }

  // The next band [first, last) for the thread that owns lane `own`; false
  // once every lane is empty.
  bool take(int own, Index& first, Index& last) {
    Lane& mine = lane_[own % lanes_];
    uint64_t range = mine.range.load(std::memory_order_relaxed);
    while (Front(range) < Back(range)) {
      const uint64_t size = Size(Back(range) - Front(range));
      if (mine.range.compare_exchange_weak(range, Pack(Front(range) + size, Back(range)),
                                           std::memory_order_relaxed)) {
        return Band(Front(range), Front(range) + size, first, last);
      }
    }
    for (;;) {
      int fullest = -1;
      uint64_t most = 0;
      for (int k = 0; k < lanes_; ++k) {
        const uint64_t r = lane_[k].range.load(std::memory_order_relaxed);
        if (Front(r) < Back(r) && Back(r) - Front(r) > most) {
          most = Back(r) - Front(r);
          fullest = k;
          range = r;
        }
      }
      if (fullest < 0) return false;
      const uint64_t size = Size(most);
      if (lane_[fullest].range.compare_exchange_weak(range, Pack(Front(range), Back(range) - size),
                                                     std::memory_order_relaxed)) {
        return Band(Back(range) - size, Back(range), first, last);
      }
    }
  }

 private:
  struct alignas(64) Lane {
    std::atomic<uint64_t> range{0};  // front in the low half, back in the high half
  };
  static uint64_t Pack(uint64_t front, uint64_t back) { return front | (back << 32); }
  static uint64_t Front(uint64_t range) { return range & 0xFFFFFFFFu; }
  static uint64_t Back(uint64_t range) { return range >> 32; }
  uint64_t Size(uint64_t left) const { return std::clamp<uint64_t>(left / 2, 1, grain_); }
  bool Band(uint64_t from, uint64_t to, Index& first, Index& last) const {
    first = static_cast<Index>(begin_ + static_cast<Index>(from));
    last = static_cast<Index>(begin_ + static_cast<Index>(to));
    return true;
  }

  Index begin_;
  uint64_t grain_;
  int lanes_;
  Lane lane_[kMaxLanes];
};

}  // namespace detail

// Calls body(first, last) for consecutive bands of at most `grain` indices
// that together cover [begin, end), as tasks of `arena` (null: the calling
// thread's arena). Bands may run in any order and at the same time; the
// call returns when all have run. An exception from a band is rethrown
// here (the first one; bands not yet started may still run).
template <class Index, class Body>
void ForEachBand(Index begin, Index end, Index grain, const Body& body,
                 tbb::task_arena* arena = nullptr) {
  if (!(begin < end)) return;
  grain = std::max<Index>(grain, 1);
  const int slots = std::max(
      1, arena != nullptr ? arena->max_concurrency() : tbb::this_task_arena::max_concurrency());
  if (slots <= 1) {
    for (Index first = begin; first < end; first = static_cast<Index>(first + grain))
      body(first, static_cast<Index>(std::min<Index>(first + grain, end)));
    return;
  }
  using Lanes = detail::BandLanes<Index>;
  if (uint64_t(end - begin) > Lanes::kMaxLength) {
    for (Index from = begin; from < end;) {
      const Index to = static_cast<Index>(uint64_t(end - from) > Lanes::kMaxLength
                                              ? from + static_cast<Index>(Lanes::kMaxLength)
                                              : end);
      ForEachBand(from, to, grain, body, arena);
      from = to;
    }
    return;
  }
  // One task per thread of the arena, each on a lane of its own (threads
  // beyond kMaxLanes share them): that lane first, then what is left of the
  // others. A thread that joins late finds less to do; it never waits for
  // another's share.
  Lanes lanes(begin, end, grain, slots);
  auto work = [&](int lane) {
    Index first{}, last{};
    while (lanes.take(lane, first, last)) body(first, last);
  };
#if MOSSET_TSAN_PLAIN_THREADS
  std::once_flag failed;
  std::exception_ptr failure;
  auto guarded = [&](int lane) {
    try {
      work(lane);
    } catch (...) {
      std::call_once(failed, [&] { failure = std::current_exception(); });
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(slots - 1));
  for (int i = 1; i < slots; ++i) threads.emplace_back(guarded, i);
  guarded(0);
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
#else
  auto run = [&] { tbb::parallel_for(0, slots, work, tbb::simple_partitioner()); };
  if (arena != nullptr) {
    arena->execute(run);
  } else {
    run();
  }
#endif
}

}  // namespace mosset::parallel
