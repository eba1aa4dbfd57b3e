// The runtime's lifecycle, records and services, driven through a small fake
// module loaded with the dynamic loader exactly as the real one is.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mosset/runtime/testing.h"
#include "services.h"

namespace mosset::host {
namespace {

// The fake module's parameters (see fake_module.cpp).
enum { kMode = 1, kFlag, kFailX, kFailY, kStatus, kGain, kExtras, kTurn, kWhere, kExtrasEnd };
enum { kFill = 1, kFail, kSample, kIdle };

// Keeps the fake module loaded for the whole suite so that its set-up and
// set-down counters survive each runtime's unload.
class FakeModule : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(FAKE_MODULE_PATH, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    setups_ = reinterpret_cast<int (*)()>(dlsym(handle_, "FakeSetupCount"));
    setdowns_ = reinterpret_cast<int (*)()>(dlsym(handle_, "FakeSetdownCount"));
    ASSERT_NE(setups_, nullptr);
    ASSERT_NE(setdowns_, nullptr);
  }
  static void TearDownTestSuite() { dlclose(handle_); }

  static TestRuntimeOptions Options(int threads = 0) {
    TestRuntimeOptions options;
    options.modulePath = FAKE_MODULE_PATH;
    options.threads = threads;
    return options;
  }
  static int Setups() { return setups_(); }
  static int Setdowns() { return setdowns_(); }

  static Image Input(int32_t width, int32_t height) {
    Image image(width, height);
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        image.at(x, y) =
            Pixel8{uint8_t(x * 3 + y), uint8_t(x * 11), uint8_t(y * 5), uint8_t(x ^ y)};
    return image;
  }

  static inline void* handle_ = nullptr;
  static inline int (*setups_)() = nullptr;
  static inline int (*setdowns_)() = nullptr;
};

// ---- Loading ---------------------------------------------------------------

TEST_F(FakeModule, LoadErrorsNameThePathAndTheCause) {
  const auto scratch = std::filesystem::temp_directory_path() / "mosset-runtime-load-test";
  std::filesystem::create_directories(scratch);
  const auto text = scratch / "notes.so";
  std::ofstream(text) << "this is not an ELF file\n";
  // Damaged copies of a good module: the loader would map them and die of
  // SIGBUS, so they must be refused before it sees them.
  std::ifstream good(FAKE_MODULE_PATH, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(good)), std::istreambuf_iterator<char>());
  const auto copy = [&](const char* name, std::string content) {
    std::ofstream(scratch / name, std::ios::binary) << content;
    return scratch / name;
  };
  std::string otherMachine = bytes;
  otherMachine[18] = static_cast<char>(otherMachine[18] ^ 0x7F);  // e_machine
  std::string executable = bytes;
  executable[16] = 2;  // e_type ET_EXEC
  struct Case {
    std::filesystem::path path;
    std::string cause;
  };
  const Case cases[] = {
      {scratch / "missing.so", "no such file"},
      {scratch, "directory"},
      {text, "not a loadable shared object: not an ELF file"},
      {copy("header.so", bytes.substr(0, 40)), "cut short: 40 bytes, less than an ELF header"},
      {copy("head.so", bytes.substr(0, 3000)), "cut short or damaged (3000 bytes): segment"},
      {copy("half.so", bytes.substr(0, bytes.size() / 2)), "cut short or damaged"},
      {copy("sections.so", bytes.substr(0, bytes.size() - 100)), "section"},
      {copy("machine.so", otherMachine), "an ELF file for another machine"},
      {copy("exec.so", executable), "not a shared object"},
      {NO_ENTRY_MODULE_PATH, "does not export the entry point PluginDataEntryFunction"},
      {HALF_MODULE_PATH, "does not export the entry point FilterMain"},
      {FAILING_REGISTRATION_MODULE_PATH, "registration returned code 5"},
  };
  for (const Case& c : cases) {
    TestRuntimeOptions options;
    options.modulePath = c.path;
    try {
      TestRuntime runtime(options);
      ADD_FAILURE() << "loaded " << c.path;
    } catch (const ModuleLoadError& error) {
      EXPECT_NE(std::string(error.what()).find(c.path.string()), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.cause), std::string::npos) << error.what();
    }
  }
  std::filesystem::remove_all(scratch);
}

TEST_F(FakeModule, DefaultModulePathFollowsTheEnvironment) {
  const char* saved = std::getenv("MOSSET_MODULE");
  const std::string restore = saved ? saved : "";
  setenv("MOSSET_MODULE", "/opt/effects/libother.so", 1);
  EXPECT_EQ(Runtime::DefaultModulePath(), "/opt/effects/libother.so");
  unsetenv("MOSSET_MODULE");
  const auto executable = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(Runtime::DefaultModulePath(), executable.parent_path() / "libmosset.so");
  if (saved) setenv("MOSSET_MODULE", restore.c_str(), 1);
}

// ---- Registration, registry, strings -----------------------------------------

TEST_F(FakeModule, KeepsTheRegistrationValues) {
  TestRuntime runtime(Options());
  const Registration& r = runtime.registration();
  EXPECT_EQ(r.nameKey, "$$$/Fake/Name=Fake");
  EXPECT_EQ(r.matchName, "Test Fake");
  EXPECT_EQ(r.categoryKey, "$$$/Fake/Category=Tests");
  EXPECT_EQ(r.entryPoint, "FilterMain");
  EXPECT_EQ(r.kind, kRegistrationKindEffect);
  EXPECT_EQ(r.opaque1, 13);
  EXPECT_EQ(r.opaque2, 27);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.callCount, 1);
  EXPECT_EQ(runtime.moduleVersion(), 0x12345);
  EXPECT_EQ(runtime.outFlags2() & kOutFlags2ThreadedRendering, kOutFlags2ThreadedRendering);
}

TEST_F(FakeModule, RegistryCopiesEveryParameter) {
  TestRuntime runtime(Options());
  const auto params = runtime.params();
  ASSERT_EQ(params.size(), 11u);
  EXPECT_EQ(params[0].kind, kParamLayer);
  struct Expected {
    int32_t index;
    ParamKind kind;
    const char* name;
    int32_t validMin, validMax, defaultValue;
  };
  const Expected expected[] = {
      {kMode, kParamPopup, "Mode", 1, 4, 1},
      {kFlag, kParamCheckbox, " ", 0, 0, 0},
      {kFailX, kParamIntSlider, "Fail X", 0, 100000, 0},
      {kStatus, kParamIntSlider, "Status", -1000, 1000, 7},
      {kGain, kParamFixedSlider, "Gain", 0, 0x20000, 0x10000},
      {kExtras, kParamGroupStart, "Extras", 0, 0, 0},
      {kTurn, kParamAngle, "Turn", 0, 0, 0x5A0000},
      {kWhere, kParamPoint, "Where", 0, 0, 3 << 16},
      {kExtrasEnd, kParamGroupEnd, "", 0, 0, 0},  // its left-over name is not a name
  };
  for (const Expected& e : expected) {
    const ParamInfo& info = params[size_t(e.index)];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(info.index, e.index);
    EXPECT_EQ(info.id, e.index);
    EXPECT_EQ(info.kind, e.kind);
    EXPECT_EQ(info.name, e.name);
    EXPECT_EQ(info.validMin, e.validMin);
    EXPECT_EQ(info.validMax, e.validMax);
    EXPECT_EQ(info.defaultValue, e.defaultValue);
  }
  EXPECT_EQ(params[kMode].choices, (std::vector<std::string>{"Fill", "Fail", "Sample", "Idle"}));
  EXPECT_EQ(params[kMode].flags, 0x40);
  EXPECT_EQ(params[kFlag].label, "Flag");
  EXPECT_EQ(params[kGain].precision, 2u);
  EXPECT_EQ(params[kGain].sliderMax, 0x10000);
  EXPECT_EQ(params[kWhere].defaultY, 4 << 16);

  EXPECT_EQ(runtime.findParam("where"), &params[kWhere]);
  EXPECT_EQ(runtime.findParam("FLAG"), &params[kFlag]);  // a checkbox by its label
  EXPECT_EQ(runtime.findParam("extras"), &params[kExtras]);
  EXPECT_EQ(runtime.findParam(" "), nullptr);
  EXPECT_EQ(runtime.findParam("Nothing"), nullptr);
}

TEST_F(FakeModule, ValuesStartAtTheDefaultsAndAreRangeChecked) {
  TestRuntime runtime(Options());
  ParamValues values = runtime.defaults();
  ASSERT_EQ(values.size(), 11u);
  EXPECT_EQ(values.raw(kMode), 1);
  EXPECT_EQ(values.raw(kStatus), 7);
  EXPECT_EQ(values.raw(kTurn), 0x5A0000);
  EXPECT_EQ(values[kWhere].u.point.x, 3 << 16);
  EXPECT_NO_THROW(runtime.validate(values));

  // Anything goes for checkboxes, angles and points.
  values.setRaw(kFlag, 0x1234);
  values.setRaw(kTurn, -0x7FFFFFFF);
  values.setPoint(kWhere, -1 << 30, 1 << 30);
  EXPECT_NO_THROW(runtime.validate(values));

  struct Bad {
    int32_t index, raw;
    std::vector<std::string> mentions;
  };
  const Bad bad[] = {
      {kMode, 0, {"'Mode'", "value 0", "1 to 4"}},
      {kMode, 5, {"'Mode'", "value 5", "1 to 4"}},
      {kStatus, -1001, {"'Status'", "-1001", "-1000 to 1000"}},
      {kGain, 0x20001, {"'Gain'", "2.00002", "0 to 2"}},
      {kGain, -1, {"'Gain'", "-0.00002", "0 to 2"}},
  };
  for (const Bad& b : bad) {
    ParamValues wrong = runtime.defaults();
    wrong.setRaw(size_t(b.index), b.raw);
    try {
      runtime.validate(wrong);
      ADD_FAILURE() << "accepted " << b.raw << " for parameter " << b.index;
    } catch (const InvalidValueError& error) {
      for (const std::string& mention : b.mentions)
        EXPECT_NE(std::string(error.what()).find(mention), std::string::npos)
            << error.what() << " does not mention " << mention;
    }
  }
  EXPECT_THROW(runtime.validate(ParamValues()), InvalidValueError);
  ParamValues wrongKind = runtime.defaults();
  wrongKind[kGain].kind = kParamAngle;
  EXPECT_THROW(runtime.validate(wrongKind), InvalidValueError);
  EXPECT_THROW(values.setRaw(kWhere, 1), InvalidValueError);
  EXPECT_THROW(values.setPoint(kGain, 1, 1), InvalidValueError);
}

TEST_F(FakeModule, StringServiceExpandsMarkupAndAboutFormats) {
  TestRuntime runtime(Options());
  const std::string year = std::to_string(detail::CurrentYear());
  EXPECT_EQ(runtime.about(), "Fake v2.7\n\xC2\xA9 " + year + " Nobody");
  EXPECT_EQ(runtime.fetchString(1), "Fill|Fail|Sample|Idle");
  EXPECT_EQ(runtime.fetchString(11), "Gain (Flagged)");
  EXPECT_THROW(runtime.fetchString(12), std::out_of_range);
  EXPECT_THROW(runtime.fetchString(-1), std::out_of_range);
}

// ---- Set-up and set-down -----------------------------------------------------

TEST_F(FakeModule, HoldsTheGlobalDataUntilSetdown) {
  const int setdowns = Setdowns();
  {
    TestRuntime runtime(Options());
    const LiveResources live = runtime.live();
    EXPECT_EQ(live.handles, 1);  // the global-data block
    EXPECT_EQ(live.stringTables, 1);
    EXPECT_EQ(live.worlds, 0);
    EXPECT_EQ(live.suites, 0);
    EXPECT_EQ(Setdowns(), setdowns);
  }
  EXPECT_EQ(Setdowns(), setdowns + 1);
}

TEST_F(FakeModule, SetupFailuresReportTheCodeAndMessageAndUnloadCleanly) {
  struct Case {
    Fault fault;
    int32_t command, code;
    std::string message;
    bool setdownOwed;  // global set-up had succeeded
  };
  const Case cases[] = {
      {{Service::kLoadStrings, 1, kErrHostInternal},
       kCmdGlobalSetup,
       kErrHostInternal,
       "Fake could not start.",
       false},
      {{Service::kNewHandle, 1, 0},
       kCmdGlobalSetup,
       kErrOutOfMemory,
       "Fake could not start.",
       false},
      {{Service::kAddParam, 3, kErrHostInterrupted},
       kCmdParamsSetup,
       kErrHostInterrupted,
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ServiceName(c.fault.service));
    const int setups = Setups(), setdowns = Setdowns();
    TestRuntimeOptions options = Options();
    options.initialFaults = {c.fault};
    try {
      TestRuntime runtime(options);
      ADD_FAILURE() << "set-up did not fail";
    } catch (const ModuleError& error) {
      EXPECT_EQ(error.command, c.command);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.message, c.message);
      const std::string what = error.what();
      EXPECT_NE(what.find(FAKE_MODULE_PATH), std::string::npos) << what;
      EXPECT_NE(what.find("code " + std::to_string(c.code)), std::string::npos) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
    EXPECT_EQ(Setups(), setups + (c.setdownOwed ? 1 : 0));
    EXPECT_EQ(Setdowns(), setdowns + (c.setdownOwed ? 1 : 0));
  }
}

TEST_F(FakeModule, CommandKeepsSetdownBalanced) {
  const int setdowns = Setdowns();
  {
    TestRuntime runtime(Options());
    EXPECT_EQ(runtime.command(kCmdGlobalSetdown), 0);
    EXPECT_EQ(Setdowns(), setdowns + 1);
    EXPECT_EQ(runtime.live().stringTables, 0);
    EXPECT_THROW(runtime.fetchString(0), std::out_of_range);
    EXPECT_EQ(runtime.command(kCmdGlobalSetup), 0);
    EXPECT_EQ(runtime.fetchString(1), "Fill|Fail|Sample|Idle");
    EXPECT_EQ(runtime.command(99), 0);
  }
  EXPECT_EQ(Setdowns(), setdowns + 2);
}

// ---- Rendering -----------------------------------------------------------------

TEST_F(FakeModule, IterationCallsEachPixelOnceWithItsInputOnAnyThreadCount) {
  const Image input = Input(61, 347);
  Image first;
  for (int threads : {1, 2, 8, 0}) {
    TestRuntime runtime(Options(threads));
    const int cores = tbb::info::default_concurrency();
    EXPECT_EQ(runtime.threads(), threads > 0 ? std::min(threads, cores) : cores);
    Image output(input.width, input.height);
    ASSERT_EQ(runtime.render(runtime.defaults(), RenderRequest{}, input, output), 0);
    for (int32_t y = 0; y < input.height; ++y)
      for (int32_t x = 0; x < input.width; ++x) {
        const Pixel8& p = output.at(x, y);
        ASSERT_EQ(p.red, 1) << x << "," << y << " called " << int(p.red) << " times";
        ASSERT_EQ(p.green, uint8_t(x));
        ASSERT_EQ(p.blue, uint8_t(y));
        ASSERT_EQ(p.alpha, input.at(x, y).alpha);
      }
    if (first.pixels.empty()) first = output;
    EXPECT_EQ(std::memcmp(first.pixels.data(), output.pixels.data(), first.pixels.size() * 4), 0);
  }
}

// Every row of the output is told once, filled, on any thread count; a
// module that fills the output without the iteration (Idle) has its rows
// told after the command; a failed render need not tell them all.
TEST_F(FakeModule, RowsDoneTellsEveryRowOnceFilled) {
  const Image input = Input(61, 347);
  for (int threads : {1, 3, 0}) {
    for (const int32_t mode : {kFill, kIdle}) {
      TestRuntime runtime(Options(threads));
      ParamValues values = runtime.defaults();
      values.setRaw(kMode, mode);
      Image output(input.width, input.height);
      std::vector<std::atomic<int>> told(static_cast<std::size_t>(input.height));
      std::atomic<bool> filled{true};
      const auto tell = [&](int32_t top, int32_t bottom) {
        for (int32_t y = top; y < bottom; ++y) {
          told[static_cast<std::size_t>(y)].fetch_add(1);
          // The iteration's rows are complete when told.
          if (mode == kFill && output.at(input.width - 1, y).red != 1) filled = false;
        }
      };
      ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output, RowsDoneBy(tell)), 0);
      for (std::size_t y = 0; y < told.size(); ++y)
        ASSERT_EQ(told[y].load(), 1) << "row " << y << ", mode " << mode << ", " << threads;
      EXPECT_TRUE(filled.load());
    }
  }
}

TEST_F(FakeModule, RenderReturnsTheFirstFailingStatus) {
  TestRuntime runtime(Options());
  const Image input = Input(50, 400);
  struct Case {
    int32_t x, y, status;
  };
  for (const Case c : {Case{5, 30, 7}, Case{0, 0, -3}, Case{49, 399, 1000}, Case{20, 200, 42}}) {
    for (int threads : {1, 3, 0}) {
      runtime.setThreads(threads);
      ParamValues values = runtime.defaults();
      values.setRaw(kMode, kFail);
      values.setRaw(kFailX, c.x);
      values.setRaw(kFailY, c.y);
      values.setRaw(kStatus, c.status);
      Image output(input.width, input.height);
      ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), c.status)
          << c.x << "," << c.y << " on " << threads << " threads";
      for (int32_t y = 0; y <= c.y; ++y)
        for (int32_t x = 0; x < input.width && (y < c.y || x <= c.x); ++x)
          ASSERT_EQ(output.at(x, y).red, 1) << x << "," << y;
      for (const Pixel8& p : output.pixels) ASSERT_LE(p.red, 1);
    }
  }
}

TEST_F(FakeModule, SamplingScalingAndWorldsThroughTheModule) {
  const Image input = Input(90, 70);
  ParamValues values;
  Image reference;
  {
    TestRuntime runtime(Options(1));
    values = runtime.defaults();
    values.setRaw(kMode, kSample);
    ASSERT_EQ(runtime.render(values, RenderRequest{}, input, reference), 0);
    EXPECT_EQ(runtime.live().worlds, 0);
    EXPECT_EQ(runtime.callCount(Service::kSquareRoot), 0u) << "plain runtimes count nothing";
  }
  TestRuntimeOptions options = Options(6);
  options.instrumented = true;
  TestRuntime runtime(options);
  Image output;
  ASSERT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
  EXPECT_EQ(std::memcmp(reference.pixels.data(), output.pixels.data(), output.pixels.size() * 4),
            0);
  EXPECT_EQ(runtime.callCount(Service::kSquareRoot), 90u * 70u);
  EXPECT_EQ(runtime.callCount(Service::kSubpixelSample), 90u * 70u);
  EXPECT_EQ(runtime.callCount(Service::kNewWorld), 1u);
  EXPECT_EQ(runtime.callCount(Service::kDisposeWorld), 1u);
  EXPECT_EQ(runtime.live().worlds, 0);

  // A sampling failure in the middle of the frame is the render's status;
  // the module still disposes of its world.
  runtime.armFault({Service::kSubpixelSample, 1000, kErrHostInterrupted});
  EXPECT_EQ(runtime.render(values, RenderRequest{}, input, output), kErrHostInterrupted);
  EXPECT_EQ(runtime.live().worlds, 0);
  runtime.armFault({Service::kNewWorld, 1, kErrOutOfMemory});
  EXPECT_EQ(runtime.render(values, RenderRequest{}, input, output), kErrOutOfMemory);
  // A faulted dispose reports the failure but frees the world all the same.
  runtime.armFault({Service::kDisposeWorld, 1, kErrHostInternal});
  EXPECT_EQ(runtime.render(values, RenderRequest{}, input, output), kErrHostInternal);
  EXPECT_EQ(runtime.live().worlds, 0);
  // Faults fire once; the next frame is whole again.
  EXPECT_EQ(runtime.render(values, RenderRequest{}, input, output), 0);
  EXPECT_EQ(std::memcmp(reference.pixels.data(), output.pixels.data(), output.pixels.size() * 4),
            0);
}

TEST_F(FakeModule, ConcurrentRendersMatchASerialOne) {
  TestRuntime runtime(Options(4));
  const Image input = Input(123, 77);
  ParamValues fill = runtime.defaults();
  ParamValues sample = fill;
  sample.setRaw(kMode, kSample);
  Image fillReference, sampleReference;
  ASSERT_EQ(runtime.render(fill, RenderRequest{}, input, fillReference), 0);
  ASSERT_EQ(runtime.render(sample, RenderRequest{}, input, sampleReference), 0);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int frame = 0; frame < 8; ++frame) {
        const bool useSample = (t + frame) % 2 == 0;
        Image output;
        if (runtime.render(useSample ? sample : fill, RenderRequest{}, input, output) != 0 ||
            std::memcmp(output.pixels.data(),
                        (useSample ? sampleReference : fillReference).pixels.data(),
                        output.pixels.size() * 4) != 0)
          ++mismatches;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(runtime.live().worlds, 0);
}

// A one-thread runtime iterates on each caller's thread, so renders from
// several threads run at once instead of waiting for one another.
TEST_F(FakeModule, OneThreadRuntimesRenderOnEveryCallerAtOnce) {
  TestRuntimeOptions options = Options(1);
  options.modulePath = MEETING_MODULE_PATH;
  TestRuntime runtime(options);
  ParamValues values = runtime.defaults();
  values.setRaw(kStatus, 3);  // pixel (0, 0) waits for three renders
  const Image input = Input(16, 16);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      Image output;
      if (runtime.render(values, RenderRequest{}, input, output) != 0) ++failures;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FakeModule, UnthreadedModulesIterateOnTheRenderThread) {
  TestRuntimeOptions options = Options(8);
  options.modulePath = UNTHREADED_MODULE_PATH;
  TestRuntime runtime(options);
  EXPECT_EQ(runtime.outFlags2() & kOutFlags2ThreadedRendering, 0);
  const Image input = Input(64, 512);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      Image output;
      if (runtime.render(runtime.defaults(), RenderRequest{}, input, output) != 0) ++failures;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FakeModule, RenderRefusesBadRequestsBeforeCallingTheModule) {
  TestRuntimeOptions options = Options();
  options.instrumented = true;
  TestRuntime runtime(options);
  const Image input = Input(8, 8);
  Image wrongSize(4, 8);
  EXPECT_THROW(runtime.render(runtime.defaults(), RenderRequest{}, input, wrongSize),
               InvalidValueError);
  Image output;
  EXPECT_THROW(runtime.render(runtime.defaults(), RenderRequest{}, Image(), output),
               InvalidValueError);
  EXPECT_THROW(runtime.render(runtime.defaults(), RenderRequest{1, 1, 0}, input, output),
               InvalidValueError);
  ParamValues bad = runtime.defaults();
  bad.setRaw(kMode, 9);
  EXPECT_THROW(runtime.render(bad, RenderRequest{}, input, output), InvalidValueError);
  EXPECT_THROW(runtime.updateUi(bad), InvalidValueError);
  EXPECT_EQ(runtime.callCount(Service::kIterate8), 0u);
  EXPECT_EQ(runtime.callCount(Service::kAcquireSuite), 0u);
  // An empty output is made the input's size.
  ASSERT_EQ(runtime.render(runtime.defaults(), RenderRequest{}, input, output), 0);
  EXPECT_EQ(output.width, 8);
  EXPECT_EQ(output.height, 8);
}

TEST_F(FakeModule, RenderIntoCallersPixelsWithRowsApart) {
  TestRuntime runtime(Options(1));
  ParamValues values = runtime.defaults();
  values.setRaw(kMode, kFill);
  const Image input = Input(7, 5);
  Image expected;
  ASSERT_EQ(runtime.render(values, RenderRequest{}, input, expected), 0);
  // Rows 10 pixels apart: the 3 after each row are not the output's. (The
  // fake counts visits in red, so the output's pixels start at 0.)
  const Pixel8 untouched{1, 2, 3, 4};
  std::vector<Pixel8> pixels(10 * 5, untouched);
  for (int32_t y = 0; y < 5; ++y) std::fill_n(pixels.begin() + y * 10, 7, Pixel8{});
  std::vector<int32_t> told;
  const auto done = [&](int32_t top, int32_t bottom) {
    for (int32_t y = top; y < bottom; ++y) told.push_back(y);
  };
  ASSERT_EQ(runtime.render(values, RenderRequest{}, input, PixelView{pixels.data(), 7, 5, 10},
                           RowsDoneBy(done)),
            0);
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 0; x < 10; ++x) {
      const Pixel8 want = x < 7 ? expected.at(x, y) : untouched;
      const Pixel8 got = pixels[static_cast<std::size_t>(y) * 10 + x];
      EXPECT_TRUE(got.alpha == want.alpha && got.red == want.red && got.green == want.green &&
                  got.blue == want.blue)
          << x << "," << y;
    }
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // Rows closer than the width, no pixels, or another size than the input's.
  for (const PixelView bad : {PixelView{pixels.data(), 7, 5, 6}, PixelView{nullptr, 7, 5, 7},
                              PixelView{pixels.data(), 7, 4, 10}}) {
    EXPECT_THROW(runtime.render(values, RenderRequest{}, input, bad), InvalidValueError);
  }
}

// ---- UI updates and suites -----------------------------------------------------

TEST_F(FakeModule, UiUpdatesRecordWhatTheModuleSends) {
  TestRuntime runtime(Options());
  ParamValues values = runtime.defaults();
  for (int32_t command : {kCmdUserChangedParam, kCmdUpdateParamsUi}) {
    values.setRaw(kFlag, 0);
    UiUpdateResult off = runtime.updateUi(values, command);
    ASSERT_EQ(off.updates.size(), 2u);
    EXPECT_EQ(off.updates[0].index, kFailX);
    EXPECT_EQ(off.updates[0].uiFlags, kParamUiDisabled);
    EXPECT_EQ(off.updates[0].name, "Fail X");
    EXPECT_EQ(off.updates[1].index, kGain);
    EXPECT_EQ(off.updates[1].name, "Gain");
    EXPECT_NE(off.outFlags & kOutFlagRefreshUi, 0);
    EXPECT_EQ(off.message, "");

    values.setRaw(kFlag, 0x100);  // only the low byte counts: still off
    EXPECT_EQ(runtime.updateUi(values, command).updates[0].uiFlags, kParamUiDisabled);
    values.setRaw(kFlag, 1);
    UiUpdateResult on = runtime.updateUi(values, command);
    ASSERT_EQ(on.updates.size(), 2u);
    EXPECT_EQ(on.updates[0].uiFlags, 0);
    EXPECT_EQ(on.updates[1].name, "Gain (Flagged)");
  }
  EXPECT_EQ(runtime.live().suites, 0);
  EXPECT_THROW(runtime.updateUi(values, kCmdRender), std::invalid_argument);
}

TEST_F(FakeModule, SuitesCanBeWithheld) {
  struct Case {
    const char* name;
    bool withoutBasicSuite, grantNoSuites;
    std::vector<Fault> faults;
  };
  const Case cases[] = {
      {"no basic suite", true, false, {}},
      {"nothing granted", false, true, {}},
      {"acquire fault with code 0", false, false, {{Service::kAcquireSuite, 1, 0}}},
      {"acquire fault with a code", false, false, {{Service::kAcquireSuite, 1, 513}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntimeOptions options = Options();
    options.withoutBasicSuite = c.withoutBasicSuite;
    options.grantNoSuites = c.grantNoSuites;
    options.initialFaults = c.faults;
    TestRuntime runtime(options);
    const UiUpdateResult result = runtime.updateUi(runtime.defaults());
    EXPECT_TRUE(result.updates.empty());
    EXPECT_NE(result.outFlags & kOutFlagDisplayErrorMessage, 0);
    EXPECT_EQ(result.message, "no suite");
    EXPECT_EQ(runtime.live().suites, 0);
  }
}

TEST_F(FakeModule, FaultsCountFromArmingAndFireOnce) {
  TestRuntimeOptions options = Options();
  options.instrumented = true;
  TestRuntime runtime(options);
  EXPECT_GT(runtime.callCount(Service::kCopyText), 0u);  // set-up copied the names
  runtime.resetCallCounts();
  runtime.armFault({Service::kFormat, 2, kErrHostInternal});
  EXPECT_NE(runtime.about(), "");
  EXPECT_EQ(runtime.about(), "");  // the module ignores the failed format
  EXPECT_NE(runtime.about(), "");
  EXPECT_EQ(runtime.callCount(Service::kFormat), 3u);
  runtime.armFault({Service::kFormat, 1, kErrHostInternal});
  runtime.clearFaults();
  EXPECT_NE(runtime.about(), "");
  EXPECT_THROW(runtime.armFault({Service::kCount, 1, 1}), std::invalid_argument);
}

}  // namespace
}  // namespace mosset::host
