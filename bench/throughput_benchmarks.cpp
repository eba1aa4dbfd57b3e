/*
 * Times whole frames through the runtime across thread counts, frame sizes, iteration paths and
 * instruction sets, and also the PNG encoder and complete processes, then prints a table for each
 * group. RegisterThroughputBenchmarks builds the extra runtimes and the lists of cases, registers
 * a benchmark per case and adds PrintTables as a section of the summary. The two sides meet only
 * through strings: shared functions build most benchmark names, and the counter keys that a body
 * sets are the ones PrintTables looks up. The runtimes and lists are function statics because the
 * bodies run after registration has returned. Times are set by hand, so pauses and preparation
 * inside an iteration stay out of the figures.
 */
#include "throughput_benchmarks.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "mosset/imaging/image_io.h"
#include "pattern_benchmarks.h"
#include "render/render_pattern.h"
#include "services.h"
#include "summary.h"

// POSIX leaves this declaration to the program; RunProcess passes it on so that a child gets the
// same environment.
extern char** environ;

namespace mosset::bench {
namespace {

namespace fs = std::filesystem;

// The name becomes part of benchmark names as well as table text, so changing it also changes what
// a benchmark filter has to match.
struct Size {
  const char* name;
  int32_t width, height;
};
// Order matters: the path, instruction set, PNG, ceiling and band benchmarks take kSizes[0], and
// the headings of several tables say 1080p or 1920 x 1080 as fixed text.
constexpr Size kSizes[] = {{"1080p", 1920, 1080}, {"4K", 3840, 2160}, {"8K", 7680, 4320}};
// Eight rows of 1080p: nearly all of its time is the part of a frame that
// does not shrink with threads (set-up, hand-over, the wait for the last).
constexpr Size kStrip = {"1920x8", 1920, 8};

// Idle long enough between cold frames for the workers to go to sleep.
constexpr auto kColdPause = std::chrono::milliseconds(30);

// The first channel is 255 throughout and the other three vary with the position. The masks fold
// coordinates into a byte, so x = 300 gives 44 and the ramps repeat every 256 pixels.
host::Image OpaqueLayer(int32_t width, int32_t height) {
  host::Image layer(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      layer.at(x, y) = {255, uint8_t(x & 0xFF), uint8_t(y & 0xFF), uint8_t((x + y) & 0xFF)};
  return layer;
}

// The product is taken in double, so large frames times many iterations cannot overflow an
// integer. Ten 1080p frames in 0.2 s are 0.2e9 ns over 20,736,000 pixels, about 9.65 ns.
double PixelTime(double seconds, benchmark::IterationCount frames, const Size& size) {
  return seconds * 1e9 / (double(size.width) * size.height * double(frames));
}

// Frames of one kind through runtime, timed one by one; cold frames follow
// a pause in which the workers fall asleep.
void RenderFrames(benchmark::State& state, host::Runtime& runtime, const PatternCase& patternCase,
                  const Size& size, int threads, bool cold) {
  const host::Image input = OpaqueLayer(size.width, size.height);
  host::Image output(size.width, size.height);
  const host::ParamValues values = ValuesFor(runtime, patternCase);
  host::RenderRequest request;
  request.quality = patternCase.quality;
  // The count stays set on the shared runtime after this benchmark, which is why each body that
  // renders sets its own before its first frame.
  runtime.setThreads(threads);
  // This untimed frame shows whether the case renders at all and takes the cost of a first render,
  // so that cost does not fall into the first timed frame.
  if (runtime.render(values, request, input, output) != 0) {
    state.SkipWithError("the render failed");
    return;
  }
  double total = 0.0;
  std::vector<double> frames;
  for (auto _ : state) {
    // The pause comes before the clock starts. The frame then includes waking the workers, which
    // is what a cold frame is meant to show, but not the idle time.
    if (cold) std::this_thread::sleep_for(kColdPause);
    const WallClock clock;
    runtime.render(values, request, input, output);
    benchmark::DoNotOptimize(output.pixels.data());
    const double seconds = clock.seconds();
    // The library picks its iteration count from these times. Cold runs therefore last much longer
    // on the wall clock than their reported time, since their pauses do not count.
    state.SetIterationTime(seconds);
    total += seconds;
    frames.push_back(seconds);
  }
  state.counters["ns_per_px"] = PixelTime(total, state.iterations(), size);
  state.counters["threads"] = threads;
  // The median frame: on a shared machine the mean takes every frame that
  // another process held up.
  if (!frames.empty()) {
    // Only the middle element has to be in place, so a full sort is not needed. With an even count
    // this is the upper of the two middle values: 4, 1, 3, 2 gives 3.
    std::nth_element(frames.begin(), frames.begin() + frames.size() / 2, frames.end());
    const double median = frames[frames.size() / 2];
    state.counters["median_ns_per_px"] = PixelTime(median, 1, size);
    state.counters["median_us"] = median * 1e6;
  }
}

// ---- The machine's ceiling and the bands of a frame ------------------------

double MedianOf(std::vector<double> values) {
  // The argument is a copy because nth_element reorders it, so callers keep their order. An empty
  // list gives NaN, which the tables print as "n/a"; an even count gives the upper middle value.
  if (values.empty()) return std::nan("");
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  return values[std::size_t(q * double(values.size() - 1))];
}

// The machine's ceiling for a split over N threads, measured beside the
// split itself so that both see the same load. Each iteration renders, in
// turn: one frame on one thread; one round of independent frames, N threads
// of this process each rendering a whole frame of its own on one thread
// (the same code and frame, nothing shared but the module and the machine);
// and warm frames split over N threads, after one that wakes the workers.
// Then it idles until the split's workers stop lingering, so that they never
// spin beside the other frames. An independent frame's time over N is what
// a perfect split would give at this load. The round's threads are plain
// std::threads, not oneTBB tasks: exactly one frame per thread is the point;
// they sleep between rounds, and each times its own frame.
void CeilingFrames(benchmark::State& state, host::Runtime& split, host::Runtime& single,
                   const PatternCase& patternCase, const Size& size, int threads) {
  constexpr int kSplitFrames = 2;  // timed, after the one that wakes the workers
  const host::Image input = OpaqueLayer(size.width, size.height);
  // Each thread renders into a frame of its own, so no two write the same pixels. The input, the
  // values and the request are shared, and are only read.
  std::vector<host::Image> outputs(static_cast<std::size_t>(threads),
                                   host::Image(size.width, size.height));
  const host::ParamValues values = ValuesFor(split, patternCase);
  host::RenderRequest request;
  request.quality = patternCase.quality;
  split.setThreads(threads);
  single.setThreads(1);
  // Both runtimes render once here, untimed. The count is read back because a split over fewer
  // threads than asked for would be divided by the wrong N later.
  if (split.threads() != threads || split.render(values, request, input, outputs[0]) != 0 ||
      single.render(values, request, input, outputs[0]) != 0) {
    // Leaving here is simple because no thread has been started yet; after the threads exist,
    // every way out has to go through the stop and join below.
    state.SkipWithError("the render failed or the thread count was not taken");
    return;
  }
  // Slot i belongs to thread i. The calling thread reads all the slots only after the finished
  // count has told it that the round is over.
  std::vector<double> last(static_cast<std::size_t>(threads));
  // The calling thread raises round to start a round, and each helper raises finished when its
  // frame is done. The stop flag is raised once, together with a last step of round that wakes the
  // sleepers.
  std::atomic<int64_t> round{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  // The clock covers only this thread's own frame, so neither the wake-up nor the wait for slower
  // threads enters the independent figure.
  auto renderAlone = [&](int i) {
    const WallClock clock;
    single.render(values, request, input, outputs[static_cast<std::size_t>(i)]);
    last[static_cast<std::size_t>(i)] = clock.seconds();
  };
  // r is the number of the next round this thread has to take part in. Counting instead of using a
  // flag means that a thread late to its wait still sees that the round has begun and does not
  // sleep through it.
  auto roundsFrom = [&](int i) {
    for (int64_t r = 1;; ++r) {
      for (int64_t seen; (seen = round.load(std::memory_order_acquire)) < r;) {
        if (stop.load(std::memory_order_acquire)) return;
        // Sleeps only while round still holds the value just read, so a step made between the load
        // and the wait is not missed.
        round.wait(seen, std::memory_order_acquire);
      }
      // The last step of round looks like a new round to the loop above; this second test keeps
      // the thread from rendering one more frame at the end.
      if (stop.load(std::memory_order_acquire)) return;
      renderAlone(i);
      // The release half of this step publishes the time written to last[i]; the calling thread's
      // acquire load of finished picks it up.
      finished.fetch_add(1, std::memory_order_acq_rel);
      finished.notify_all();
    }
  };
  std::vector<std::thread> others;
  // Starts at 1 because the calling thread renders as number 0, so that N threads and not N + 1
  // are busy in a round.
  for (int i = 1; i < threads; ++i) others.emplace_back(roundsFrom, i);

  std::vector<double> ones, alone, splits;
  double oneTotal = 0.0, aloneTotal = 0.0, splitTotal = 0.0;
  int64_t r = 0;
  for (auto _ : state) {
    {
      const WallClock clock;
      single.render(values, request, input, outputs[0]);
      ones.push_back(clock.seconds());
      oneTotal += ones.back();
    }
    ++r;
    // The count has to be zero before the round opens, or a fast thread's step could be wiped out
    // and the wait below would never end. Relaxed order is enough here because the release store
    // of round that follows carries it along.
    finished.store(0, std::memory_order_relaxed);
    round.store(r, std::memory_order_release);
    round.notify_all();
    // Rendered after the helpers are notified, so that the calling thread's frame runs beside
    // theirs.
    renderAlone(0);
    // With 4 threads this waits for a count of 3, the calling thread's own frame being finished
    // already. Each wake-up reloads the count, as one notification may stand for only one of the
    // helpers.
    for (int done; (done = finished.load(std::memory_order_acquire)) < threads - 1;)
      finished.wait(done, std::memory_order_acquire);
    double roundSeconds = 0.0;
    // The frames overlap in time, so the round counts as long as its slowest frame, while the
    // total sums them all: 8, 8, 9 and 12 ms add 37 ms to aloneTotal and 12 ms to the iteration.
    for (const double seconds : last) {
      alone.push_back(seconds);
      aloneTotal += seconds;
      roundSeconds = std::max(roundSeconds, seconds);
    }
    // Not timed: the split's workers have gone to sleep during the other frames, and this one
    // wakes them.
    split.render(values, request, input, outputs[0]);
    double timed = 0.0;
    for (int i = 0; i < kSplitFrames; ++i) {
      const WallClock clock;
      split.render(values, request, input, outputs[0]);
      splits.push_back(clock.seconds());
      timed += splits.back();
    }
    // The iteration's timed frames, all kinds: a run then spends its time
    // on all three, not mostly on rounds to fill the split's short frames.
    state.SetIterationTime(ones.back() + roundSeconds + timed);
    splitTotal += timed;
    // Longer than the workers linger after a frame (2 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // stop is set before round moves, so a thread that sees the new round also sees stop. In the
  // other order a thread could render once more and then sleep on a round that never comes, and
  // the join would hang.
  stop.store(true, std::memory_order_release);
  round.fetch_add(1, std::memory_order_release);
  round.notify_all();
  // The threads use locals of this function by reference, so they have to end before it returns.
  for (std::thread& thread : others) thread.join();
  const double n = double(state.iterations());
  state.counters["threads"] = threads;
  state.counters["one_ns_per_px"] = PixelTime(oneTotal, state.iterations(), size);
  // Each iteration adds kSplitFrames timed frames to the total; dividing by that number leaves one
  // frame per iteration, as PixelTime expects.
  state.counters["split_ns_per_px"] =
      PixelTime(splitTotal / kSplitFrames, state.iterations(), size);
  // The first division by threads gives the mean frame of a round, the second its share per
  // thread. Four frames of 8 ms in one iteration sum to 32 ms, then 8 ms, then 2 ms, the time a
  // perfect split would need. The division by n averages over the iterations.
  state.counters["independent_ns_per_px"] = PixelTime(aloneTotal / threads / threads, 1, size) / n;
  state.counters["one_median_ns_per_px"] = PixelTime(MedianOf(ones), 1, size);
  state.counters["split_median_ns_per_px"] = PixelTime(MedianOf(splits), 1, size);
  state.counters["independent_median_ns_per_px"] = PixelTime(MedianOf(alone) / threads, 1, size);
}

// Warm frames split over the arena as in Scaling, each band's end logged by
// the rows-told callback (on the thread that filled it): how many threads
// took part, how the bands fell to them and how long the frame waited for
// its last band after the first thread had run out of work (the tail).
void FrameBands(benchmark::State& state, host::Runtime& runtime, const PatternCase& patternCase,
                const Size& size, int threads) {
  const host::Image input = OpaqueLayer(size.width, size.height);
  host::Image output(size.width, size.height);
  const host::ParamValues values = ValuesFor(runtime, patternCase);
  host::RenderRequest request;
  request.quality = patternCase.quality;
  runtime.setThreads(threads);
  struct Band {
    std::thread::id thread;
    int64_t end;  // steady-clock nanoseconds
  };
  // Room for one band per row, allocated before the first frame, so that the callback neither
  // allocates nor takes a lock while it runs inside the render being timed.
  std::vector<Band> bands(std::size_t(size.height));
  std::atomic<std::size_t> count{0};
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // fetch_add gives every call a slot of its own, so threads can log at once without a lock. Calls
  // beyond the last slot are still counted but not stored.
  auto told = [&](int32_t, int32_t) {
    const std::size_t i = count.fetch_add(1, std::memory_order_relaxed);
    if (i < bands.size()) bands[i] = {std::this_thread::get_id(), now()};
  };
  const host::RowsDone rowsDone = host::RowsDoneBy(told);
  if (runtime.render(values, request, input, output, rowsDone) != 0) {
    state.SkipWithError("the render failed");
    return;
  }
  std::vector<double> taking, fewest, most, tails, longest, typical;
  double total = 0.0;
  for (auto _ : state) {
    // Restarting the count is enough to begin a new log; slots left over from an earlier frame lie
    // beyond it and are not read.
    count.store(0, std::memory_order_relaxed);
    const WallClock clock;
    runtime.render(values, request, input, output, rowsDone);
    const double seconds = clock.seconds();
    state.SetIterationTime(seconds);
    total += seconds;
    // The count can pass the number of slots, since the callback raises it before it checks the
    // bound.
    const std::size_t n = std::min(count.load(), bands.size());
    std::vector<Band> frame(bands.begin(), bands.begin() + std::ptrdiff_t(n));
    // Brings the bands of one thread together so that the loop below can take them as a group. The
    // order of the ids themselves means nothing.
    std::stable_sort(frame.begin(), frame.end(),
                     [](const Band& a, const Band& b) { return a.thread < b.thread; });
    // The starting values give way to the first group: no thread can fill more than n bands, and
    // any real time is below INT64_MAX.
    int fewestBands = int(n), mostBands = 0, threadsTaking = 0;
    int64_t firstDone = INT64_MAX, lastDone = 0, longestGap = 0;
    std::vector<double> gaps;
    // Each pass handles one thread: j runs to the end of its group, and i = j at the bottom moves
    // on to the next.
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i;
      // -1 marks that no band of this thread has been seen yet, so its first band end only sets
      // the start for the next gap.
      int64_t previous = -1, last = 0;
      std::vector<int64_t> ends;
      for (; j < n && frame[j].thread == frame[i].thread; ++j) ends.push_back(frame[j].end);
      // Gaps are taken between neighbours, so the ends have to ascend.
      std::sort(ends.begin(), ends.end());
      for (const int64_t end : ends) {
        // A band's time: from its thread's previous band end (the first
        // band of each thread has no known start).
        if (previous >= 0) {
          gaps.push_back(double(end - previous));
          longestGap = std::max(longestGap, end - previous);
        }
        previous = end;
        last = end;
      }
      // Threads that filled no band left nothing in the log, so they count neither here nor as a
      // fewest of 0.
      ++threadsTaking;
      fewestBands = std::min(fewestBands, int(j - i));
      mostBands = std::max(mostBands, int(j - i));
      // The tail is the spread between the threads' last bands: when three threads end theirs at
      // 100, 130 and 160 us, firstDone is 100, lastDone 160 and the tail 60 us.
      firstDone = std::min(firstDone, last);
      lastDone = std::max(lastDone, last);
      i = j;
    }
    // Without a logged band firstDone would still be INT64_MAX and the tail meaningless. The
    // frame's time has been counted above all the same.
    if (threadsTaking == 0) continue;
    taking.push_back(threadsTaking);
    fewest.push_back(fewestBands);
    most.push_back(mostBands);
    // The log is in nanoseconds and the counters are in microseconds, hence the factor.
    tails.push_back(double(lastDone - firstDone) * 1e-3);
    longest.push_back(double(longestGap) * 1e-3);
    typical.push_back(MedianOf(gaps) * 1e-3);
  }
  state.counters["ns_per_px"] = PixelTime(total, state.iterations(), size);
  state.counters["threads"] = threads;
  // Most band figures are medians over the frames, so one disturbed frame hardly moves them; the
  // longest band and the worst tail use the 1.0 percentile, the maximum of the run, to show
  // exactly such frames.
  state.counters["threads_taking_part"] = MedianOf(taking);
  state.counters["fewest_bands"] = MedianOf(fewest);
  state.counters["most_bands"] = MedianOf(most);
  state.counters["median_band_us"] = MedianOf(typical);
  state.counters["longest_band_us"] = Percentile(longest, 1.0);
  state.counters["tail_us"] = MedianOf(tails);
  state.counters["tail_p90_us"] = Percentile(tails, 0.9);
  state.counters["tail_worst_us"] = Percentile(tails, 1.0);
}

// The runtimes a Path benchmark renders with, each under the name of its
// counters: the row path and the per-pixel path of the module, and, with
// MOSSET_BENCH_OTHER_MODULE naming another build of it, that build's two
// paths as "other_rows" and "other_pixels" (an A/B comparison under the
// same load).
struct Paths {
  // The pointers do not own their runtimes, which have to outlive every benchmark that uses them.
  // The order is the order of rendering within an iteration.
  std::vector<std::pair<std::string, host::Runtime*>> runtimes;
};

// One kind through each path, frame by frame in turn, so that all see the
// same load. Reports each path's mean and fastest frame; on a shared
// machine the fastest frames are the figures that repeat.
void RenderEachPath(benchmark::State& state, const Paths& paths, const PatternCase& patternCase) {
  const Size& size = kSizes[0];
  const host::Image input = OpaqueLayer(size.width, size.height);
  host::Image output(size.width, size.height);
  // One set of values, built with the first runtime, goes to all of them, so that each draws from
  // the same parameters.
  const host::ParamValues values = ValuesFor(*paths.runtimes.front().second, patternCase);
  host::RenderRequest request;
  request.quality = patternCase.quality;
  const size_t n = paths.runtimes.size();
  for (const auto& [name, path] : paths.runtimes) {
    // Every path renders once before the timing starts; a single failure skips the whole
    // benchmark, since a comparison with one side absent would say nothing.
    path->setThreads(1);
    if (path->render(values, request, input, output) != 0) {
      state.SkipWithError("the render failed");
      return;
    }
  }
  // HUGE_VAL is above any measured time, so the first frame becomes the fastest without a special
  // case.
  std::vector<double> total(n, 0.0), fastest(n, HUGE_VAL);
  for (auto _ : state) {
    double all = 0.0;
    for (size_t p = 0; p < n; ++p) {
      const WallClock clock;
      paths.runtimes[p].second->render(values, request, input, output);
      benchmark::DoNotOptimize(output.pixels.data());
      const double seconds = clock.seconds();
      total[p] += seconds;
      fastest[p] = std::min(fastest[p], seconds);
      all += seconds;
    }
    // An iteration is one frame through each path, and its time is their sum, so the library's own
    // time column shows no single path.
    state.SetIterationTime(all);
  }
  for (size_t p = 0; p < n; ++p) {
    // The runtime's name is the prefix of its counters: "rows" gives rows_ns_per_px and
    // rows_fastest_ns_per_px, and PrintTables looks for the latter by that spelling.
    const std::string& name = paths.runtimes[p].first;
    state.counters[name + "_ns_per_px"] = PixelTime(total[p], state.iterations(), size);
    state.counters[name + "_fastest_ns_per_px"] = PixelTime(fastest[p], 1, size);
  }
  state.counters["threads"] = 1;
}

// The stand-in host's pixel iteration over a 1080p frame on the calling
// thread with a pixel function that returns at once: what the per-pixel path
// costs whatever the module does, its floor.
int32_t ReturnAtOnce(void*, int32_t, int32_t, Pixel8*, Pixel8*) {
  // Zero stands for success, as the caller below treats other values as a failure. The pixels are
  // left alone, so the measured time is the iteration and the calls.
  return 0;
}

// Calls the host's iteration directly, with no runtime and no module, so nothing but the loop over
// the frame is in the figure. PrintTables adds its fastest frame to a kind's row time to get the
// floor of the per-pixel path.
void IterateWithFreePixels(benchmark::State& state) {
  const Size& size = kSizes[0];
  host::Image input = OpaqueLayer(size.width, size.height);
  host::Image output(size.width, size.height);
  // Both worlds point at the images' own pixels, so the images have to outlive the loop.
  LayerWorld source{size.width, size.height, size.width, 0, input.pixels.data(), nullptr};
  LayerWorld target{size.width, size.height, size.width, 0, output.pixels.data(), nullptr};
  double total = 0.0, fastest = HUGE_VAL;
  for (auto _ : state) {
    const WallClock clock;
    const int32_t status = host::detail::IteratePixels8(nullptr, &source, nullptr, nullptr,
                                                        ReturnAtOnce, &target, nullptr);
    const double seconds = clock.seconds();
    if (status != 0) {
      state.SkipWithError("the iteration failed");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    fastest = std::min(fastest, seconds);
  }
  state.counters["ns_per_px"] = PixelTime(total, state.iterations(), size);
  state.counters["fastest_ns_per_px"] = PixelTime(fastest, 1, size);
  state.counters["threads"] = 1;
}

// ---- Whole processes -------------------------------------------------------

fs::path BenchDirectory() {
  // Looks beside the running executable, through Linux's /proc, so the mosset command is found
  // whatever the working directory is.
  return fs::read_symlink("/proc/self/exe").parent_path();
}

struct ProcessTime {
  double wall = 0.0;
  double cpu = 0.0;  // user and system time of the process and its threads
};

// Runs argv to its end and returns its times; throws when it cannot start or
// fails.
ProcessTime RunProcess(const std::vector<std::string>& argv) {
  // The array borrows the strings' characters, so argv has to stay unchanged until the spawn. The
  // cast is there because the spawn interface takes pointers to non-const char, and the null at
  // the end marks where the list stops.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's two output streams to /dev/null, so that they do not mix with the
  // benchmark's own report or cost terminal time.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const WallClock clock;
  pid_t pid = 0;
  // Returns the error number itself instead of setting errno. A name without a slash, such as
  // "gegl", is searched for in PATH, while a full path is taken as it is.
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // Released before the error is tested, so that the throw does not leak it.
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 returns the usage of this one child, whereas RUSAGE_CHILDREN would add up every child so
  // far. The clock is read after it, so the wall time runs from before the start to the end of the
  // process.
  wait4(pid, &status, 0, &usage);
  const double seconds = clock.seconds();
  // The exit code is valid only after a normal exit, so that is tested first; a child ended by a
  // signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  // Seconds and microseconds become one number: 1 s and 250000 us give 1.25.
  auto timeOf = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return {seconds, timeOf(usage.ru_utime) + timeOf(usage.ru_stime)};
}

std::vector<std::string> GeglStill(const fs::path& file) {
  // The cell size of the peer benchmarks: about 60 px.
  const double scale = 50.0 / (kCellPixels * std::sqrt(7.26));
  // What follows "--" is the chain of operations with their properties. The noise has no bounds of
  // its own, so the crop is what gives the picture its size.
  return {"gegl",
          "-o",
          file.string(),
          "--",
          "gegl:cell-noise",
          "scale=" + std::to_string(scale),
          "gegl:crop",
          "width=" + std::to_string(kWidth),
          "height=" + std::to_string(kHeight)};
}

// mosset render of `frames` frames (1: a still) then the gegl still, each
// iteration; the ratio is our run over GEGL's still.
void RenderProcesses(benchmark::State& state, int frames) {
  // The process id in the name keeps two benchmark processes running at once out of each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("mosset_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string mosset = (BenchDirectory() / "mosset").string();
  std::vector<std::string> ours = {mosset, "render", "-q", "-o",
                                   (dir / (frames == 1 ? "still.png" : "f_####.png")).string()};
  if (frames > 1) {
    // The range includes both ends, so 120 frames are asked for as "0-119".
    ours.insert(ours.end(),
                {"--frames", "0-" + std::to_string(frames - 1), "--evolution-speed", "45"});
  }
  const std::vector<std::string> gegl = GeglStill(dir / "gegl.png");
  double mine = 0.0, theirs = 0.0, cpu = 0.0;
  try {
    RunProcess(ours);  // warms the page cache and the loader
    RunProcess(gegl);
    for (auto _ : state) {
      const ProcessTime time = RunProcess(ours);
      // Only our process counts as the iteration's time. GEGL's run follows in the same iteration,
      // so that both meet a similar load, and goes into a total of its own.
      state.SetIterationTime(time.wall);
      mine += time.wall;
      cpu += time.cpu;
      theirs += RunProcess(gegl).wall;
    }
  } catch (const std::exception& error) {
    // The exception is caught here so that a command that cannot start or fails skips this
    // benchmark but not the rest, and so that the folder below is still removed.
    state.SkipWithError(error.what());
  }
  fs::remove_all(dir);
  const double n = double(state.iterations());
  state.counters["seconds"] = mine / n;
  state.counters["gegl_seconds"] = theirs / n;
  // A ratio of the two totals, not a mean of the ratios per iteration, so longer runs weigh more.
  state.counters["x_gegl_still"] = mine / theirs;
  // With 120 frames per run, ten runs that take 6 s together make 1200 / 6 = 200 frames per
  // second.
  state.counters["fps"] = frames * n / mine;
  state.counters["cpu_seconds"] = cpu / n;
  // Frames per second of processor time: what one core would give.
  state.counters["fps_per_core"] = frames * n / cpu;
}

// ---- The PNG encoder's levels ----------------------------------------------

constexpr int kPngLevels[] = {1, 2, 3, 4, 5, 6, 9};

// Registration and PrintTables both build the name here; a level spelled differently on one side
// would show as "n/a".
std::string PngName(const PatternCase& c, int level) {
  return "Png/" + c.benchName + "/level:" + std::to_string(level);
}

// One 1080p frame of the kind, encoded on one thread at the level: the time
// and the file's size.
void EncodeFrames(benchmark::State& state, host::Runtime& runtime, const PatternCase& patternCase,
                  int level) {
  const Size& size = kSizes[0];
  const host::Image input = OpaqueLayer(size.width, size.height);
  host::Image output(size.width, size.height);
  runtime.setThreads(0);
  // Rendered once, before the loop: every timed pass encodes the same picture, so the passes
  // differ only in the encoder's time.
  if (runtime.render(ValuesFor(runtime, patternCase), {}, input, output) != 0) {
    state.SkipWithError("the render failed");
    return;
  }
  imaging::PngWriteOptions options;
  options.compressionLevel = level;
  options.threads = 1;
  // One encoder serves all frames, so the timed passes reuse its buffers as a sequence of frames
  // would.
  imaging::PngEncoder encoder(options);
  std::size_t bytes = encoder.encode(output).size();  // allocates the encoder's scratch
  double total = 0.0;
  for (auto _ : state) {
    const WallClock clock;
    bytes = encoder.encode(output).size();
    const double seconds = clock.seconds();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["ms_per_frame"] = total * 1e3 / double(state.iterations());
  // The size from the last pass.
  state.counters["bytes"] = double(bytes);
}

// ---- Tables ----------------------------------------------------------------

struct Registered {
  std::vector<PatternCase> kinds;
  std::vector<PatternCase> pathKinds;  // both searches
  std::vector<PatternCase> isaKinds;   // rows on each instruction set
  std::vector<Isa> isas;               // the sets this processor runs
  std::vector<PatternCase> pngKinds;
  int allCores = 1;
  // Ascending, without duplicates, and with allCores at the end.
  std::vector<int> threadCounts;
};

// The part before the first slash names the group, so a filter such as "Path/" selects the group
// and the other tables stay out of the report.
std::string PathName(const PatternCase& c) {
  return "Path/" + c.benchName + "/" + c.search + "/threads:1";
}
constexpr const char* kFreePixelsName = "Path/free_pixels/threads:1";
std::string IsaPathName(const PatternCase& c, Isa isa) {
  return "Isa/" + c.benchName + "/" + c.search + "/rows/" + IsaName(isa) + "/threads:1";
}
// For the second size, cold, on 8 threads this gives "Scaling/Bubbles/4K/cold/threads:8". The
// thread count is plain text within the name and is not the library's own threads setting.
std::string ScalingName(const Size& size, bool cold, int threads) {
  return std::string("Scaling/Bubbles/") + size.name + (cold ? "/cold" : "/warm") +
         "/threads:" + std::to_string(threads);
}

std::string CeilingName(const Size& size, int threads) {
  return std::string("Ceiling/Bubbles/") + size.name + "/warm/threads:" + std::to_string(threads);
}
std::string BandsName(const Size& size, int threads) {
  return std::string("Bands/Bubbles/") + size.name + "/warm/threads:" + std::to_string(threads);
}

// NaN becomes "n/a", so the tables can divide values without looking first whether both were
// measured.
std::string Figure(double value, int decimals) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A table appears only when the results it tests for are there, which keeps a filtered run's
// report short. Inside a table, cells whose benchmark did not run read "n/a".
void PrintTables(const Summary& summary, const Registered& r, std::ostream& out) {
  const double missing = std::nan("");
  // Looks up one counter of one run by name. An absent run and an absent counter both give NaN,
  // which then passes through any division in the rows below.
  auto value = [&](const std::string& name, const char* key) {
    const benchmark::UserCounters* counters = summary.results(name);
    if (counters == nullptr) return missing;
    auto it = counters->find(key);
    return it == counters->end() ? missing : it->second.value;
  };

  bool any = false;
  // One result is enough to print the whole table; the |= collects over all cases without an early
  // exit.
  for (const PatternCase& c : r.pathKinds) any |= summary.results(PathName(c)) != nullptr;
  if (any) {
    const double loop = value(kFreePixelsName, "fastest_ns_per_px");
    out << "\n## Row and per-pixel iteration, 1920 x 1080, 1 thread\n\n"
        << "Every kind at default parameters (3x3) and with Disperse 1.5 in high quality (4x4). "
           "Rows: the stand-in host's optional row iteration, which hands the module whole rows; "
           "pixels: the per-pixel iteration every host has (the row suite withheld). Each kind's "
           "two paths render in turn, frame by frame, and the figures are each path's fastest "
           "frame. Pixels / rows: the per-pixel time over the row time; floor / rows: the "
           "row time plus what the per-pixel iteration costs with a pixel function that "
           "returns at once ("
        << Figure(loop, 2)
        << " ns/px), over the row time, the best the per-pixel path can do; x Bubbles: the row "
           "time over Bubbles' row time with the same search. The module drew with its "
        << IsaName(RenderIsa())
        << " shaders (the widest set the processor runs, unless MOSSET_ISA names another).\n\n"
        << "| Pattern | Search | ns/px, rows | ns/px, pixels | Pixels / rows | Floor / rows | x "
           "Bubbles, rows |\n|---|---|---:|---:|---:|---:|---:|\n";
    for (const PatternCase& c : r.pathKinds) {
      const double rows = value(PathName(c), "rows_fastest_ns_per_px");
      const double pixels = value(PathName(c), "pixels_fastest_ns_per_px");
      double bubbles = missing;
      // The first case with the same search that has a row time sets the divisor, and the isnan
      // test keeps later cases from replacing it.
      for (const PatternCase& b : r.pathKinds)
        if (b.search == c.search && std::isnan(bubbles))
          bubbles = value(PathName(b), "rows_fastest_ns_per_px");
      // With rows at 4 ns/px and the empty loop at 1 ns/px the floor is (4 + 1) / 4 = 1.25: even a
      // per-pixel path without further cost would take a quarter longer than rows.
      out << "| " << c.kind << " | " << c.search << " | " << Figure(rows, 2) << " | "
          << Figure(pixels, 2) << " | " << Figure(pixels / rows, 2) << " | "
          << Figure((rows + loop) / rows, 2) << " | " << Figure(rows / bubbles, 2) << " |\n";
    }
  }

  any = false;
  for (const PatternCase& c : r.isaKinds)
    for (const Isa isa : r.isas) any |= summary.results(IsaPathName(c, isa)) != nullptr;
  if (any) {
    out << "\n## Instruction sets, rows, 1920 x 1080, 1 thread\n\n"
        << "The row path of a light and two heavy kinds on each shader build the processor "
           "runs (the same bytes), one build after the other: ns/px, and each build's time over "
           "the next narrower one's.\n\n"
        << "| Pattern | Search |";
    for (const Isa isa : r.isas) out << " " << IsaName(isa) << ", ns/px |";
    // Starts at 1 because the first and narrowest set has no narrower one to be compared with.
    for (size_t i = 1; i < r.isas.size(); ++i)
      out << " " << IsaName(r.isas[i]) << " / " << IsaName(r.isas[i - 1]) << " |";
    out << "\n|---|---|";
    // k sets need k time columns and k - 1 ratio columns, 2k - 1 in all, so 5 for three sets.
    // Writing i + 1 on the left avoids subtracting from an unsigned 0 when the list is empty.
    for (size_t i = 0; i + 1 < 2 * r.isas.size(); ++i) out << "---:|";
    out << "\n";
    for (const PatternCase& c : r.isaKinds) {
      out << "| " << c.kind << " | " << c.search << " |";
      for (const Isa isa : r.isas)
        out << " " << Figure(value(IsaPathName(c, isa), "ns_per_px"), 2) << " |";
      // These cells have to follow the order of the headings above, where the ratios come after
      // all the times.
      for (size_t i = 1; i < r.isas.size(); ++i)
        out << " "
            << Figure(value(IsaPathName(c, r.isas[i]), "ns_per_px") /
                          value(IsaPathName(c, r.isas[i - 1]), "ns_per_px"),
                      2)
            << " |";
      out << "\n";
    }
  }

  any = false;
  for (const PatternCase& c : r.pngKinds) any |= summary.results(PngName(c, 4)) != nullptr;
  if (any) {
    out << "\n## PNG levels, one 1080p frame on one thread\n\n"
        << "The encoder alone (filter, deflate, strip joins) at each deflate level, on the "
           "default frame of each kind: milliseconds per frame and the file's size; x default: "
           "over the default level's.\n\n"
        << "| Pattern | Level | ms per frame | Bytes | x default, time | x default, size "
           "|\n|---|---:|---:|---:|---:|---:|\n";
    // Read from the encoder's options, so the comparison follows along if the default changes.
    const int defaultLevel = imaging::PngWriteOptions{}.compressionLevel;
    for (const PatternCase& c : r.pngKinds) {
      // Despite the 4 in their names, these two hold the figures of the default level, whichever
      // that is. They stay NaN when that level was not run, and the two ratio columns then read
      // "n/a".
      const double ms4 = value(PngName(c, defaultLevel), "ms_per_frame");
      const double bytes4 = value(PngName(c, defaultLevel), "bytes");
      for (const int level : kPngLevels) {
        const double ms = value(PngName(c, level), "ms_per_frame");
        const double bytes = value(PngName(c, level), "bytes");
        out << "| " << c.kind << " | " << level << " | " << Figure(ms, 2) << " | "
            << Figure(bytes, 0) << " | " << Figure(ms / ms4, 2) << " | "
            << Figure(bytes / bytes4, 3) << " |\n";
      }
    }
  }

  any = false;
  // The warm one-thread runs decide whether the table appears; with those filtered out, cold runs
  // alone do not bring it up.
  for (const Size& size : kSizes) any |= summary.results(ScalingName(size, false, 1)) != nullptr;
  if (any) {
    out << "\n## Scaling, Bubbles, cold and warm frames\n\n"
        << "Warm: frames back to back, as a sequence renders them. Cold: each frame after "
        << kColdPause.count()
        << " ms idle, so the workers have gone to sleep, as for a single frame. ns/px at each "
           "thread count, and the scaling efficiency at "
        << r.allCores << " threads (speedup over 1 thread, divided by " << r.allCores << ").\n\n"
        << "| Size | Frames |";
    for (int t : r.threadCounts) out << " " << t << (t == 1 ? " thread" : " threads") << " |";
    // The rule row needs one cell per heading: two for size and frames, one per thread count and
    // two for the efficiencies.
    out << " Efficiency | Efficiency, median frames |\n|---|---|";
    for (size_t i = 0; i < r.threadCounts.size(); ++i) out << "---:|";
    out << "---:|---:|\n";
    for (const Size& size : kSizes) {
      for (const bool cold : {true, false}) {
        out << "| " << size.name << " | " << (cold ? "cold" : "warm") << " |";
        for (int t : r.threadCounts)
          out << " " << Figure(value(ScalingName(size, cold, t), "ns_per_px"), 2) << " |";
        // Speedup over threads: 6 ns/px on one thread and 1 ns/px on 8 threads is 6 / 1 / 8 =
        // 0.75.
        const double one = value(ScalingName(size, cold, 1), "ns_per_px");
        const double all = value(ScalingName(size, cold, r.allCores), "ns_per_px");
        // The same quotient from the median frames, which a few frames held up by other processes
        // hardly move.
        const double oneMedian = value(ScalingName(size, cold, 1), "median_ns_per_px");
        const double allMedian = value(ScalingName(size, cold, r.allCores), "median_ns_per_px");
        out << " " << Figure(one / all / r.allCores, 2) << " | "
            << Figure(oneMedian / allMedian / r.allCores, 2) << " |\n";
      }
    }
  }

  any = false;
  for (int t : r.threadCounts) any |= summary.results(CeilingName(kSizes[0], t)) != nullptr;
  if (any) {
    const Size& size = kSizes[0];
    out << "\n## Scaling against the machine's ceiling, Bubbles " << size.name
        << ", warm frames\n\n"
        << "For each N, three kinds of frames rendered in turn, so that all see the same load: "
           "one frame on one thread; independent frames, N threads of the same process each "
           "rendering a whole frame of its own on one thread (the same code and frame, nothing "
           "shared but the module), started together; and one frame split over N threads, warm. "
           "Independent, ns/px: their mean frame time divided by N, what a perfect split would "
           "give on this machine at this load. Efficiency: the split's speedup over one thread, "
           "divided by N. Ceiling: the same for the independent frames (1.00 when N busy cores "
           "lose nothing). Efficiency / ceiling: what the split itself loses (1.00: nothing); "
           "median frames: the same from the median frame of each kind, which leaves out frames "
           "that other processes held up.\n\n"
        << "| Threads | 1 thread, ns/px | Split, ns/px | Independent, ns/px | Efficiency | "
           "Ceiling | Efficiency / ceiling | Efficiency / ceiling, median frames |\n"
        << "|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (int t : r.threadCounts) {
      const std::string name = CeilingName(size, t);
      // No ceiling run exists for one thread, so that count is passed over here, as are counts
      // that a filter left out.
      if (summary.results(name) == nullptr) continue;
      const double one = value(name, "one_ns_per_px");
      const double split = value(name, "split_ns_per_px");
      const double alone = value(name, "independent_ns_per_px");
      // With 8 ns/px on one thread, 2.5 split over 4 and 2 for independent frames, the efficiency
      // is 0.80 and the ceiling 1.00. Their quotient is alone / split = 0.80, since the one-thread
      // time and the thread count cancel out.
      out << "| " << t << " | " << Figure(one, 3) << " | " << Figure(split, 3) << " | "
          << Figure(alone, 3) << " | " << Figure(one / split / t, 2) << " | "
          << Figure(one / alone / t, 2) << " | " << Figure(alone / split, 2) << " | "
          << Figure(value(name, "independent_median_ns_per_px") /
                        value(name, "split_median_ns_per_px"),
                    2)
          << " |\n";
    }
  }

  any = false;
  for (int t : r.threadCounts) any |= summary.results(BandsName(kSizes[0], t)) != nullptr;
  if (any) {
    const Size& size = kSizes[0];
    out << "\n## The bands of a warm " << size.name << " frame\n\n"
        << "Warm Bubbles frames split over N threads, each band's end logged on the thread "
           "that filled it. Taking part: threads that filled at least one band (median frame); "
           "bands per thread: the fewest and the most one thread filled (median frame); a band's "
           "time: from its thread's previous band end (median, and the longest of the run); "
           "tail: from the first thread's last band to the frame's last band (the median frame, "
           "the 90th percentile and the worst). A thread that the system deschedules while it "
           "holds a band stalls the frame until it runs again: other threads take what is left "
           "of its lane, but not the band it holds, so the worst tail is about the longest "
           "band.\n\n"
        << "| Threads | Taking part | Bands per thread | Median band, us | Longest band, us | "
           "Tail, us | Tail, 90th percentile, us | Worst tail, us |\n"
        << "|---:|---:|---|---:|---:|---:|---:|---:|\n";
    for (int t : r.threadCounts) {
      // The band benchmarks are not registered for one thread, where no work is shared out.
      if (t == 1) continue;
      const std::string name = BandsName(size, t);
      if (summary.results(name) == nullptr) continue;
      out << "| " << t << " | " << Figure(value(name, "threads_taking_part"), 0) << " | "
          << Figure(value(name, "fewest_bands"), 0) << " to "
          << Figure(value(name, "most_bands"), 0) << " | "
          << Figure(value(name, "median_band_us"), 1) << " | "
          << Figure(value(name, "longest_band_us"), 0) << " | " << Figure(value(name, "tail_us"), 1)
          << " | " << Figure(value(name, "tail_p90_us"), 1) << " | "
          << Figure(value(name, "tail_worst_us"), 0) << " |\n";
    }
  }

  // Gives microseconds per frame instead of ns/px: the point is a cost per frame, and dividing it
  // by so few pixels would make it hard to read.
  if (summary.results(ScalingName(kStrip, false, 1)) != nullptr) {
    out << "\n## The part of a frame that does not shrink with threads\n\n"
        << "A warm Bubbles frame of " << kStrip.name
        << " (eight rows of 1080p: about 35 us of rows on one thread), median microseconds per "
           "frame. With "
        << r.allCores
        << " threads its rows take a few microseconds; the rest is the render's set-up, handing "
           "the bands to the workers and waiting for the last one, which every frame pays.\n\n"
        << "| Frame | 1 thread, us | " << r.allCores << " threads, us |\n|---|---:|---:|\n"
        << "| " << kStrip.name << " | "
        << Figure(value(ScalingName(kStrip, false, 1), "median_us"), 1) << " | "
        << Figure(value(ScalingName(kStrip, false, r.allCores), "median_us"), 1) << " |\n";
  }

  const double still = value("Process/still", "seconds");
  const double sequence = value("Process/sequence120", "seconds");
  // Either of the two runs brings the table up; the row of the other then reads "n/a".
  if (!std::isnan(still) || !std::isnan(sequence)) {
    out << "\n## Whole `mosset render` processes, 1920 x 1080 PNG\n\n"
        << "Wall-clock seconds of the process, default pattern and picture; each run is "
           "followed by the `gegl` command writing a gegl:cell-noise still of the same size to "
           "PNG. CPU seconds: user and system time of the process; frames per CPU second: "
           "what one core gives. x GEGL: our run over that GEGL still.\n\n"
        << "| Run | Seconds | Frames per second | CPU seconds | Frames per CPU second | GEGL "
           "still, seconds | x GEGL still |\n"
        << "|---|---:|---:|---:|---:|---:|---:|\n";
    // The first text is the benchmark's name, the key of the lookup, and has to match the
    // registration below letter for letter; the second is only the row's label.
    for (const auto& [name, label] :
         {std::pair{"Process/still", "a still"}, std::pair{"Process/sequence120", "120 frames"}}) {
      out << "| " << label << " | " << Figure(value(name, "seconds"), 3) << " | "
          << Figure(value(name, "fps"), 1) << " | " << Figure(value(name, "cpu_seconds"), 3)
          << " | " << Figure(value(name, "fps_per_core"), 1) << " | "
          << Figure(value(name, "gegl_seconds"), 3) << " | "
          << Figure(value(name, "x_gegl_still"), 3) << " |\n";
    }
  }
}

}  // namespace

// Call it once, before the benchmarks run: the static lists are appended to and not cleared, so a
// second call would register everything again. The bodies keep a reference to runtime, which has
// to live until the last of them has ended.
void RegisterThroughputBenchmarks(host::Runtime& runtime, int allCores) {
  static std::unique_ptr<host::Runtime> perPixel, otherRows, otherPixels;
  static Paths paths;
  static Registered registered;
  host::RuntimeOptions options;
  // The same module file as the main runtime's, so that the two paths differ only in the row suite
  // being withheld.
  options.modulePath = runtime.modulePath();
  options.withholdRowIteration = true;
  perPixel = std::make_unique<host::Runtime>(options);
  // The ceiling's one-thread and independent frames, beside the split's.
  static std::unique_ptr<host::Runtime> single;
  host::RuntimeOptions singleOptions;
  singleOptions.modulePath = runtime.modulePath();
  // A runtime of its own for one-thread frames spares the split's runtime from changing its thread
  // count back and forth within each iteration.
  singleOptions.threads = 1;
  single = std::make_unique<host::Runtime>(singleOptions);
  paths.runtimes = {{"rows", &runtime}, {"pixels", perPixel.get()}};
  // A variable that is set but empty counts as not set.
  if (const char* other = std::getenv("MOSSET_BENCH_OTHER_MODULE"); other != nullptr && *other) {
    host::RuntimeOptions otherOptions;
    otherOptions.modulePath = other;
    otherRows = std::make_unique<host::Runtime>(otherOptions);
    // The options object is used again with one field changed, so both runtimes come from the same
    // other module.
    otherOptions.withholdRowIteration = true;
    otherPixels = std::make_unique<host::Runtime>(otherOptions);
    // These names end up as counter prefixes in the benchmark's output; the table of paths reads
    // only "rows" and "pixels".
    paths.runtimes.push_back({"other_rows", otherRows.get()});
    paths.runtimes.push_back({"other_pixels", otherPixels.get()});
  }

  registered.allCores = allCores;
  // The strict comparison keeps allCores from being listed twice: 4 cores give 1, 2, 4; 6 cores
  // give 1, 2, 4, 6; a single core gives just 1.
  for (int t : {1, 2, 4, 8})
    if (t < allCores) registered.threadCounts.push_back(t);
  registered.threadCounts.push_back(allCores);
  for (const PatternCase& c : PatternCases(runtime)) {
    if (c.search == "3x3") registered.kinds.push_back(c);
    registered.pathKinds.push_back(c);
    // Only some kinds go into the instruction set comparison, as each one adds a benchmark for
    // every set the processor runs.
    if (c.search == "3x3" &&
        (c.benchName == "Bubbles" || c.benchName == "CrystalsHQ" || c.benchName == "Tubular"))
      registered.isaKinds.push_back(c);
    // A grey frame and a colour one.
    if (c.search == "3x3" && (c.benchName == "Bubbles" || c.benchName == "Crystallize"))
      registered.pngKinds.push_back(c);
  }

  // Every benchmark here goes through this helper, because the bodies report their times with
  // SetIterationTime and the library takes those only with UseManualTime.
  auto reg = [](const std::string& name, auto body) {
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  };
  for (const PatternCase& c : registered.pathKinds) {
    // The case is captured by copy, as the body runs long after this loop. paths is static and
    // needs no capture.
    reg(PathName(c), [c](benchmark::State& state) { RenderEachPath(state, paths, c); });
  }
  reg(kFreePixelsName, IterateWithFreePixels);
  // Relies on the order of the Isa values: those up to the processor's own are taken as runnable.
  // The table then reads them in the order of kIsas, each against the one before it.
  for (const Isa isa : kIsas)
    if (isa <= ProcessorIsa()) registered.isas.push_back(isa);
  for (const PatternCase& c : registered.isaKinds) {
    for (const Isa isa : registered.isas) {
      reg(IsaPathName(c, isa), [&runtime, c, isa](benchmark::State& state) {
        // The module reads MOSSET_ISA at every render.
        const char* held = std::getenv("MOSSET_ISA");
        // The text is copied first because setenv may invalidate the pointer that getenv returned;
        // afterwards held is only compared with null.
        const std::string before = held != nullptr ? held : "";
        setenv("MOSSET_ISA", IsaName(isa), 1);
        // A failed render returns normally after marking the benchmark as skipped, so the variable
        // is put back in that case too.
        RenderFrames(state, runtime, c, kSizes[0], 1, false);
        if (held != nullptr) {
          setenv("MOSSET_ISA", before.c_str(), 1);
        } else {
          // A variable that was absent is removed again and not set to an empty text, since a
          // reader can tell the two apart.
          unsetenv("MOSSET_ISA");
        }
      });
    }
  }
  // The names of the scaling, ceiling and band benchmarks say Bubbles as fixed text, while the
  // case drawn is the first one with the 3x3 search. The two agree as long as PatternCases lists
  // Bubbles first, so keep that order.
  const PatternCase bubbles = registered.kinds.front();
  for (const Size& size : kSizes) {
    for (const bool cold : {true, false}) {
      for (int t : registered.threadCounts) {
        reg(ScalingName(size, cold, t), [&runtime, bubbles, size, cold, t](benchmark::State& s) {
          RenderFrames(s, runtime, bubbles, size, t, cold);
        });
      }
    }
  }
  for (int t : registered.threadCounts) {
    // With one thread there is neither a split nor a second independent frame to compare.
    if (t == 1) continue;
    reg(CeilingName(kSizes[0], t), [&runtime, bubbles, t](benchmark::State& s) {
      // single is static, so the body reaches it without a capture and it outlives this function.
      CeilingFrames(s, runtime, *single, bubbles, kSizes[0], t);
    });
    reg(BandsName(kSizes[0], t), [&runtime, bubbles, t](benchmark::State& s) {
      FrameBands(s, runtime, bubbles, kSizes[0], t);
    });
  }
  for (const int t : {1, registered.allCores}) {
    reg(ScalingName(kStrip, false, t), [&runtime, bubbles, t](benchmark::State& s) {
      RenderFrames(s, runtime, bubbles, kStrip, t, false);
    });
    // On a single core both values of the list are 1; leaving after the first keeps the same name
    // from being registered twice.
    if (registered.allCores == 1) break;
  }
  for (const PatternCase& c : registered.pngKinds) {
    for (const int level : kPngLevels) {
      reg(PngName(c, level), [&runtime, c, level](benchmark::State& state) {
        EncodeFrames(state, runtime, c, level);
      });
    }
  }
  reg("Process/still", [](benchmark::State& state) { RenderProcesses(state, 1); });
  // The count in the name and the one passed on are separate texts and have to change together,
  // along with the label in PrintTables.
  reg("Process/sequence120", [](benchmark::State& state) { RenderProcesses(state, 120); });
  // The section runs when the summary is printed and reads the static lists at that moment, so it
  // sees them complete.
  Summary::Get().addSection(
      [](const Summary& summary, std::ostream& out) { PrintTables(summary, registered, out); });
}

}  // namespace mosset::bench
