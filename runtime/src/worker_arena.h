// The worker threads of the pixel iteration, kept awake across the frames of
// a sequence.
#pragma once

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace mosset::host::detail {

// A oneTBB arena whose workers do not fall asleep between frames. Waking a
// sleeping worker costs far more than a frame's share of work on many cores,
// so around every render the workers linger: each runs a task that spins
// (yielding the processor to anything else runnable) until the next pixel
// iteration starts or kLinger has passed. So a frame that follows within
// kLinger finds them awake, and the first frame's workers wake while the
// module prepares it. The spin is bounded, and the destructor ends it and
// waits for it: no thread stays busy after the arena is gone.
class WorkerArena {
 public:
  static constexpr std::chrono::microseconds kLinger{2000};

  explicit WorkerArena(int threads);
  ~WorkerArena();
  WorkerArena(const WorkerArena&) = delete;
  WorkerArena& operator=(const WorkerArena&) = delete;

  tbb::task_arena* arena() noexcept { return &arena_; }
  int threads() const { return arena_.max_concurrency(); }

  // Keeps the workers awake until kLinger from now (a frame is about to
  // start, or one has ended): extends the linger that runs, or starts one.
  // Never throws; a linger that cannot start is only a missed head start.
  void Linger() noexcept;
  // Ends the linger: a parallel loop is about to need the workers.
  void Release() noexcept { generation_.fetch_add(1, std::memory_order_relaxed); }

 private:
  static int64_t Now() noexcept;
  void Spin(uint64_t generation) noexcept;
  // Enqueues count more lingerers (counted in spinning_ already).
  void Spread(uint64_t generation, int count) noexcept;

  tbb::task_arena arena_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> deadline_{0};  // steady-clock nanoseconds
  std::atomic<int> spinning_{0};      // lingerers started or queued, not yet returned
  std::atomic<bool> stopping_{false};
  std::mutex lingerers_mutex_;  // Linger may be called from concurrent renders
  tbb::task_group lingerers_;
};

}  // namespace mosset::host::detail
