#include "throughput_benchmarks.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "pattern_benchmarks.h"
#include "summary.h"

extern char** environ;

namespace mosset::bench {
namespace {

namespace fs = std::filesystem;

struct Size {
  const char* name;
  int32_t width, height;
};
constexpr Size kSizes[] = {{"1080p", 1920, 1080}, {"4K", 3840, 2160}, {"8K", 7680, 4320}};

// Idle long enough between cold frames for the workers to go to sleep.
constexpr auto kColdPause = std::chrono::milliseconds(30);

host::Image OpaqueLayer(int32_t width, int32_t height) {
  host::Image layer(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      layer.at(x, y) = {255, uint8_t(x & 0xFF), uint8_t(y & 0xFF), uint8_t((x + y) & 0xFF)};
  return layer;
}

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
  runtime.setThreads(threads);
  if (runtime.render(values, request, input, output) != 0) {
    state.SkipWithError("the render failed");
    return;
  }
  double total = 0.0;
  for (auto _ : state) {
    if (cold) std::this_thread::sleep_for(kColdPause);
    const WallClock clock;
    runtime.render(values, request, input, output);
    benchmark::DoNotOptimize(output.pixels.data());
    const double seconds = clock.seconds();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["ns_per_px"] = PixelTime(total, state.iterations(), size);
  state.counters["threads"] = threads;
}

// ---- Whole processes -------------------------------------------------------

fs::path BenchDirectory() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// Runs argv to its end and returns the wall-clock seconds; throws when it
// cannot start or fails.
double RunProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const WallClock clock;
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = clock.seconds();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return seconds;
}

std::vector<std::string> GeglStill(const fs::path& file) {
  // The cell size of the peer benchmarks: about 60 px.
  const double scale = 50.0 / (kCellPixels * std::sqrt(7.26));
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
  const fs::path dir = fs::temp_directory_path() / ("mosset_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string mosset = (BenchDirectory() / "mosset").string();
  std::vector<std::string> ours = {mosset, "render", "-q", "-o",
                                   (dir / (frames == 1 ? "still.png" : "f_####.png")).string()};
  if (frames > 1) {
    ours.insert(ours.end(),
                {"--frames", "0-" + std::to_string(frames - 1), "--evolution-speed", "45"});
  }
  const std::vector<std::string> gegl = GeglStill(dir / "gegl.png");
  double mine = 0.0, theirs = 0.0;
  try {
    RunProcess(ours);  // warms the page cache and the loader
    RunProcess(gegl);
    for (auto _ : state) {
      const double seconds = RunProcess(ours);
      state.SetIterationTime(seconds);
      mine += seconds;
      theirs += RunProcess(gegl);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  fs::remove_all(dir);
  const double n = double(state.iterations());
  state.counters["seconds"] = mine / n;
  state.counters["gegl_seconds"] = theirs / n;
  state.counters["x_gegl_still"] = mine / theirs;
  state.counters["fps"] = frames * n / mine;
}

// ---- Tables ----------------------------------------------------------------

struct Registered {
  std::vector<PatternCase> kinds;
  int allCores = 1;
  std::vector<int> threadCounts;
};

std::string PathName(const PatternCase& c, bool rows) {
  return "Path/" + c.benchName + (rows ? "/rows" : "/pixels") + "/threads:1";
}
std::string ScalingName(const Size& size, bool cold, int threads) {
  return std::string("Scaling/Bubbles/") + size.name + (cold ? "/cold" : "/warm") +
         "/threads:" + std::to_string(threads);
}

std::string Figure(double value, int decimals) {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void PrintTables(const Summary& summary, const Registered& r, std::ostream& out) {
  const double missing = std::nan("");
  auto value = [&](const std::string& name, const char* key) {
    const benchmark::UserCounters* counters = summary.results(name);
    if (counters == nullptr) return missing;
    auto it = counters->find(key);
    return it == counters->end() ? missing : it->second.value;
  };

  const double bubbles = r.kinds.empty() ? missing : value(PathName(r.kinds[0], true), "ns_per_px");
  bool any = false;
  for (const PatternCase& c : r.kinds) any |= summary.results(PathName(c, true)) != nullptr;
  if (any) {
    out << "\n## Row and per-pixel iteration, 1920 x 1080, 1 thread\n\n"
        << "Every kind at default parameters. Rows: the stand-in host's optional row iteration, "
           "which hands the module whole rows; pixels: the per-pixel iteration every host has "
           "(the row suite withheld). x Bubbles: the row time over Bubbles' row time.\n\n"
        << "| Pattern | ns/px, rows | ns/px, pixels | x Bubbles, rows |\n|---|---:|---:|---:|\n";
    for (const PatternCase& c : r.kinds) {
      const double rows = value(PathName(c, true), "ns_per_px");
      const double pixels = value(PathName(c, false), "ns_per_px");
      out << "| " << c.kind << " | " << Figure(rows, 2) << " | " << Figure(pixels, 2) << " | "
          << Figure(rows / bubbles, 2) << " |\n";
    }
  }

  any = false;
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
    out << " Efficiency |\n|---|---|";
    for (size_t i = 0; i < r.threadCounts.size(); ++i) out << "---:|";
    out << "---:|\n";
    for (const Size& size : kSizes) {
      for (const bool cold : {true, false}) {
        out << "| " << size.name << " | " << (cold ? "cold" : "warm") << " |";
        for (int t : r.threadCounts)
          out << " " << Figure(value(ScalingName(size, cold, t), "ns_per_px"), 2) << " |";
        const double one = value(ScalingName(size, cold, 1), "ns_per_px");
        const double all = value(ScalingName(size, cold, r.allCores), "ns_per_px");
        out << " " << Figure(one / all / r.allCores, 2) << " |\n";
      }
    }
  }

  const double still = value("Process/still", "seconds");
  const double sequence = value("Process/sequence120", "seconds");
  if (!std::isnan(still) || !std::isnan(sequence)) {
    out << "\n## Whole `mosset render` processes, 1920 x 1080 PNG\n\n"
        << "Wall-clock seconds of the process, default pattern and picture; each run is "
           "followed by the `gegl` command writing a gegl:cell-noise still of the same size to "
           "PNG. x GEGL: our run over that GEGL still.\n\n"
        << "| Run | Seconds | Frames per second | GEGL still, seconds | x GEGL still |\n"
        << "|---|---:|---:|---:|---:|\n";
    for (const auto& [name, label] :
         {std::pair{"Process/still", "a still"}, std::pair{"Process/sequence120", "120 frames"}}) {
      out << "| " << label << " | " << Figure(value(name, "seconds"), 3) << " | "
          << Figure(value(name, "fps"), 1) << " | " << Figure(value(name, "gegl_seconds"), 3)
          << " | " << Figure(value(name, "x_gegl_still"), 3) << " |\n";
    }
  }
}

}  // namespace

void RegisterThroughputBenchmarks(host::Runtime& runtime, int allCores) {
  static std::unique_ptr<host::Runtime> perPixel;
  static Registered registered;
  host::RuntimeOptions options;
  options.modulePath = runtime.modulePath();
  options.withholdRowIteration = true;
  perPixel = std::make_unique<host::Runtime>(options);

  registered.allCores = allCores;
  for (int t : {1, 2, 4, 8})
    if (t < allCores) registered.threadCounts.push_back(t);
  registered.threadCounts.push_back(allCores);
  for (const PatternCase& c : PatternCases(runtime))
    if (c.search == "3x3") registered.kinds.push_back(c);

  auto reg = [](const std::string& name, auto body) {
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  };
  for (const PatternCase& c : registered.kinds) {
    for (const bool rows : {true, false}) {
      host::Runtime* target = rows ? &runtime : perPixel.get();
      reg(PathName(c, rows), [target, c](benchmark::State& state) {
        RenderFrames(state, *target, c, kSizes[0], 1, false);
      });
    }
  }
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
  reg("Process/still", [](benchmark::State& state) { RenderProcesses(state, 1); });
  reg("Process/sequence120", [](benchmark::State& state) { RenderProcesses(state, 120); });
  Summary::Get().addSection(
      [](const Summary& summary, std::ostream& out) { PrintTables(summary, registered, out); });
}

}  // namespace mosset::bench
