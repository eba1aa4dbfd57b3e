// Renders of every pattern kind through the real module, loaded and driven
// by the stand-in host runtime, and the cases the memory probe measures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::bench {

// One pattern set-up: the kind and the search its parameters select.
struct PatternCase {
  std::string kind;          // the popup's choice text
  std::string benchName;     // the same without spaces, for benchmark names
  int32_t pattern = 0;       // the popup value
  std::string search;        // "3x3" or "4x4"
  int32_t disperseRaw = -1;  // 16.16; -1 keeps the default
  int32_t quality = 1;
};

// Every kind at default parameters (the 3 x 3 search), then every kind with
// Disperse 1.5 in high quality (the 4 x 4 search).
std::vector<PatternCase> PatternCases(const host::Runtime& runtime);

host::ParamValues ValuesFor(const host::Runtime& runtime, const PatternCase& patternCase);

// An opaque, deterministic picture: the layer every render reads.
host::Image GradientLayer();

// Registers one benchmark per case and thread count (1 and allCores), all
// rendering through runtime, which outlives them.
void RegisterPatternBenchmarks(host::Runtime& runtime, int allCores);

}  // namespace mosset::bench
