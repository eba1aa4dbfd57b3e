// mosset_bench: renders 1080p frames of every pattern kind through the real
// module and the stand-in host's pixel iteration, on one thread and on all
// cores, next to the peers a user could pick instead, and prints the results
// as Markdown tables.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "memory_probe.h"
#include "pattern_benchmarks.h"
#include "peer_benchmarks.h"
#include "summary.h"
#include "throughput_benchmarks.h"

namespace {

// The 1-minute load average, or a negative number where there is none.
double LoadAverage() {
  double load = -1.0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1.0;
    std::fclose(file);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mosset;
  if (argc >= 2 && std::strcmp(argv[1], bench::kMemoryProbeFlag) == 0)
    return bench::RunMemoryProbe(argc, argv);

  // GEGL takes its configuration at initialisation, before any thread runs;
  // its own options are not wanted here, so it sees no arguments.
  bench::InitGegl(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  int status = 0;
  try {
    // One runtime for every pattern benchmark: loaded and set up once, as a
    // host does, rendering frame after frame.
    host::RuntimeOptions options;
    options.modulePath = host::Runtime::DefaultModulePath();
    options.threads = 0;
    host::Runtime runtime(options);
    // "All cores" is what the pixel iteration's scheduler sees (affinity
    // mask included), or MOSSET_BENCH_THREADS where set, to measure scaling
    // on part of a shared machine; the peers get the same number.
    if (const char* wanted = std::getenv("MOSSET_BENCH_THREADS"); wanted != nullptr)
      if (const int threads = std::atoi(wanted); threads > 0) runtime.setThreads(threads);
    const int allCores = runtime.threads();
    bench::Summary::Get().setAllCores(allCores);

    bench::RegisterPeerBenchmarks(allCores);
    bench::RegisterPatternBenchmarks(runtime, allCores);
    bench::RegisterMemoryBenchmarks(bench::PatternCases(runtime), allCores);
    bench::RegisterThroughputBenchmarks(runtime, allCores);

    bench::SummaryReporter reporter;
    const double loadBefore = LoadAverage();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double loadAfter = LoadAverage();
    char note[256];
    std::snprintf(note, sizeof note,
                  "All cores: %d threads; 1-minute load average %.1f at the start, %.1f at the "
                  "end. Load from other processes hurts the %d-thread figures and the scaling "
                  "efficiency most, the x GEGL ratios least.",
                  allCores, loadBefore, loadAfter, allCores);
    bench::Summary::Get().addNote(note);
    bench::Summary::Get().printMarkdown(std::cout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mosset_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  bench::ShutdownGegl();
  return status;
}
