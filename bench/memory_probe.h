// Peak memory of one 1080p render. The peak resident set of a process never
// goes down, so every measurement runs in a fresh child process: this same
// executable, started with kMemoryProbeFlag.
#pragma once

#include "pattern_benchmarks.h"

namespace mosset::bench {

inline constexpr const char* kMemoryProbeFlag = "--mosset-memory-probe";

// The child's side: argv is {exe, flag, pattern, disperseRaw, threads}.
// Prints "baseline_kb layers_kb render_kb" (peak resident set after loading
// the module, after allocating the two layers, after one render) and returns
// the exit status.
int RunMemoryProbe(int argc, char** argv);

// One benchmark per case and thread count, each spawning a probe and
// reporting layers_MiB and render_MiB.
void RegisterMemoryBenchmarks(const std::vector<PatternCase>& cases, int allCores);

}  // namespace mosset::bench
