#include "worker_arena.h"

#include <thread>

namespace mosset::host::detail {

WorkerArena::WorkerArena(int threads) : arena_(threads) {
  // Start the arena now, once, so that frames find it ready.
  arena_.initialize();
}

WorkerArena::~WorkerArena() {
  stopping_.store(true, std::memory_order_relaxed);
  Release();
  // Lingerers not yet started return at once; waiting inside the arena runs
  // them on this thread if no worker takes them.
  arena_.execute([this] { lingerers_.wait(); });
}

int64_t WorkerArena::Now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WorkerArena::Linger() noexcept {
#if !MOSSET_TSAN_PLAIN_THREADS
  // Sanitizer builds run bands on plain threads; the arena's workers are
  // not theirs to keep awake.
  const int workers = arena_.max_concurrency() - 1;
  if (workers <= 0) return;
  try {
    std::lock_guard lock(lingerers_mutex_);
    const uint64_t generation = generation_.load(std::memory_order_relaxed);
    deadline_.store(Now() + std::chrono::nanoseconds(kLinger).count(), std::memory_order_relaxed);
    // Lingerers of an earlier generation are leaving; top up to one a
    // worker. The caller (a render on its way out) enqueues one task only:
    // that task enqueues the others from a worker.
    const int missing = workers - spinning_.load(std::memory_order_relaxed);
    if (missing <= 0) return;
    spinning_.fetch_add(missing, std::memory_order_relaxed);
    try {
      arena_.enqueue(lingerers_.defer([this, generation, missing] {
        Spread(generation, missing - 1);
        Spin(generation);
      }));
    } catch (...) {
      spinning_.fetch_sub(missing, std::memory_order_relaxed);
    }
  } catch (...) {
  }
#endif
}

void WorkerArena::Spread(uint64_t generation, int count) noexcept {
  for (int i = 0; i < count; ++i) {
    try {
      arena_.enqueue(lingerers_.defer([this, generation] { Spin(generation); }));
    } catch (...) {
      spinning_.fetch_sub(count - i, std::memory_order_relaxed);
      return;
    }
  }
}

void WorkerArena::Spin(uint64_t generation) noexcept {
  while (generation_.load(std::memory_order_relaxed) == generation &&
         !stopping_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#endif
    if (Now() >= deadline_.load(std::memory_order_relaxed)) break;
    std::this_thread::yield();
  }
  spinning_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace mosset::host::detail
