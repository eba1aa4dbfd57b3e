#include "peer_benchmarks.h"

#include <benchmark/benchmark.h>
#include <gegl.h>
#include <libnoise/noise.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "frame.h"
#include "summary.h"

namespace mosset::bench {
namespace {

// ---- Cell size check ---------------------------------------------------------

// The side of the mean cell in a frame where every pixel holds the id of its
// cell. Cells cut by the frame's edge count as half a cell each, which is
// what they hold on average.
template <typename Id>
double MeanCellSide(const std::vector<Id>& ids) {
  std::unordered_set<Id> all, onEdge;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      const Id id = ids[size_t(y) * kWidth + x];
      all.insert(id);
      if (x == 0 || y == 0 || x == kWidth - 1 || y == kHeight - 1) onEdge.insert(id);
    }
  const double cells = double(all.size() - onEdge.size()) + 0.5 * double(onEdge.size());
  return std::sqrt(double(kPixels) / cells);
}

template <typename... Numbers>
std::string Format(const char* format, Numbers... numbers) {
  char text[512];
  std::snprintf(text, sizeof text, format, numbers...);
  return text;
}

// ---- GEGL gegl:cell-noise ----------------------------------------------------

// gegl:cell-noise samples its noise at pixel coordinates times scale / 50,
// and each unit square of that plane holds a random number of feature points
// drawn from a table with mean 7.26171875 (a Poisson distribution with
// lambda 7). One point per 60 x 60 pixels, the density of the module's
// jittered lattice at Size 60, needs a unit square of 60 * sqrt(7.26) pixels.
constexpr double kGeglPointsPerUnitSquare = 7.26171875;
const double kGeglScale = 50.0 / (kCellPixels * std::sqrt(kGeglPointsPerUnitSquare));

constexpr GeglRectangle kFrameRect{0, 0, kWidth, kHeight};

struct GeglFormat {
  const char* babl;
  int bytesPerPixel;
};
// Four 8-bit channels like the module's output; and one, to show what the
// conversion from the operation's float output costs.
constexpr GeglFormat kGeglRgba{"R'G'B'A u8", 4};
constexpr GeglFormat kGeglGrey{"Y' u8", 1};

GeglNode* geglGraph = nullptr;
GeglNode* geglNoise = nullptr;

void SetGeglThreads(int threads) {
  int current = 0;
  g_object_get(gegl_config(), "threads", &current, nullptr);
  if (current != threads) g_object_set(gegl_config(), "threads", threads, nullptr);
}

void GeglBlit(const GeglFormat& format, std::vector<uint8_t>& buffer) {
  gegl_node_blit(geglNoise, 1.0, &kFrameRect, babl_format(format.babl), buffer.data(),
                 GEGL_AUTO_ROWSTRIDE, GEGL_BLIT_DEFAULT);
}

double GeglCellSide() {
  GeglNode* graph = gegl_node_new();
  GeglNode* cells = gegl_node_new_child(graph, "operation", "gegl:cell-noise", "scale", kGeglScale,
                                        "seed", 0, "palettize", TRUE, nullptr);
  std::vector<float> ids(static_cast<size_t>(kPixels));
  gegl_node_blit(cells, 1.0, &kFrameRect, babl_format("Y float"), ids.data(), GEGL_AUTO_ROWSTRIDE,
                 GEGL_BLIT_DEFAULT);
  g_object_unref(graph);
  return MeanCellSide(ids);
}

void NoteGeglCellSize() {
  static bool noted = false;
  if (std::exchange(noted, true)) return;
  Summary::Get().addNote(Format(
      "GEGL gegl:cell-noise: scale %.4f, i.e. 50 / (60 x sqrt(7.26)), as the operation samples "
      "at pixel x scale / 50 with 7.26 feature points per unit square on average; counted on a "
      "palettized frame, its mean cell is %.1f px across. Default shape 2 (Euclidean), rank 1, "
      "1 iteration; OpenCL off.",
      kGeglScale, GeglCellSide()));
}

void GeglFrames(benchmark::State& state, const GeglFormat& format, int threads) {
  NoteGeglCellSize();
  std::vector<uint8_t> buffer(size_t(kPixels) * size_t(format.bytesPerPixel));
  SetGeglThreads(threads);
  int granted = 0;
  g_object_get(gegl_config(), "threads", &granted, nullptr);
  if (granted != threads) {
    state.SkipWithError("GEGL did not take the thread count");
    return;
  }
  GeglBlit(format, buffer);  // the thread pool starts on the first frame
  const WallClock clock;
  for (auto _ : state) {
    GeglBlit(format, buffer);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ReportPixelTime(state, clock.seconds(), threads);
}

// ---- libnoise Voronoi ----------------------------------------------------------

// One seed point per 60 x 60 x 60 block of its 3D lattice; the frame is the
// plane z = 0.
constexpr double kLibnoiseFrequency = 1.0 / kCellPixels;

noise::module::Voronoi MakeVoronoi() {
  noise::module::Voronoi voronoi;
  voronoi.SetFrequency(kLibnoiseFrequency);
  return voronoi;
}

// Without the distance term the value is the seed's own, the same over its
// cell: an id.
double LibnoiseCellSide() {
  const noise::module::Voronoi voronoi = MakeVoronoi();
  std::vector<double> ids(static_cast<size_t>(kPixels));
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) ids[size_t(y) * kWidth + x] = voronoi.GetValue(x, y, 0.0);
  return MeanCellSide(ids);
}

void NoteLibnoiseCellSize() {
  static bool noted = false;
  if (std::exchange(noted, true)) return;
  Summary::Get().addNote(Format(
      "libnoise Voronoi: frequency 1/60 (%.5f), GetValue(x, y, 0) per pixel; it searches a "
      "5 x 5 x 5 block of its 3D lattice for every pixel, and the plane's cells come out %.1f px "
      "across on average. libnoise has no threading of its own, so it runs on one thread only.",
      kLibnoiseFrequency, LibnoiseCellSide()));
}

void LibnoiseFrames(benchmark::State& state) {
  NoteLibnoiseCellSize();
  const noise::module::Voronoi voronoi = MakeVoronoi();
  std::vector<uint8_t> buffer(static_cast<size_t>(kPixels));
  const WallClock clock;
  for (auto _ : state) {
    uint8_t* out = buffer.data();
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x) {
        // The value lies in about -1..1 (displacement 1).
        const double level = (voronoi.GetValue(x, y, 0.0) + 1.0) * 127.5;
        *out++ = uint8_t(std::clamp(level, 0.0, 255.0));
      }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  ReportPixelTime(state, clock.seconds(), 1);
}

}  // namespace

bool StartGeglReference(int threads) {
  NoteGeglCellSize();
  SetGeglThreads(threads);
  int granted = 0;
  g_object_get(gegl_config(), "threads", &granted, nullptr);
  if (granted != threads) return false;
  GeglReferenceFrame();
  return true;
}

double GeglReferenceFrame() {
  static std::vector<uint8_t> buffer(size_t(kPixels) * size_t(kGeglRgba.bytesPerPixel));
  const WallClock clock;
  GeglBlit(kGeglRgba, buffer);
  benchmark::DoNotOptimize(buffer.data());
  benchmark::ClobberMemory();
  return clock.seconds();
}

void InitGegl(int* argc, char*** argv) {
  // The CPU path only: the comparison is of CPU renderers.
  setenv("GEGL_USE_OPENCL", "no", 1);
  gegl_init(argc, argv);
  g_object_set(gegl_config(), "use-opencl", FALSE, nullptr);
  geglGraph = gegl_node_new();
  geglNoise = gegl_node_new_child(geglGraph, "operation", "gegl:cell-noise", "scale", kGeglScale,
                                  "seed", 0, nullptr);
}

void ShutdownGegl() {
  if (geglGraph != nullptr) g_object_unref(geglGraph);
  geglGraph = geglNoise = nullptr;
  gegl_exit();
}

void RegisterPeerBenchmarks(int allCores) {
  Summary& summary = Summary::Get();
  for (const GeglFormat* format : {&kGeglRgba, &kGeglGrey}) {
    for (int threads : {1, allCores}) {
      const std::string name =
          std::string("GEGL_cell-noise/") + format->babl + "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(
          name.c_str(),
          [format, threads](benchmark::State& state) { GeglFrames(state, *format, threads); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      summary.add(
          {name, Role::kPeer, "GEGL gegl:cell-noise", format->babl, threads, format == &kGeglRgba});
      if (allCores == 1) break;
    }
  }
  const std::string libnoise = "libnoise_Voronoi/u8/threads:1";
  benchmark::RegisterBenchmark(libnoise.c_str(), LibnoiseFrames)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  summary.add({libnoise, Role::kPeer, "libnoise Voronoi", "8-bit grey", 1});
}

}  // namespace mosset::bench
