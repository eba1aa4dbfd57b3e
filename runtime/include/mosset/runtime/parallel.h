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

#if MOSSET_TSAN_PLAIN_THREADS
#include <exception>
#include <mutex>
#include <thread>
#include <vector>
#endif

namespace mosset::parallel {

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
#if MOSSET_TSAN_PLAIN_THREADS
  const int workers = std::max(
      1, arena != nullptr ? arena->max_concurrency() : tbb::this_task_arena::max_concurrency());
  std::atomic<Index> next{begin};
  std::once_flag failed;
  std::exception_ptr failure;
  auto work = [&] {
    for (Index first; (first = next.fetch_add(grain, std::memory_order_relaxed)) < end;) {
      try {
        body(first, static_cast<Index>(std::min<Index>(first + grain, end)));
      } catch (...) {
        std::call_once(failed, [&] { failure = std::current_exception(); });
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers - 1));
  for (int i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
#else
  const int slots =
      arena != nullptr ? arena->max_concurrency() : tbb::this_task_arena::max_concurrency();
  if (slots <= 1) {
    for (Index first = begin; first < end; first = static_cast<Index>(first + grain))
      body(first, static_cast<Index>(std::min<Index>(first + grain, end)));
    return;
  }
  // One task per thread of the arena, each taking bands from a shared
  // cursor until none is left: bands of `grain` while there is plenty, then
  // smaller ones (down to a single index), so that the threads finish
  // within a small band of each other and the last one holds up nobody for
  // long. A thread that joins late finds less to do; it never waits for
  // another's share.
  std::atomic<Index> next{begin};
  const Index share = static_cast<Index>(2 * slots);
  auto take = [&](Index& first, Index& last) {
    Index at = next.load(std::memory_order_relaxed);
    while (at < end) {
      const Index left = static_cast<Index>(end - at);
      const Index size = std::clamp<Index>(static_cast<Index>(left / share), 1, grain);
      if (next.compare_exchange_weak(at, static_cast<Index>(at + size),
                                     std::memory_order_relaxed)) {
        first = at;
        last = static_cast<Index>(at + size);
        return true;
      }
    }
    return false;
  };
  auto run = [&] {
    tbb::parallel_for(
        0, slots,
        [&](int) {
          Index first{}, last{};
          while (take(first, last)) body(first, last);
        },
        tbb::simple_partitioner());
  };
  if (arena != nullptr) {
    arena->execute(run);
  } else {
    run();
  }
#endif
}

}  // namespace mosset::parallel
