#include "reliability_support.h"

#include <cstring>
#include <limits>

namespace mosset::reliability {

namespace {
constexpr int32_t kOne = 65536;  // 1.0 in 16.16
}  // namespace

bool IsCrystallize(int32_t pattern) {
  return pattern == 5 || pattern == 11;
}

RuntimeOptions ModuleOptions(int threads, bool instrumented) {
  RuntimeOptions options;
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

Frame PatternFrame(const Runtime& runtime, int32_t pattern) {
  Frame frame{"pattern " + std::to_string(pattern), runtime.defaults(), RenderRequest{}};
  frame.values.setRaw(kPattern, pattern);
  frame.values.setRaw(kSize, 9 * kOne);
  frame.values.setRaw(kEvolution, 37 * kOne);
  frame.values.setRaw(kRandomSeed, pattern * 11);
  return frame;
}

std::vector<Frame> VariedFrames(const Runtime& runtime) {
  std::vector<Frame> frames;
  for (int32_t pattern = kFirstPattern; pattern <= kLastPattern; ++pattern) {
    frames.push_back(PatternFrame(runtime, pattern));

    // Inverted soft clamp, tiling, the wide neighbourhood (high quality with
    // Disperse above 1), downsampling, cycling, a negative turn.
    Frame busy = PatternFrame(runtime, pattern);
    busy.name += ", tiled wide search";
    busy.values.setRaw(kInvert, 1);
    busy.values.setRaw(kOverflow, 2);
    busy.values.setRaw(kDisperse, kOne + kOne * 3 / 10);
    busy.values.setRaw(kContrast, 350 * kOne);
    busy.values.setPoint(kOffset, -7 * kOne - kOne / 2, 20 * kOne + kOne / 4);
    busy.values.setRaw(kEnableTiling, 1);
    busy.values.setRaw(kCellsHorizontal, 3);
    busy.values.setRaw(kCellsVertical, 2);
    busy.values.setRaw(kCycleEvolution, 1);
    busy.values.setRaw(kCycleRevolutions, 2);
    busy.values.setRaw(kEvolution, -100 * kOne);
    busy.values.setRaw(kRandomSeed, 99999);
    busy.request = RenderRequest{1, 1, 3};
    frames.push_back(busy);

    // Draft quality at the ends of the ranges: smallest cells, no jitter,
    // wrap-back overflow, the largest seed, a one-cell tile, extreme angle
    // and offset.
    Frame edges = PatternFrame(runtime, pattern);
    edges.name += ", range ends";
    edges.values.setRaw(kOverflow, 3);
    edges.values.setRaw(kDisperse, 0);
    edges.values.setRaw(kSize, 2 * kOne);
    edges.values.setRaw(kContrast, pattern % 2 == 0 ? 0 : 10000 * kOne);
    edges.values.setPoint(kOffset, std::numeric_limits<int32_t>::max(),
                          std::numeric_limits<int32_t>::min());
    edges.values.setRaw(kEnableTiling, 0x100 | pattern % 2);  // only the low byte counts
    edges.values.setRaw(kCellsHorizontal, 1);
    edges.values.setRaw(kCellsVertical, 1000);
    edges.values.setRaw(kEvolution, std::numeric_limits<int32_t>::min());
    edges.values.setRaw(kRandomSeed, 100000);
    edges.request = RenderRequest{0, 1, 16};
    frames.push_back(edges);
  }
  return frames;
}

int32_t RenderFrame(Runtime& runtime, const Frame& frame, const Image& layer, Image& output) {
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
