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

void WorkerArena::Linger() noexcept {
#if !MOSSET_TSAN_PLAIN_THREADS
  // Sanitizer builds run bands on plain threads; the arena's workers are
  // not theirs to keep awake.
  const int workers = arena_.max_concurrency() - 1;
  if (workers <= 0) return;
  try {
    std::lock_guard lock(lingerers_mutex_);
    // Lingerers of an earlier call stop: one set of them at a time.
    const uint64_t generation = generation_.fetch_add(1, std::memory_order_relaxed) + 1;
    for (int i = 0; i < workers; ++i)
      arena_.enqueue(lingerers_.defer([this, generation] { Spin(generation); }));
  } catch (...) {
  }
#endif
}

void WorkerArena::Spin(uint64_t generation) const noexcept {
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  while (generation_.load(std::memory_order_relaxed) == generation &&
         !stopping_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#endif
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::yield();
  }
}

}  // namespace mosset::host::detail
