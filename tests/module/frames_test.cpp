// Whole frames through the real module, loaded by the stand-in host runtime.
// frame_digests.txt guards every pattern kind against changes of a single
// byte: its digests were generated once and the frames checked by eye.
// MOSSET_UPDATE_DIGESTS=1 rewrites it (only after an intended change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "mosset/contract/param_ids.h"
#include "mosset/runtime/runtime.h"
#include "render/pattern_kinds.h"
#include "render/render_pattern.h"

namespace {

using mosset::host::Image;
using mosset::host::ParamValues;
using mosset::host::RenderRequest;
using mosset::host::Runtime;
using mosset::host::RuntimeOptions;

constexpr int32_t kFixed = 65536;

// A deterministic layer with a colour gradient and an alpha ramp that reaches
// 0, so transparent pixels are part of every digest.
Image TestLayer(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int32_t alpha = x < 4 ? 0 : std::min(255, 40 + 5 * y);
      image.at(x, y) = Pixel8{static_cast<uint8_t>(alpha), static_cast<uint8_t>(x * 4),
                              static_cast<uint8_t>(y * 5), static_cast<uint8_t>(128 + x - y)};
    }
  }
  return image;
}

uint64_t Digest(const Image& image) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the bytes in pixel order
  for (const Pixel8& p : image.pixels) {
    for (uint8_t b : {p.alpha, p.red, p.green, p.blue}) h = (h ^ b) * 1099511628211ull;
  }
  return h;
}

struct FrameSetting {
  const char* name;
  void (*apply)(ParamValues&, RenderRequest&);
};

const FrameSetting kSettings[] = {
    {"defaults", [](ParamValues&, RenderRequest&) {}},
    {"small-cells-inverted-soft",
     [](ParamValues& v, RenderRequest&) {
       v.setRaw(kParamSize, 9 * kFixed);
       v.setRaw(kParamInvert, 1);
       v.setRaw(kParamOverflow, 2);
       v.setRaw(kParamContrast, 250 * kFixed);
     }},
    {"tiling-wrap-back",
     [](ParamValues& v, RenderRequest&) {
       v.setRaw(kParamSize, 11 * kFixed);
       v.setRaw(kParamEnableTiling, 1);
       v.setRaw(kParamCellsHorizontal, 3);
       v.setRaw(kParamCellsVertical, 2);
       v.setRaw(kParamOverflow, 3);
       v.setRaw(kParamEvolution, 200 * kFixed + 1234);
       v.setRaw(kParamRandomSeed, 77);
     }},
    {"wide-search-negative-offset",
     [](ParamValues& v, RenderRequest& r) {
       r.quality = 1;
       v.setRaw(kParamDisperse, kFixed + kFixed / 2);
       v.setRaw(kParamSize, 13 * kFixed);
       v.setPoint(kParamOffset, -37 * kFixed - 12345, -5 * kFixed);
       v.setRaw(kParamEvolution, -1000 * kFixed);
       v.setRaw(kParamCycleEvolution, 1);
       v.setRaw(kParamCycleRevolutions, 2);
     }},
    {"draft-downsampled",
     [](ParamValues& v, RenderRequest& r) {
       r.quality = 0;
       r.downsampleXNum = 1;
       r.downsampleXDen = 3;
       v.setRaw(kParamDisperse, kFixed + kFixed / 2);
       v.setRaw(kParamSize, 40 * kFixed);
       v.setRaw(kParamContrast, 40 * kFixed);
     }},
};

class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RuntimeOptions options;
    options.modulePath = MOSSET_TEST_MODULE_PATH;
    runtime_ = new Runtime(options);
    options.withholdRowIteration = true;
    pixelRuntime_ = new Runtime(options);
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
    delete pixelRuntime_;
    pixelRuntime_ = nullptr;
  }
  // By rows where the runtime offers its row iteration, pixel by pixel on
  // pixelRuntime_, which withholds it as other hosts do.
  static Image Render(int32_t pattern, const FrameSetting& setting, int32_t w = 64, int32_t h = 48,
                      Runtime* runtime = runtime_) {
    ParamValues values = runtime_->defaults();
    RenderRequest request;
    setting.apply(values, request);
    values.setRaw(kParamPattern, pattern);
    const Image input = TestLayer(w, h);
    Image output(w, h, Pixel8{7, 8, 9, 10});
    EXPECT_EQ(runtime->render(values, request, input, output), 0);
    return output;
  }
  static inline Runtime* runtime_ = nullptr;
  static inline Runtime* pixelRuntime_ = nullptr;
};

// The popup values of the kinds that draw, in popup order.
std::vector<int32_t> DrawingKinds() {
  std::vector<int32_t> kinds;
  for (const PatternKind& kind : kPatternKinds)
    if (kind.shader != nullptr) kinds.push_back(kind.value);
  return kinds;
}
const std::vector<int32_t> kKinds = DrawingKinds();

// On every shader build the processor runs: MOSSET_ISA makes the module
// use a narrower one.
TEST_F(Frames, DigestsOfEveryKindAndSetting) {
  const std::string path = std::string(MOSSET_TEST_SOURCE_DIR) + "/frame_digests.txt";
  std::map<std::string, std::string> expected;
  {
    std::ifstream in(path);
    std::string key, digest;
    while (in >> key >> digest) expected[key] = digest;
  }
  const char* held = std::getenv("MOSSET_ISA");
  const std::string before = held != nullptr ? held : "";
  std::ostringstream actual;
  for (const Isa isa : kIsas) {
    if (isa > ProcessorIsa()) continue;
    setenv("MOSSET_ISA", IsaName(isa), 1);
    for (const FrameSetting& setting : kSettings) {
      for (int32_t kind : kKinds) {
        const std::string key = std::string(setting.name) + "/" + std::to_string(kind);
        char digest[17];
        std::snprintf(digest, sizeof digest, "%016llx",
                      static_cast<unsigned long long>(Digest(Render(kind, setting))));
        if (isa == Isa::kBaseline) actual << key << " " << digest << "\n";
        if (!std::getenv("MOSSET_UPDATE_DIGESTS")) {
          EXPECT_EQ(expected[key], digest) << key << " " << IsaName(isa);
          // The same frame pixel by pixel, as a host without row iteration
          // renders it.
          char pixels[17];
          std::snprintf(pixels, sizeof pixels, "%016llx",
                        static_cast<unsigned long long>(
                            Digest(Render(kind, setting, 64, 48, pixelRuntime_))));
          EXPECT_EQ(expected[key], pixels)
              << key << " " << IsaName(isa) << ", row iteration withheld";
        }
      }
    }
  }
  if (held != nullptr) {
    setenv("MOSSET_ISA", before.c_str(), 1);
  } else {
    unsetenv("MOSSET_ISA");
  }
  if (std::getenv("MOSSET_UPDATE_DIGESTS")) std::ofstream(path) << actual.str();
}

TEST_F(Frames, TransparentPixelsKeepTheirColourInGreyKinds) {
  for (int32_t kind : kKinds) {
    // The kinds that sample the layer's colours write all four bytes everywhere.
    if (FindPatternKind(kind)->needsSampleWorld) continue;
    const Image out = Render(kind, kSettings[0]);
    for (int32_t y = 0; y < out.height; ++y) {
      for (int32_t x = 0; x < 4; ++x) {
        const Pixel8 p = out.at(x, y);
        ASSERT_EQ(p.alpha, 0) << kind;
        ASSERT_EQ(p.red, 8) << kind;
        ASSERT_EQ(p.green, 9) << kind;
        ASSERT_EQ(p.blue, 10) << kind;
      }
    }
  }
}

TEST_F(Frames, ThreadCountDoesNotChangeABit) {
  for (int32_t kind : kKinds) {
    runtime_->setThreads(1);
    const uint64_t one = Digest(Render(kind, kSettings[3], 300, 200));
    runtime_->setThreads(0);
    EXPECT_EQ(Digest(Render(kind, kSettings[3], 300, 200)), one) << kind;
    EXPECT_EQ(Digest(Render(kind, kSettings[3], 300, 200, pixelRuntime_)), one) << kind;
  }
}

TEST_F(Frames, CyclingRepeatsTheFrameAfterTheCycleAndOnlyThen) {
  // revolutions 0: Cycle Evolution off. A small layer of small cells, so
  // that every kind shows the feature points move.
  auto digestAt = [](int32_t kind, int32_t revolutions, int32_t degrees) {
    ParamValues values = runtime_->defaults();
    values.setRaw(kParamPattern, kind);
    values.setRaw(kParamSize, 8 * kFixed);
    values.setRaw(kParamCycleEvolution, revolutions > 0);
    values.setRaw(kParamCycleRevolutions, revolutions > 0 ? revolutions : 1);
    values.setRaw(kParamEvolution, degrees * kFixed);
    const Image input = TestLayer(32, 24);
    Image output(32, 24, Pixel8{7, 8, 9, 10});
    EXPECT_EQ(runtime_->render(values, RenderRequest{}, input, output), 0);
    return Digest(output);
  };
  for (int32_t kind : kKinds) {
    EXPECT_EQ(digestAt(kind, 1, 33), digestAt(kind, 1, 33 + 360)) << kind;
    const uint64_t threeTurnsStart = digestAt(kind, 3, 33);
    EXPECT_EQ(threeTurnsStart, digestAt(kind, 3, 33 + 3 * 360)) << kind;
    EXPECT_NE(threeTurnsStart, digestAt(kind, 3, 33 + 360)) << kind;
    EXPECT_NE(digestAt(kind, 0, 33), digestAt(kind, 0, 33 + 360)) << kind;
  }
}

}  // namespace
