// mosset_bench: renders 1080p frames of every pattern kind through the real
// module and the stand-in host's pixel iteration, on one thread and on all
// cores, next to the peers a user could pick instead, and prints the results
// as Markdown tables.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "memory_probe.h"
#include "pattern_benchmarks.h"
#include "peer_benchmarks.h"
#include "summary.h"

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
    // mask included); the peers get the same number.
    const int allCores = runtime.threads();
    bench::Summary::Get().setAllCores(allCores);

    bench::RegisterPeerBenchmarks(allCores);
    bench::RegisterPatternBenchmarks(runtime, allCores);
    bench::RegisterMemoryBenchmarks(bench::PatternCases(runtime), allCores);

    bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::Summary::Get().printMarkdown(std::cout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mosset_bench: %s\n", e.what());
    status = 1;
  }
  benchmark::Shutdown();
  bench::ShutdownGegl();
  return status;
}
