// The frei0r plugins as a host drives them, with the allocation counter
// preloaded: construct, set the parameters once, update frame after frame.
// Once two frames have warmed the instance and the workers, a frame
// allocates nothing outside the effect module (which allocates its
// per-frame context by contract), whether the time stands or moves. And a
// frame's bytes do not depend on what the host's buffer held before.
#include <dlfcn.h>
#include <frei0r.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "frames_support.h"

namespace {

struct Plugin {
  void* handle = nullptr;
  decltype(&f0r_init) init = nullptr;
  decltype(&f0r_construct) construct = nullptr;
  decltype(&f0r_destruct) destruct = nullptr;
  decltype(&f0r_set_param_value) set = nullptr;
  decltype(&f0r_get_param_info) paramInfo = nullptr;
  decltype(&f0r_update) update = nullptr;
};

Plugin Load(const std::string& file) {
  Plugin plugin;
  plugin.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin.handle == nullptr) return plugin;
  const auto find = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(plugin.handle, name));
  };
  find(plugin.init, "f0r_init");
  find(plugin.construct, "f0r_construct");
  find(plugin.destruct, "f0r_destruct");
  find(plugin.set, "f0r_set_param_value");
  find(plugin.paramInfo, "f0r_get_param_info");
  find(plugin.update, "f0r_update");
  return plugin;
}

int ParamIndex(const Plugin& plugin, std::string_view name) {
  for (int i = 0;; ++i) {
    f0r_param_info_t info{};
    plugin.paramInfo(&info, i);
    if (info.name == nullptr) return -1;
    if (name == info.name) return i;
  }
}

struct Case {
  const char* plugin;  // file in MOSSET_FREI0R_DIR
  unsigned width, height;
  const char* pattern;
  bool timeMoves;
  bool clearPixels = true;  // a filter's input with some alpha-0 pixels
};

class Frei0rFrames : public ::testing::TestWithParam<Case> {};

TEST_P(Frei0rFrames, AllocateNothingOnceWarm) {
  const Case& c = GetParam();
  const auto counter = mosset::testing::AllocationCounter::Find();
  if (!counter) GTEST_SKIP() << "no allocation counter preloaded";
  const Plugin plugin = Load(std::string(MOSSET_FREI0R_DIR) + "/" + c.plugin);
  ASSERT_NE(plugin.handle, nullptr) << dlerror();
  ASSERT_TRUE(plugin.init && plugin.construct && plugin.update && plugin.set && plugin.paramInfo);
  plugin.init();
  f0r_instance_t instance = plugin.construct(c.width, c.height);
  ASSERT_NE(instance, nullptr);
  const char* pattern = c.pattern;
  plugin.set(instance, &pattern, ParamIndex(plugin, "pattern"));
  double speed = 0.525;  // half a revolution a second
  plugin.set(instance, &speed, ParamIndex(plugin, "speed"));

  const std::size_t pixels = std::size_t{c.width} * c.height;
  std::vector<uint32_t> in(pixels, 0x80402010u), out(pixels);
  if (c.clearPixels)
    for (std::size_t i = 0; i < pixels; i += 7) in[i] = 0;  // some transparent pixels
  const auto frame = [&](int n) {
    plugin.update(instance, c.timeMoves ? n * 0.04 : 0.0, in.data(), out.data());
  };
  frame(0);
  frame(1);
  counter->begin();
  for (int n = 2; n < 6; ++n) frame(n);
  const MossetAllocCounts counts = counter->end();
  plugin.destruct(instance);

  EXPECT_EQ(FrameAllocations(counts), 0u)
      << counts.total << " allocations in 4 frames, " << counts.module << " by the module, "
      << counts.threadStart << " for threads";
  // The module's one block per frame: its context, with the feature grid.
  EXPECT_EQ(counts.module, 4u);
  RecordProperty("module_allocations", std::to_string(counts.module));
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, Frei0rFrames,
    ::testing::Values(Case{"mosset.so", 1080, 1920, "crystals", false},
                      Case{"mosset.so", 1366, 768, "crystals", true},
                      Case{"mosset.so", 1366, 768, "crystallize", true},
                      Case{"mosset_fx.so", 1080, 1920, "bubbles", false},
                      Case{"mosset_fx.so", 1080, 1920, "bubbles", false, false},
                      Case{"mosset_fx.so", 1366, 768, "crystallize", true}),
    [](const auto& info) {
      std::string name = std::string(info.param.plugin) + "_" + std::to_string(info.param.width) +
                         "x" + std::to_string(info.param.height) + "_" + info.param.pattern +
                         (info.param.timeMoves ? "_moving" : "_still") +
                         (info.param.clearPixels ? "" : "_opaque");
      for (char& ch : name)
        if (ch == '.' || ch == '-') ch = '_';
      return name;
    });

// Over an opaque input the filter renders into the host's buffer itself,
// over clear pixels into a kept frame (the grey kinds leave those pixels'
// colour bytes as the frame held them): either way a frame is the same
// whatever the host's buffer held, in any order of the two.
TEST(Frei0rFilter, FramesDoNotDependOnWhatTheHostsBufferHeld) {
  const Plugin plugin = Load(std::string(MOSSET_FREI0R_DIR) + "/mosset_fx.so");
  ASSERT_NE(plugin.handle, nullptr) << dlerror();
  plugin.init();
  constexpr unsigned kWidth = 720, kHeight = 576;
  f0r_instance_t instance = plugin.construct(kWidth, kHeight);
  ASSERT_NE(instance, nullptr);
  const char* pattern = "pillow";  // a grey kind
  plugin.set(instance, &pattern, ParamIndex(plugin, "pattern"));

  const std::size_t pixels = std::size_t{kWidth} * kHeight;
  std::vector<uint32_t> opaque(pixels), clear(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    opaque[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    clear[i] = i % 5 == 0 ? opaque[i] & 0x00FFFFFFu : opaque[i];
  }
  const auto frame = [&](const std::vector<uint32_t>& in, uint32_t held) {
    std::vector<uint32_t> out(pixels, held);
    plugin.update(instance, 0.0, in.data(), out.data());
    return out;
  };
  const std::vector<uint32_t> overClear = frame(clear, 0), overOpaque = frame(opaque, 0);
  EXPECT_NE(overClear, overOpaque);
  const struct {
    const std::vector<uint32_t>* in;
    const std::vector<uint32_t>* expected;
  } sequence[] = {{&clear, &overClear}, {&opaque, &overOpaque}, {&opaque, &overOpaque},
                  {&clear, &overClear}, {&clear, &overClear},   {&opaque, &overOpaque}};
  for (const auto& step : sequence) {
    EXPECT_EQ(frame(*step.in, 0xABABABABu), *step.expected)
        << (step.in == &clear ? "over clear pixels" : "over an opaque layer");
  }
  plugin.destruct(instance);
}

}  // namespace
