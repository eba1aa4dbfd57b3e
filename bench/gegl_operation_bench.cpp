// 1080p frames through GEGL: mosset:pattern next to gegl:cell-noise with
// cells of about the same size, rendered alternately in one run (so both see
// the same load), each frame from a fresh graph so that no cache helps.
// Usage: mosset_gegl_bench [ROUNDS [PATTERN-NICK...]]; GEGL_PATH must reach
// the operation (make bench-gegl sets it).
#include <gegl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr GeglRectangle kFrame{0, 0, 1920, 1080};
// One gegl:cell-noise feature point per 60 x 60 pixels (7.26 points per unit
// square, sampled at pixel x scale / 50), like Size 60.
const double kCellNoiseScale = 50.0 / (60.0 * std::sqrt(7.26171875));

double FrameSeconds(const char* operation, const char* pattern) {
  GeglNode* graph = gegl_node_new();
  GeglNode* node = gegl_node_new_child(graph, "operation", operation, nullptr);
  if (pattern != nullptr) {
    GParamSpec* property = gegl_node_find_property(node, "pattern");
    GEnumClass* kinds = G_ENUM_CLASS(g_type_class_ref(G_PARAM_SPEC_VALUE_TYPE(property)));
    const GEnumValue* kind = g_enum_get_value_by_nick(kinds, pattern);
    if (kind == nullptr) {
      std::fprintf(stderr, "mosset_gegl_bench: no pattern kind '%s'\n", pattern);
      std::exit(2);
    }
    gegl_node_set(node, "pattern", kind->value, nullptr);
    g_type_class_unref(kinds);
  } else {
    gegl_node_set(node, "scale", kCellNoiseScale, nullptr);
  }
  std::vector<uint8_t> pixels(size_t(kFrame.width) * kFrame.height * 4);
  const auto start = std::chrono::steady_clock::now();
  gegl_node_blit(node, 1.0, &kFrame, babl_format("R'G'B'A u8"), pixels.data(), GEGL_AUTO_ROWSTRIDE,
                 GEGL_BLIT_DEFAULT);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  g_object_unref(graph);
  return elapsed.count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  gegl_init(nullptr, nullptr);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<const char*> kinds;
  for (int i = 2; i < argc; ++i) kinds.push_back(argv[i]);
  if (kinds.empty()) kinds = {"bubbles", "crystals", "plates", "pillow", "tubular"};
  int threads = 0;
  g_object_get(gegl_config(), "threads", &threads, nullptr);
  std::printf(
      "1920 x 1080 frames through gegl_node_blit into R'G'B'A u8, %d GEGL threads, "
      "median of %d\n",
      threads, rounds);
  std::printf("%-16s %12s %16s %8s\n", "pattern", "mosset ms", "cell-noise ms", "ratio");
  for (const char* kind : kinds) {
    FrameSeconds("mosset:pattern", kind);  // loads the module, starts the threads
    FrameSeconds("gegl:cell-noise", nullptr);
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(FrameSeconds("mosset:pattern", kind));
      theirs.push_back(FrameSeconds("gegl:cell-noise", nullptr));
    }
    const double a = Median(ours), b = Median(theirs);
    std::printf("%-16s %12.1f %16.1f %7.2fx\n", kind, a * 1e3, b * 1e3, b / a);
  }
  gegl_exit();
  return 0;
}
