// How the module is used, beyond one kind at one size: the row and the
// per-pixel iteration for every kind, cold and warm frames at 1080p, 4K and
// 8K on 1, 2, 4, 8 and all cores, and whole `mosset render` processes next
// to the `gegl` command.
#pragma once

#include "mosset/runtime/runtime.h"

namespace mosset::bench {

// runtime offers the row iteration; the per-pixel runs load a second
// runtime that withholds it. Adds the tables to the summary.
void RegisterThroughputBenchmarks(host::Runtime& runtime, int allCores);

}  // namespace mosset::bench
