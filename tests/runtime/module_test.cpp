// The runtime driving the real effect module, libmosset.so, through the
// dynamic loader: what the host learns from it (registration, registry,
// strings) and that frames do not depend on threads or concurrency. The
// module's own behaviour (parameter table, UI rules, render failures) is
// tested with the module.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "mosset/runtime/runtime.h"

namespace mosset::host {
namespace {

enum {
  kPattern = 1,
  kInvert = 2,
  kContrast = 3,
  kSize = 6,
  kTilingGroup = 8,
  kCellsHorizontal = 10,
  kCellsVertical = 11,
  kTilingGroupEnd = 12,
  kEvolution = 13,
  kRandomSeed = 17
};
constexpr int32_t kCrystallize = 5;

RuntimeOptions Options(int threads = 0) {
  RuntimeOptions options;
  options.modulePath = MOSSET_MODULE_PATH;
  options.threads = threads;
  return options;
}

Image Input(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      image.at(x, y) =
          Pixel8{uint8_t(x % 7 == 0 ? 0 : 255), uint8_t(x * 9), uint8_t(y * 4), uint8_t(x + y)};
  return image;
}

bool SamePixels(const Image& a, const Image& b) {
  return a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(Pixel8)) == 0;
}

TEST(RealModule, RegistersItsEffect) {
  Runtime runtime(Options());
  const Registration& r = runtime.registration();
  EXPECT_EQ(r.nameKey, "$$$/KV/Effect/Name/Mosset=Mosset");
  EXPECT_EQ(r.matchName, "ORMA Mosset");
  EXPECT_EQ(r.categoryKey, "$$$/Tavinel/FiltersAndEffects/Category/Generate=Generate");
  EXPECT_EQ(r.entryPoint, "FilterMain");
  EXPECT_EQ(r.kind, 0x65464B54);
  EXPECT_EQ(r.value13, 13);
  EXPECT_EQ(r.value27, 27);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.callCount, 1);
  EXPECT_EQ(runtime.moduleVersion(), 0x88600);
  EXPECT_NE(runtime.outFlags2() & kOutFlags2ThreadedRendering, 0);
}

TEST(RealModule, RegistryHoldsTheParametersAsAdded) {
  Runtime runtime(Options());
  const auto params = runtime.params();
  ASSERT_EQ(params.size(), 19u);
  EXPECT_EQ(params[0].kind, kParamLayer);
  for (size_t i = 1; i < params.size(); ++i) EXPECT_EQ(params[i].id, int32_t(i));

  const ParamInfo& pattern = params[kPattern];
  EXPECT_EQ(pattern.kind, kParamPopup);
  EXPECT_EQ(pattern.name, "Mosset");
  ASSERT_EQ(pattern.choices.size(), 13u);
  EXPECT_EQ(pattern.choices[5], "(-");
  EXPECT_EQ(pattern.choices[12], "Tubular");
  EXPECT_EQ(params[kInvert].name, " ");
  EXPECT_EQ(params[kInvert].label, "Invert");
  EXPECT_EQ(params[kSize].kind, kParamFixedSlider);
  EXPECT_EQ(params[kSize].validMin, 0x20000);
  EXPECT_EQ(params[kSize].validMax, 0x7D00000);
  EXPECT_EQ(params[kSize].defaultValue, 0x3C0000);
  EXPECT_EQ(params[kSize].precision, 1u);
  EXPECT_EQ(params[kTilingGroup].kind, kParamGroupStart);
  // The group end is registered with the record of Cells Vertical still in
  // it; a group end's name is no name.
  EXPECT_EQ(params[kTilingGroupEnd].kind, kParamGroupEnd);
  EXPECT_EQ(params[kTilingGroupEnd].name, "");
  EXPECT_EQ(runtime.findParam("cells vertical"), &params[kCellsVertical]);
  EXPECT_EQ(runtime.findParam("Enable Tiling")->index, 9);
  EXPECT_EQ(runtime.findParam("Random Seed")->index, kRandomSeed);

  const ParamValues defaults = runtime.defaults();
  EXPECT_NO_THROW(runtime.validate(defaults));
  EXPECT_EQ(defaults.raw(kSize), 0x3C0000);
  EXPECT_EQ(defaults.raw(kCellsHorizontal), 4);
  ParamValues tooSmall = defaults;
  tooSmall.setRaw(kSize, 0x10000);
  try {
    runtime.validate(tooSmall);
    ADD_FAILURE() << "Size 1.0 accepted";
  } catch (const InvalidValueError& error) {
    EXPECT_NE(std::string(error.what()).find("'Size'"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("2 to 2000"), std::string::npos) << error.what();
  }
}

TEST(RealModule, TextsComeThroughTheStringService) {
  Runtime runtime(Options());
  EXPECT_EQ(runtime.fetchString(2), "Clip|Soft Clamp|Wrap Back");
  EXPECT_EQ(runtime.fetchString(22), "Failed to acquire suite.");
  const std::string about = runtime.about();
  EXPECT_EQ(about.rfind("Mosset v1.1\n\xC2\xA9 ", 0), 0u) << about;
  EXPECT_EQ(about.find("#{"), std::string::npos) << about;
  EXPECT_EQ(about.find("{{*"), std::string::npos) << about;
  const LiveResources live = runtime.live();
  EXPECT_EQ(live.handles, 1);
  EXPECT_EQ(live.stringTables, 1);
  EXPECT_EQ(runtime.updateUi(runtime.defaults()).updates.size(), 6u);
  EXPECT_EQ(runtime.live().suites, 0);
}

TEST(RealModule, SetupFailureCarriesTheModulesMessage) {
  RuntimeOptions options = Options();
  options.initialFaults = {{Service::kLoadStrings, 1, kErrHostInternal}};
  try {
    Runtime runtime(options);
    ADD_FAILURE() << "global set-up did not fail";
  } catch (const ModuleError& error) {
    EXPECT_EQ(error.command, kCmdGlobalSetup);
    EXPECT_EQ(error.code, kErrHostInternal);
    EXPECT_EQ(error.message, "Mosset could not be initialized.");
  }
}

// Every drawing pattern, with a few non-default values so the frames are
// not trivial.
std::vector<ParamValues> PatternFrames(const Runtime& runtime) {
  std::vector<ParamValues> frames;
  for (int32_t pattern : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13}) {
    ParamValues values = runtime.defaults();
    values.setRaw(kPattern, pattern);
    values.setRaw(kSize, 9 << 16);
    values.setRaw(kEvolution, 37 << 16);
    values.setRaw(kRandomSeed, pattern * 11);
    frames.push_back(values);
  }
  return frames;
}

TEST(RealModule, FramesDoNotDependOnTheThreadCount) {
  const Image input = Input(83, 59);
  Runtime runtime(Options(1));
  const std::vector<ParamValues> frames = PatternFrames(runtime);
  std::vector<Image> reference;
  for (const ParamValues& values : frames) {
    Image output;
    ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
    EXPECT_FALSE(SamePixels(output, Image(input.width, input.height)))
        << "pattern " << values.raw(kPattern) << " drew nothing";
    reference.push_back(std::move(output));
  }
  for (int threads : {2, 5, 0}) {
    runtime.setThreads(threads);
    for (size_t i = 0; i < frames.size(); ++i) {
      Image output;
      ASSERT_EQ(runtime.render(frames[i], RenderRequest{}, input, output), 0);
      EXPECT_TRUE(SamePixels(output, reference[i]))
          << "pattern " << frames[i].raw(kPattern) << " on " << threads << " threads";
    }
  }
  EXPECT_EQ(runtime.live().worlds, 0);
}

TEST(RealModule, ConcurrentRendersMatchSerialOnes) {
  const Image input = Input(64, 48);
  Runtime runtime(Options(4));
  const std::vector<ParamValues> frames = PatternFrames(runtime);
  std::vector<Image> reference(frames.size());
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_EQ(runtime.render(frames[i], RenderRequest{}, input, reference[i]), 0);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < frames.size(); ++k) {
        const size_t i = (k + t * 3) % frames.size();
        Image output;
        if (runtime.render(frames[i], RenderRequest{}, input, output) != 0 ||
            !SamePixels(output, reference[i]))
          ++mismatches;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(runtime.live().worlds, 0);
}

TEST(RealModule, RequestFactsReachTheModule) {
  const Image input = Input(64, 48);
  Runtime runtime(Options());
  ParamValues values = runtime.defaults();
  values.setRaw(kSize, 12 << 16);
  Image full, half;
  ASSERT_EQ(runtime.render(values, RenderRequest{1, 1, 1}, input, full), 0);
  ASSERT_EQ(runtime.render(values, RenderRequest{1, 1, 2}, input, half), 0);
  EXPECT_FALSE(SamePixels(full, half)) << "the downsampling factor changes the cell size";
}

TEST(RealModule, SamplingFailuresEndTheFrame) {
  const Image input = Input(96, 64);
  RuntimeOptions options = Options();
  options.instrumented = true;
  Runtime runtime(options);
  ParamValues values = runtime.defaults();
  values.setRaw(kPattern, kCrystallize);
  Image output;
  ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
  EXPECT_GT(runtime.callCount(Service::kSubpixelSample), 0u);
  EXPECT_EQ(runtime.callCount(Service::kCopyWorld), 1u);
  runtime.armFault({Service::kSubpixelSample, 500, kErrHostInterrupted});
  EXPECT_EQ(runtime.render(values, RenderRequest{}, input, output), kErrHostInterrupted);
  EXPECT_EQ(runtime.live().worlds, 0);
}

TEST(RealModule, CrystallizeSamplesLayersWiderThan32767Pixels) {
  // With the smallest cells the sample world is as wide as the layer, wider
  // than 16.16 sample positions reach. An opaque layer of one colour must
  // come back in that colour (the blend may lose a unit to rounding).
  Image input(40000, 2, Pixel8{255, 255, 0, 0});
  Runtime runtime(Options());
  ParamValues values = runtime.defaults();
  values.setRaw(kPattern, kCrystallize);
  values.setRaw(kSize, 2 << 16);
  Image output;
  ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
  ASSERT_EQ(output.width, 40000);
  int32_t wrong = 0;
  for (const Pixel8& p : output.pixels)
    if (p.alpha < 254 || p.red < 254 || p.green != 0 || p.blue != 0) ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(runtime.live().worlds, 0);
}

}  // namespace
}  // namespace mosset::host
