/*
 * Times the module's renders against GEGL's cell noise, alternating frames of the two within one
 * benchmark. PatternCases builds the list of set-ups from the module's popup and the kind table,
 * ValuesFor turns a set-up into parameter values, and RenderFrames does the timing. The benchmarks
 * share one runtime, one input layer and one output layer, so they have to run one after another,
 * and RenderFrames first brings the runtime and GEGL to its own thread count.
 */
#include "pattern_benchmarks.h"

#include <benchmark/benchmark.h>

#include <algorithm>

#include "frame.h"
#include "mosset/contract/param_ids.h"
#include "peer_benchmarks.h"
#include "render/pattern_kinds.h"
#include "summary.h"

namespace mosset::bench {
namespace {

constexpr int32_t kDisperseWide = 0x18000;  // 1.5: above 1.0 selects the 4 x 4 search

std::string WithoutSpaces(std::string text) {
  std::erase(text, ' ');
  return text;
}

// Switching the worker arena starts new threads; that cost belongs to no
// frame, so one untimed render follows every switch.
void UseThreads(host::Runtime& runtime, int threads, const host::ParamValues& values,
                const host::RenderRequest& request, const host::Image& input, host::Image& output) {
  if (runtime.threads() == threads) return;
  runtime.setThreads(threads);
  runtime.render(values, request, input, output);
}

void RenderFrames(benchmark::State& state, host::Runtime& runtime, const PatternCase& patternCase,
                  int threads) {
  // Built on the first call and kept for later benchmarks, so allocating and filling the layers
  // stays out of the timings.
  static const host::Image input = GradientLayer();
  static host::Image output(kWidth, kHeight);
  const host::ParamValues values = ValuesFor(runtime, patternCase);
  host::RenderRequest request;
  request.quality = patternCase.quality;

  UseThreads(runtime, threads, values, request, input, output);
  // Asks the runtime again, because figures reported under a thread count it did not adopt would
  // be mislabelled.
  if (runtime.threads() != threads) {
    state.SkipWithError("the pixel iteration did not take the thread count");
    return;
  }
  // An untimed render that shows whether this set-up works at all, before any frame is measured.
  if (const int32_t status = runtime.render(values, request, input, output); status != 0) {
    state.SkipWithError(("render returned " + std::to_string(status)).c_str());
    return;
  }

  if (!StartGeglReference(threads)) {
    state.SkipWithError("GEGL did not take the thread count");
    return;
  }

  // Frame for frame, ours then the reference's: the ratio of the two holds
  // however the machine's load drifts during the run. Only our frames count
  // as the benchmark's time.
  double ours = 0.0, reference = 0.0;
  for (auto _ : state) {
    const WallClock clock;
    runtime.render(values, request, input, output);
    benchmark::DoNotOptimize(output.pixels.data());
    benchmark::ClobberMemory();
    const double seconds = clock.seconds();
    // The benchmark is registered with UseManualTime, so this is the only time it counts; the
    // reference frame below stays out of it.
    state.SetIterationTime(seconds);
    ours += seconds;
    reference += GeglReferenceFrame();
  }
  // Ten frames are 20,736,000 pixels: 0.20736 s of ours is 10 ns per pixel, and 0.41472 s of
  // GEGL's is 20, so x_gegl is 0.5. Below 1 the module is the faster one.
  ReportPixelTime(state, ours, threads);
  state.counters["gegl_ns_per_px"] = NanosecondsPerPixel(reference, state.iterations());
  state.counters["x_gegl"] = ours / reference;
}

}  // namespace

std::vector<PatternCase> PatternCases(const host::Runtime& runtime) {
  const host::ParamInfo& pattern = runtime.params()[kParamPattern];
  std::vector<PatternCase> cases;
  for (const auto& [search, disperse] : {std::pair{"3x3", -1}, std::pair{"4x4", kDisperseWide}}) {
    for (const PatternKind& row : kPatternKinds) {
      if (row.shader == nullptr) continue;  // the separator draws nothing
      // Popup values count from 1 and the choices from 0, so value 3 reads choices[2]. A value
      // outside the list throws instead of naming the wrong kind.
      const std::string& kind = pattern.choices.at(size_t(row.value - 1));
      cases.push_back({kind, WithoutSpaces(kind), row.value, search, disperse, 1});
    }
  }
  return cases;
}

host::ParamValues ValuesFor(const host::Runtime& runtime, const PatternCase& patternCase) {
  // Starts from the defaults on each call, so nothing carries over between cases. Quality is no
  // parameter here; callers copy it into the RenderRequest.
  host::ParamValues values = runtime.defaults();
  values.setRaw(kParamPattern, patternCase.pattern);
  if (patternCase.disperseRaw >= 0) values.setRaw(kParamDisperse, patternCase.disperseRaw);
  return values;
}

host::Image GradientLayer() {
  host::Image layer(kWidth, kHeight);
  // The ramps span 0 to 255 over the frame, so x = 960 gives 960 * 255 / 1919 = 127. The last
  // channel wraps instead: x + y = 300 gives 44.
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x)
      layer.at(x, y) = {255, uint8_t(x * 255 / (kWidth - 1)), uint8_t(y * 255 / (kHeight - 1)),
                        uint8_t((x + y) & 0xFF)};
  return layer;
}

void RegisterPatternBenchmarks(host::Runtime& runtime, int allCores) {
  for (const PatternCase& patternCase : PatternCases(runtime)) {
    for (int threads : {1, allCores}) {
      const std::string name = "Mosset/" + patternCase.benchName + "/" + patternCase.search +
                               "/threads:" + std::to_string(threads);
      // The case is copied because the loop's vector is gone before the benchmarks run; the
      // runtime is held by reference.
      benchmark::RegisterBenchmark(name.c_str(),
                                   [&runtime, patternCase, threads](benchmark::State& state) {
                                     RenderFrames(state, runtime, patternCase, threads);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
      Summary::Get().add({name, Role::kPattern, patternCase.kind, patternCase.search, threads});
      if (allCores == 1) break;
    }
  }
}

}  // namespace mosset::bench
