// What every benchmark in mosset_bench shares: the frame size, the cell size
// and how time per pixel is reported.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace mosset::bench {

inline constexpr int32_t kWidth = 1920;
inline constexpr int32_t kHeight = 1080;
inline constexpr int64_t kPixels = int64_t{kWidth} * kHeight;

// The size of a cell in pixels that every generator is set up for: the
// module's default Size, and what the peers' scales are chosen to match.
inline constexpr double kCellPixels = 60.0;

// Wall-clock seconds since construction. Google Benchmark's rate counters
// divide by the main thread's CPU time, which means nothing for a render
// spread over worker threads, so nanoseconds per pixel come from this.
class WallClock {
 public:
  WallClock() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

inline double NanosecondsPerPixel(double seconds, benchmark::IterationCount frames) {
  return seconds * 1e9 / (double(kPixels) * double(frames));
}

// Sets the counters the summary table reads: ns_per_px (wall clock, over
// all the frames of the run) and the threads the generator ran on.
inline void ReportPixelTime(benchmark::State& state, double seconds, int threads) {
  state.counters["ns_per_px"] = NanosecondsPerPixel(seconds, state.iterations());
  state.counters["threads"] = threads;
}

}  // namespace mosset::bench
