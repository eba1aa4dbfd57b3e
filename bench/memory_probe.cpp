/*
 * Measures how far a render raises a process's peak memory by running this executable again as a
 * child. SpawnProbe starts the child with its standard output tied to a pipe, RunMemoryProbe is
 * the child's half and prints three peaks in kB, and MeasurePeak turns their differences into
 * counters. The two halves have to agree on the argument order and on the line printed.
 * RegisterMemoryBenchmarks only sets the runs up; the children start once the benchmarks run.
 */
#include "memory_probe.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "frame.h"
#include "summary.h"

// POSIX leaves this declaration to the program; SpawnProbe passes it on so that the child sees the
// same environment.
extern char** environ;

namespace mosset::bench {
namespace {

// The high-water mark of this process's resident set, in kB. Not getrusage's
// ru_maxrss: exec carries the spawning process's peak over into it, which
// would hide the probe's own growth behind the benchmark's.
long PeakResidentKb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  // Stays -1 if no line matches, which RunMemoryProbe turns into exit status 4.
  long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(status);
  return kb;
}

// Peaks, not amounts per step: each figure includes the ones before it, so a step's cost is the
// difference of two neighbours.
struct ProbeResult {
  long baselineKb = 0;
  long layersKb = 0;
  long renderKb = 0;
};

// Closes a pipe end when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // Two owners of one descriptor would close it twice, and the second close could hit an unrelated
  // file that had reused the number.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    // Marks the end as closed, so the destructor does nothing after an early reset.
    fd_ = -1;
  }

 private:
  int fd_;
};

std::optional<ProbeResult> SpawnProbe(const PatternCase& patternCase, int threads,
                                      std::string& error) {
  int ends[2];
  if (pipe(ends) != 0) {
    error = "pipe failed";
    return std::nullopt;
  }
  // Owned from here on, so the early returns below close both ends too.
  Fd readEnd(ends[0]), writeEnd(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, readEnd.get());

  // Named strings because argv only points into them; they must live until posix_spawn returns.
  const std::string pattern = std::to_string(patternCase.pattern);
  const std::string disperse = std::to_string(patternCase.disperseRaw);
  const std::string threadCount = std::to_string(threads);
  // Resolved in the child before it execs, while it still runs this same program, so it names this
  // executable wherever it was started from.
  char exe[] = "/proc/self/exe";
  std::string flag = kMemoryProbeFlag;
  char* argv[] = {exe,
                  flag.data(),
                  const_cast<char*>(pattern.c_str()),
                  const_cast<char*>(disperse.c_str()),
                  const_cast<char*>(threadCount.c_str()),
                  nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy has to go before the read loop: while it is open the pipe never reports its
  // end and the loop would hang.
  writeEnd.reset();
  if (spawned != 0) {
    error = "posix_spawn failed";
    return std::nullopt;
  }

  // Read to the end first and wait afterwards, so a child that fills the pipe cannot block while
  // the parent waits for it to exit.
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = read(readEnd.get(), chunk, sizeof chunk)) > 0;)
    text.append(chunk, size_t(got));
  int status = 0;
  waitpid(child, &status, 0);
  ProbeResult result;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld %ld", &result.baselineKb, &result.layersKb,
                  &result.renderKb) != 3) {
    // This is the raw wait status, not the exit code: on Linux an exit with 4 shows up as 1024.
    error = "the memory probe failed (status " + std::to_string(status) + ")";
    return std::nullopt;
  }
  return result;
}

void MeasurePeak(benchmark::State& state, const PatternCase& patternCase, int threads) {
  ProbeResult result;
  for (auto _ : state) {
    std::string error;
    const std::optional<ProbeResult> probe = SpawnProbe(patternCase, threads, error);
    if (!probe) {
      state.SkipWithError(error.c_str());
      return;
    }
    result = *probe;
  }
  state.counters["baseline_MiB"] = result.baselineKb / 1024.0;
  // Peaks of 20480, 36864 and 38912 kB give 20 MiB baseline, 16 MiB for the layers and 2 MiB for
  // the render.
  state.counters["layers_MiB"] = (result.layersKb - result.baselineKb) / 1024.0;
  state.counters["render_MiB"] = (result.renderKb - result.layersKb) / 1024.0;
}

}  // namespace

int RunMemoryProbe(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s %s PATTERN DISPERSE_RAW THREADS\n", argv[0], kMemoryProbeFlag);
    return 2;
  }
  try {
    PatternCase patternCase;
    patternCase.pattern = std::atoi(argv[2]);
    patternCase.disperseRaw = std::atoi(argv[3]);
    const int threads = std::atoi(argv[4]);

    host::RuntimeOptions options;
    options.modulePath = host::Runtime::DefaultModulePath();
    options.threads = threads;
    host::Runtime runtime(options);
    const host::ParamValues values = ValuesFor(runtime, patternCase);
    host::RenderRequest request;
    request.quality = patternCase.quality;
    // Taken once the module is loaded and the values are set, so neither is charged to the layers
    // or the render.
    const long baseline = PeakResidentKb();

    const host::Image input = GradientLayer();
    host::Image output(kWidth, kHeight);
    const long layers = PeakResidentKb();

    const int32_t status = runtime.render(values, request, input, output);
    // Read before the status is checked, so that no error output falls between the render and its
    // peak.
    const long rendered = PeakResidentKb();
    if (baseline < 0 || layers < 0 || rendered < 0) {
      std::fprintf(stderr, "memory probe: no VmHWM in /proc/self/status\n");
      return 4;
    }
    if (status != 0) {
      std::fprintf(stderr, "render returned %d\n", int(status));
      return 3;
    }
    // The parent parses from the first character, so nothing else may reach standard output before
    // this; messages go to stderr.
    std::printf("%ld %ld %ld\n", baseline, layers, rendered);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory probe: %s\n", e.what());
    return 1;
  }
}

void RegisterMemoryBenchmarks(const std::vector<PatternCase>& cases, int allCores) {
  for (const PatternCase& patternCase : cases) {
    // The search allocates nothing, so the default set-up of each kind says it all.
    if (patternCase.search != "3x3") continue;
    for (int threads : {1, allCores}) {
      const std::string name =
          "PeakMemory/" + patternCase.benchName + "/threads:" + std::to_string(threads);
      // The case is captured by value, since the vector it comes from may be gone by the time the
      // benchmark runs. One iteration means one child process.
      benchmark::RegisterBenchmark(name.c_str(),
                                   [patternCase, threads](benchmark::State& state) {
                                     MeasurePeak(state, patternCase, threads);
                                   })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      Summary::Get().add({name, Role::kMemory, patternCase.kind, patternCase.search, threads});
      // With one core both thread counts are 1, and the second pass would register the same name
      // again.
      if (allCores == 1) break;
    }
  }
}

}  // namespace mosset::bench
