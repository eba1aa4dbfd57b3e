#include "reliability_support.h"

#include <cstring>
#include <limits>

namespace mosset::reliability {

namespace {
constexpr int32_t kOne = 65536;  // 1.0 in 16.16
}  // namespace

std::vector<int32_t> SampledKinds() {
  std::vector<int32_t> kinds;
  for (const PatternKind& kind : kPatternKinds)
    if (kind.needsSampleWorld) kinds.push_back(kind.value);
  return kinds;
}

TestRuntimeOptions ModuleOptions(int threads, bool instrumented) {
  TestRuntimeOptions options;
  options.modulePath = MOSSET_MODULE_PATH;
  options.threads = threads;
  options.instrumented = instrumented;
  return options;
}

Image TestLayer(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t alpha = x % 7 == 3 ? 0 : static_cast<uint8_t>(255 - (x * y) % 97);
      image.at(x, y) = Pixel8{alpha, static_cast<uint8_t>(x * 11), static_cast<uint8_t>(y * 5),
                              static_cast<uint8_t>(x * y)};
    }
  return image;
}

Image MarkedOutput(int32_t width, int32_t height) {
  return Image(width, height, Pixel8{0x3C, 0xC3, 0x5A, 0xA5});
}

Frame PatternFrame(const TestRuntime& runtime, int32_t pattern) {
  Frame frame{"pattern " + std::to_string(pattern), runtime.defaults(), RenderRequest{}};
  frame.values.setRaw(kParamPattern, pattern);
  frame.values.setRaw(kParamSize, 9 * kOne);
  frame.values.setRaw(kParamEvolution, 37 * kOne);
  frame.values.setRaw(kParamRandomSeed, pattern * 11);
  return frame;
}

std::vector<Frame> VariedFrames(const TestRuntime& runtime) {
  std::vector<Frame> frames;
  for (const PatternKind& kind : kPatternKinds) {
    const int32_t pattern = kind.value;
    frames.push_back(PatternFrame(runtime, pattern));

    // Inverted soft clamp, tiling, the wide neighbourhood (high quality with
    // Disperse above 1), downsampling, cycling, a negative turn.
    Frame busy = PatternFrame(runtime, pattern);
    busy.name += ", tiled wide search";
    busy.values.setRaw(kParamInvert, 1);
    busy.values.setRaw(kParamOverflow, 2);
    busy.values.setRaw(kParamDisperse, kOne + kOne * 3 / 10);
    busy.values.setRaw(kParamContrast, 350 * kOne);
    busy.values.setPoint(kParamOffset, -7 * kOne - kOne / 2, 20 * kOne + kOne / 4);
    busy.values.setRaw(kParamEnableTiling, 1);
    busy.values.setRaw(kParamCellsHorizontal, 3);
    busy.values.setRaw(kParamCellsVertical, 2);
    busy.values.setRaw(kParamCycleEvolution, 1);
    busy.values.setRaw(kParamCycleRevolutions, 2);
    busy.values.setRaw(kParamEvolution, -100 * kOne);
    busy.values.setRaw(kParamRandomSeed, 99999);
    busy.request = RenderRequest{1, 1, 3};
    frames.push_back(busy);

    // Draft quality at the ends of the ranges: smallest cells, no jitter,
    // wrap-back overflow, the largest seed, a one-cell tile, extreme angle
    // and offset.
    Frame edges = PatternFrame(runtime, pattern);
    edges.name += ", range ends";
    edges.values.setRaw(kParamOverflow, 3);
    edges.values.setRaw(kParamDisperse, 0);
    edges.values.setRaw(kParamSize, 2 * kOne);
    edges.values.setRaw(kParamContrast, pattern % 2 == 0 ? 0 : 10000 * kOne);
    edges.values.setPoint(kParamOffset, std::numeric_limits<int32_t>::max(),
                          std::numeric_limits<int32_t>::min());
    edges.values.setRaw(kParamEnableTiling, 0x100 | pattern % 2);  // only the low byte counts
    edges.values.setRaw(kParamCellsHorizontal, 1);
    edges.values.setRaw(kParamCellsVertical, 1000);
    edges.values.setRaw(kParamEvolution, std::numeric_limits<int32_t>::min());
    edges.values.setRaw(kParamRandomSeed, 100000);
    edges.request = RenderRequest{0, 1, 16};
    frames.push_back(edges);
  }
  return frames;
}

int32_t RenderFrame(TestRuntime& runtime, const Frame& frame, const Image& layer, Image& output) {
  output = MarkedOutput(layer.width, layer.height);
  return runtime.render(frame.values, frame.request, layer, output);
}

bool SamePixels(const Image& a, const Image& b) {
  return FirstDifference(a, b).empty();
}

std::string FirstDifference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size())
    return "sizes differ";
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (std::memcmp(&a.pixels[i], &b.pixels[i], sizeof(Pixel8)) != 0) {
      const Pixel8 p = a.pixels[i], q = b.pixels[i];
      return "pixel (" + std::to_string(i % size_t(a.width)) + ", " +
             std::to_string(i / size_t(a.width)) + "): " + std::to_string(p.alpha) + "/" +
             std::to_string(p.red) + "/" + std::to_string(p.green) + "/" + std::to_string(p.blue) +
             " vs " + std::to_string(q.alpha) + "/" + std::to_string(q.red) + "/" +
             std::to_string(q.green) + "/" + std::to_string(q.blue);
    }
  }
  return "";
}

}  // namespace mosset::reliability
