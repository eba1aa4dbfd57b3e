// The runtime driving the real effect module, libmosset.so, through the
// dynamic loader: what the host learns from it (registration, registry,
// strings) and that frames do not depend on threads or concurrency. The
// module's own behaviour (parameter table, UI rules, render failures) is
// tested with the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "mosset/contract/param_ids.h"
#include "mosset/runtime/testing.h"

namespace mosset::host {
namespace {

// The runtime is built from these options, so a test that needs faults or instrumentation changes
// the returned copy before constructing one.
TestRuntimeOptions Options(int threads = 0) {
  TestRuntimeOptions options;
  options.modulePath = MOSSET_MODULE_PATH;
  options.threads = threads;
  return options;
}

// The image is the same on each call. Columns 0, 7, 14 and so on have zero alpha but keep their
// colour, and the casts wrap modulo 256: at x = 29 red is 261, stored as 5.
Image Input(int32_t width, int32_t height) {
  Image image(width, height);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      image.at(x, y) =
          Pixel8{uint8_t(x % 7 == 0 ? 0 : 255), uint8_t(x * 9), uint8_t(y * 4), uint8_t(x + y)};
  return image;
}

// The comparison is byte for byte, so one unit in one channel counts as a difference. The size
// test comes first because memcmp reads as many bytes from b as a holds.
bool SamePixels(const Image& a, const Image& b) {
  return a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(Pixel8)) == 0;
}

// The nine registration values are the module's own test; here, that the
// runtime's start-up met the module's registration and global set-up.
TEST(RealModule, RegistersOnceAndDeclaresItsVersionAndThreading) {
  TestRuntime runtime(Options());
  EXPECT_EQ(runtime.registration().matchName, "ORMA Mosset");
  EXPECT_EQ(runtime.registration().callCount, 1);
  EXPECT_EQ(runtime.moduleVersion(), 0x88600);
  // Tested as a bit, so the module may set other flags beside it.
  EXPECT_NE(runtime.outFlags2() & kOutFlags2ThreadedRendering, 0);
}

TEST(RealModule, RegistryHoldsTheParametersAsAdded) {
  TestRuntime runtime(Options());
  const auto params = runtime.params();
  // Fatal on a mismatch, because the fixed indices below would otherwise read past the end.
  ASSERT_EQ(params.size(), 19u);
  EXPECT_EQ(params[0].kind, kParamLayer);
  // From 1 on, a parameter's id equals its position, which is what lets the checks below index
  // params with the kParam constants. Entry 0, the layer, is left out of the rule.
  for (size_t i = 1; i < params.size(); ++i) EXPECT_EQ(params[i].id, int32_t(i));

  const ParamInfo& pattern = params[kParamPattern];
  EXPECT_EQ(pattern.kind, kParamPopup);
  EXPECT_EQ(pattern.name, "Mosset");
  ASSERT_EQ(pattern.choices.size(), 13u);
  EXPECT_EQ(pattern.choices[5], "(-");
  EXPECT_EQ(pattern.choices[12], "Tubular");
  EXPECT_EQ(params[kParamInvert].name, " ");
  EXPECT_EQ(params[kParamInvert].label, "Invert");
  EXPECT_EQ(params[kParamSize].kind, kParamFixedSlider);
  // Sizes are 16.16 fixed point: 0x20000 is 2, 0x7D00000 is 2000 and the default 0x3C0000 is 60.
  EXPECT_EQ(params[kParamSize].validMin, 0x20000);
  EXPECT_EQ(params[kParamSize].validMax, 0x7D00000);
  EXPECT_EQ(params[kParamSize].defaultValue, 0x3C0000);
  EXPECT_EQ(params[kParamSize].precision, 1u);
  EXPECT_EQ(params[kParamTilingGroup].kind, kParamGroupStart);
  // The group end is registered with the record of Cells Vertical still in
  // it; a group end's name is no name.
  EXPECT_EQ(params[kParamTilingGroupEnd].kind, kParamGroupEnd);
  EXPECT_EQ(params[kParamTilingGroupEnd].name, "");
  // The lookup ignores case. Comparing addresses works only while params is a view of the
  // runtime's own records; a copied container would hold them elsewhere.
  EXPECT_EQ(runtime.findParam("cells vertical"), &params[kParamCellsVertical]);
  EXPECT_EQ(runtime.findParam("Enable Tiling")->index, 9);
  EXPECT_EQ(runtime.findParam("Random Seed")->index, kParamRandomSeed);

  const ParamValues defaults = runtime.defaults();
  // The defaults must pass first, so that the rejection below can only come from the changed Size.
  EXPECT_NO_THROW(runtime.validate(defaults));
  EXPECT_EQ(defaults.raw(kParamSize), 0x3C0000);
  EXPECT_EQ(defaults.raw(kParamCellsHorizontal), 4);
  ParamValues tooSmall = defaults;
  // 0x10000 is 1.0, just under the minimum of 2.0.
  tooSmall.setRaw(kParamSize, 0x10000);
  try {
    runtime.validate(tooSmall);
    ADD_FAILURE() << "Size 1.0 accepted";
  } catch (const InvalidValueError& error) {
    EXPECT_NE(std::string(error.what()).find("'Size'"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("2 to 2000"), std::string::npos) << error.what();
  }
}

TEST(RealModule, TextsComeThroughTheStringService) {
  TestRuntime runtime(Options());
  EXPECT_EQ(runtime.fetchString(2), "Clip|Soft Clamp|Wrap Back");
  EXPECT_EQ(runtime.fetchString(22), "Failed to acquire suite.");
  const std::string about = runtime.about();
  EXPECT_EQ(about.rfind("Mosset v1.1\n\xC2\xA9 ", 0), 0u) << about;
  EXPECT_EQ(about.find("#{"), std::string::npos) << about;
  EXPECT_EQ(about.find("{{*"), std::string::npos) << about;
  const LiveResources live = runtime.live();
  // Counted after three texts have been fetched: what stays held must not grow with the number of
  // fetches.
  EXPECT_EQ(live.handles, 1);
  EXPECT_EQ(live.stringTables, 1);
  EXPECT_EQ(runtime.updateUi(runtime.defaults()).updates.size(), 6u);
  // Asked for afresh, since the counts in live were taken before updateUi ran.
  EXPECT_EQ(runtime.live().suites, 0);
}

TEST(RealModule, SetupFailureCarriesTheModulesMessage) {
  TestRuntimeOptions options = Options();
  // The fault has to be in the options because global set-up runs inside the constructor, before
  // there is a runtime to arm. The 1 picks the first call.
  options.initialFaults = {{Service::kLoadStrings, 1, kErrHostInternal}};
  try {
    TestRuntime runtime(options);
    ADD_FAILURE() << "global set-up did not fail";
  } catch (const ModuleError& error) {
    EXPECT_EQ(error.command, kCmdGlobalSetup);
    EXPECT_EQ(error.code, kErrHostInternal);
    EXPECT_EQ(error.message, "Mosset could not be initialized.");
  }
}

// The popup value of a pattern choice, as the module registered it.
int32_t PatternValue(const TestRuntime& runtime, const std::string& choice) {
  // The reference points into the runtime's records, so it must not be used after the runtime is
  // gone.
  const std::vector<std::string>& choices = runtime.params()[kParamPattern].choices;
  const auto found = std::find(choices.begin(), choices.end(), choice);
  EXPECT_NE(found, choices.end()) << choice;
  // Popup values count from 1 while the vector counts from 0: the choice at index 12 has the value
  // 13.
  return static_cast<int32_t>(found - choices.begin()) + 1;
}

// Every pattern the popup offers (all but its separator, "(-"), with a few
// non-default values so the frames are not trivial.
std::vector<ParamValues> PatternFrames(const TestRuntime& runtime) {
  std::vector<ParamValues> frames;
  const std::vector<std::string>& choices = runtime.params()[kParamPattern].choices;
  for (int32_t pattern = 1; pattern <= static_cast<int32_t>(choices.size()); ++pattern) {
    // The separator sits at index 5, so value 6 gets no frame, yet the later patterns keep their
    // own values.
    if (choices[static_cast<size_t>(pattern - 1)] == "(-") continue;
    ParamValues values = runtime.defaults();
    values.setRaw(kParamPattern, pattern);
    // Size and evolution are shifted into 16.16, the seed is a plain integer: pattern 3 renders at
    // size 9 with seed 33.
    values.setRaw(kParamSize, 9 << 16);
    values.setRaw(kParamEvolution, 37 << 16);
    values.setRaw(kParamRandomSeed, pattern * 11);
    frames.push_back(values);
  }
  return frames;
}

TEST(RealModule, FramesDoNotDependOnTheThreadCount) {
  // Neither 83 nor 59 divides by 2 or 5, so rows or columns cannot be shared out equally among
  // those thread counts.
  const Image input = Input(83, 59);
  TestRuntime runtime(Options(1));
  const std::vector<ParamValues> frames = PatternFrames(runtime);
  std::vector<Image> reference;
  for (const ParamValues& values : frames) {
    Image output;
    ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
    // Without this, a module that drew nothing at any thread count would still match its own
    // reference.
    EXPECT_FALSE(SamePixels(output, Image(input.width, input.height)))
        << "pattern " << values.raw(kParamPattern) << " drew nothing";
    reference.push_back(std::move(output));
  }
  // The same runtime is reused, and the count changes only between renders.
  for (int threads : {2, 5, 0}) {
    runtime.setThreads(threads);
    for (size_t i = 0; i < frames.size(); ++i) {
      Image output;
      ASSERT_EQ(runtime.render(frames[i], RenderRequest{}, input, output), 0);
      EXPECT_TRUE(SamePixels(output, reference[i]))
          << "pattern " << frames[i].raw(kParamPattern) << " on " << threads << " threads";
    }
  }
  EXPECT_EQ(runtime.live().worlds, 0);
}

TEST(RealModule, ConcurrentRendersMatchSerialOnes) {
  const Image input = Input(64, 48);
  TestRuntime runtime(Options(4));
  const std::vector<ParamValues> frames = PatternFrames(runtime);
  // Sized and filled before the threads start; from then on they only read it.
  std::vector<Image> reference(frames.size());
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_EQ(runtime.render(frames[i], RenderRequest{}, input, reference[i]), 0);
  // Workers only count. The expectation runs on the test's own thread once they are done.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // The index t is captured by value because the loop goes on changing it; the rest is by
  // reference, which holds because the threads are joined before those locals go.
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < frames.size(); ++k) {
        // Each thread starts three frames further on, so different patterns overlap: with twelve
        // frames the four begin at 0, 3, 6 and 9.
        const size_t i = (k + t * 3) % frames.size();
        Image output;
        // A failed render counts as one mismatch, and its output is not compared.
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
  TestRuntime runtime(Options());
  ParamValues values = runtime.defaults();
  values.setRaw(kParamSize, 12 << 16);
  Image full, half;
  ASSERT_EQ(runtime.render(values, RenderRequest{1, 1, 1}, input, full), 0);
  // Only the last field differs from the request above, so a change in the pixels must come from
  // it.
  ASSERT_EQ(runtime.render(values, RenderRequest{1, 1, 2}, input, half), 0);
  EXPECT_FALSE(SamePixels(full, half)) << "the downsampling factor changes the cell size";
}

TEST(RealModule, SamplingFailuresEndTheFrame) {
  const Image input = Input(96, 64);
  TestRuntimeOptions options = Options();
  options.instrumented = true;
  TestRuntime runtime(options);
  ParamValues values = runtime.defaults();
  values.setRaw(kParamPattern, PatternValue(runtime, "Crystallize"));
  Image output;
  // This undisturbed render measures how many sample calls the frame makes, which places the fault
  // below.
  ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
  const uint64_t samples = runtime.callCount(Service::kSubpixelSample);
  EXPECT_GT(samples, 0u);
  EXPECT_EQ(runtime.callCount(Service::kCopyWorld), 1u);
  // A call halfway through the frame's sampling.
  runtime.armFault({Service::kSubpixelSample, samples / 2 + 1, kErrHostInterrupted});
  // The host's own error code must come back as the result of render, not as an exception.
  EXPECT_EQ(runtime.render(values, RenderRequest{}, input, output), kErrHostInterrupted);
  // A frame cut short must still give back the worlds it took.
  EXPECT_EQ(runtime.live().worlds, 0);
}

TEST(RealModule, CrystallizeSamplesLayersWiderThan32767Pixels) {
  // With the smallest cells the sample world is as wide as the layer, wider
  // than 16.16 sample positions reach. An opaque layer of one colour must
  // come back in that colour (the blend may lose a unit to rounding).
  Image input(40000, 2, Pixel8{255, 255, 0, 0});
  TestRuntime runtime(Options());
  ParamValues values = runtime.defaults();
  values.setRaw(kParamPattern, PatternValue(runtime, "Crystallize"));
  // 2.0 is the smallest Size the parameter accepts.
  values.setRaw(kParamSize, 2 << 16);
  Image output;
  ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
  ASSERT_EQ(output.width, 40000);
  // Bad pixels are totalled so that a failure reports one number instead of up to 80000 messages.
  int32_t wrong = 0;
  for (const Pixel8& p : output.pixels)
    if (p.alpha < 254 || p.red < 254 || p.green != 0 || p.blue != 0) ++wrong;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(runtime.live().worlds, 0);
}

}  // namespace
}  // namespace mosset::host
