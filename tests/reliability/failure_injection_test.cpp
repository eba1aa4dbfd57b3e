// Failure injection through the real module: every host service the module
// relies on is made to fail at each of its calls in turn, and the module
// must return the code its contract names, give back everything it took
// (handles, worlds, suites, string tables) and leave the runtime able to
// render the next frame exactly as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability_support.h"

namespace mosset::reliability {
namespace {

using host::Fault;
using host::LiveResources;
using host::ModuleError;
using host::Service;
using host::ServiceName;
using host::UiUpdateResult;

constexpr int32_t kLayerWidth = 64;
constexpr int32_t kLayerHeight = 48;

void ExpectLive(const LiveResources& actual, const LiveResources& expected,
                const std::string& where) {
  EXPECT_EQ(actual.handles, expected.handles) << where;
  EXPECT_EQ(actual.worlds, expected.worlds) << where;
  EXPECT_EQ(actual.suites, expected.suites) << where;
  EXPECT_EQ(actual.stringTables, expected.stringTables) << where;
}

// A distinct host code per injected failure, so that a code passed back
// from the wrong call (or a code of the module's own) cannot go unnoticed.
int32_t HostCode(Service service, uint64_t nthCall) {
  return 7000 + static_cast<int32_t>(service) * 100 + static_cast<int32_t>(nthCall % 100);
}

std::string Where(Service service, uint64_t nthCall, const std::string& what = "") {
  return std::string(ServiceName(service)) + " failing at call " + std::to_string(nthCall) +
         (what.empty() ? "" : " (" + what + ")");
}

// One runtime per test; every case runs on it in turn, and after every case
// the reference frame must come out as it did before any failure.
class FailureInjection : public ::testing::Test {
 protected:
  FailureInjection()
      : runtime(ModuleOptions(0, /*instrumented=*/true)),
        layer(TestLayer(kLayerWidth, kLayerHeight)),
        check(PatternFrame(runtime, 8)) {
    EXPECT_EQ(RenderFrame(runtime, check, layer, checkReference), 0);
  }

  // Renders the reference frame again: the runtime and module are intact.
  void ExpectStillRenders(const std::string& where) {
    runtime.clearFaults();
    Image output;
    ASSERT_EQ(RenderFrame(runtime, check, layer, output), 0) << "after " << where;
    EXPECT_EQ(FirstDifference(output, checkReference), "") << "after " << where;
  }

  // The calls one command makes of a service, counted on a clean run.
  template <class Command>
  uint64_t CallsOf(Service service, Command&& command) {
    runtime.resetCallCounts();
    command();
    return runtime.callCount(service);
  }

  TestRuntime runtime;
  Image layer;
  Frame check;
  Image checkReference;
};

// ---- Global set-up and parameter set-up ------------------------------------

TEST_F(FailureInjection, GlobalSetupReturnsTheLoadCodeOr4AndKeepsNothing) {
  struct Case {
    Service service;
    int32_t failCode;
    bool codeIsTheHosts;  // else the module's own 4 (no memory)
  };
  const Case cases[] = {
      {Service::kLoadStrings, 0, true},
      {Service::kNewHandle, 0, false},
  };
  // Global set-up is the only command that loads strings or asks for a
  // handle; a clean start-up counts its calls.
  TestRuntime counting(ModuleOptions(0, true));
  for (const Case& c : cases) {
    const uint64_t calls = counting.callCount(c.service);
    ASSERT_GT(calls, 0u) << ServiceName(c.service);
    for (uint64_t n = 1; n <= calls; ++n) {
      const int32_t hostCode = HostCode(c.service, n);
      const int32_t expected = c.codeIsTheHosts ? hostCode : 4;
      const std::string where = Where(c.service, n);

      // As the host starts the module: the load fails with the code and the
      // initialisation message, and the runtime unloads cleanly (a leak
      // would show in the sanitizer build).
      TestRuntimeOptions options = ModuleOptions(0, true);
      options.initialFaults = {Fault{c.service, n, hostCode}};
      try {
        TestRuntime failing(options);
        ADD_FAILURE() << where << ": global set-up succeeded";
      } catch (const ModuleError& error) {
        EXPECT_EQ(error.command, 1) << where;
        EXPECT_EQ(error.code, expected) << where;
        EXPECT_EQ(error.message, "Mosset could not be initialized.") << where;
        EXPECT_NE(std::string(error.what()).find(std::to_string(expected)), std::string::npos)
            << error.what();
      }

      // Again on a running module, where the host's accounts show that the
      // failed set-up kept neither a table nor a handle.
      const LiveResources before = runtime.live();
      runtime.armFault({c.service, n, hostCode});
      EXPECT_EQ(runtime.command(1), expected) << where;
      ExpectLive(runtime.live(), before, where);
      ExpectStillRenders(where);
    }
  }
}

TEST_F(FailureInjection, ParameterSetupStopsAtTheFailingAddWithItsCode) {
  TestRuntime counting(ModuleOptions(0, true));
  const uint64_t adds = counting.callCount(Service::kAddParam);
  ASSERT_EQ(adds, 18u);
  for (uint64_t n = 1; n <= adds; ++n) {
    const int32_t code = HostCode(Service::kAddParam, n);
    const std::string where = Where(Service::kAddParam, n);

    TestRuntimeOptions options = ModuleOptions(0, true);
    options.initialFaults = {Fault{Service::kAddParam, n, code}};
    try {
      TestRuntime failing(options);
      ADD_FAILURE() << where << ": parameter set-up succeeded";
    } catch (const ModuleError& error) {
      EXPECT_EQ(error.command, 4) << where;
      EXPECT_EQ(error.code, code) << where;
      EXPECT_EQ(error.message, "") << where << ": a failed add carries no message";
    }

    const LiveResources before = runtime.live();
    runtime.resetCallCounts();
    runtime.armFault({Service::kAddParam, n, code});
    EXPECT_EQ(runtime.command(4), code) << where;
    EXPECT_EQ(runtime.callCount(Service::kAddParam), n) << where << ": adds went on";
    ExpectLive(runtime.live(), before, where);
    ExpectStillRenders(where);
  }
}

// ---- Parameter UI supervision --------------------------------------------

TEST_F(FailureInjection, UiSuiteFailuresAreReportedAndTheCommandSucceeds) {
  struct Case {
    const char* what;
    Service service;
    int32_t failCode;
    bool alsoFailFirstFetch;  // the acquire-failure text comes back null
    size_t updates;
    const char* message;  // "" when out flag 0x100 stays clear
  };
  const Case cases[] = {
      {"acquire grants nothing", Service::kAcquireSuite, 0, false, 0, "Failed to acquire suite."},
      {"acquire fails", Service::kAcquireSuite, 513, false, 0, "Failed to acquire suite."},
      {"acquire fails, no text", Service::kAcquireSuite, 0, true, 0,
       "Not able to acquire KVFX Suite."},
      {"release fails", Service::kReleaseSuite, 513, false, 6, ""},
  };
  const ParamValues values = runtime.defaults();
  for (const int32_t command : {13, 14}) {
    for (const Case& c : cases) {
      const uint64_t calls = CallsOf(c.service, [&] { runtime.updateUi(values, command); });
      ASSERT_GT(calls, 0u) << c.what;
      for (uint64_t n = 1; n <= calls; ++n) {
        const std::string where =
            Where(c.service, n, std::string(c.what) + ", command " + std::to_string(command));
        const LiveResources before = runtime.live();
        runtime.resetCallCounts();
        runtime.armFault({c.service, n, c.failCode});
        if (c.alsoFailFirstFetch) runtime.armFault({Service::kFetchString, 1, 0});

        UiUpdateResult result;
        ASSERT_NO_THROW(result = runtime.updateUi(values, command)) << where;
        EXPECT_EQ(result.updates.size(), c.updates) << where;
        EXPECT_EQ(result.message, c.message) << where;
        EXPECT_EQ((result.outFlags & 0x100) != 0, *c.message != '\0') << where;
        EXPECT_EQ((result.outFlags & 0x20000) != 0, c.updates > 0) << where;
        EXPECT_EQ(runtime.callCount(Service::kReleaseSuite),
                  runtime.callCount(Service::kAcquireSuite))
            << where << ": every acquire is released, granted or not";
        ExpectLive(runtime.live(), before, where);

        runtime.clearFaults();
        EXPECT_EQ(runtime.updateUi(values, command).updates.size(), 6u) << "after " << where;
        ExpectStillRenders(where);
      }
    }
  }
}

TEST(UiWithoutSuites, BothWrappersReportAndTheCommandSucceeds) {
  TestRuntimeOptions options = ModuleOptions();
  options.withoutBasicSuite = true;
  TestRuntime runtime(options);
  const UiUpdateResult result = runtime.updateUi(runtime.defaults());
  EXPECT_TRUE(result.updates.empty());
  EXPECT_NE(result.outFlags & 0x100, 0);
  EXPECT_EQ(result.outFlags & 0x20000, 0);
  // The release wrapper fails too and its text replaces the acquire's.
  EXPECT_EQ(result.message, "Failed to release suite.");
  EXPECT_EQ(runtime.live().suites, 0);
  Image output;
  EXPECT_EQ(RenderFrame(runtime, PatternFrame(runtime, 1), TestLayer(16, 12), output), 0);
}

// ---- Render ----------------------------------------------------------------

TEST_F(FailureInjection, RenderReturnsTheFailingCallsCodeAndFreesTheSampleWorld) {
  // Each failure makes the render return that call's code (the dispose's
  // only matters after a successful iteration). The sample world, once made,
  // is disposed of exactly once on every path.
  struct RenderService {
    Service service;
    bool worldMade;
  };
  const RenderService services[] = {
      {Service::kNewWorld, false},
      {Service::kCopyWorld, true},
      {Service::kIterate8, true},
      {Service::kDisposeWorld, true},
  };
  for (const PatternKind& kind : kPatternKinds) {
    const Frame frame = PatternFrame(runtime, kind.value);
    Image reference;
    runtime.resetCallCounts();
    ASSERT_EQ(RenderFrame(runtime, frame, layer, reference), 0) << frame.name;
    const bool crystallize = kind.needsSampleWorld;
    // Which services a frame uses is part of the contract too.
    EXPECT_EQ(runtime.callCount(Service::kNewWorld), crystallize ? 1u : 0u) << frame.name;
    EXPECT_EQ(runtime.callCount(Service::kCopyWorld), crystallize ? 1u : 0u) << frame.name;
    EXPECT_EQ(runtime.callCount(Service::kDisposeWorld), crystallize ? 1u : 0u) << frame.name;
    EXPECT_EQ(runtime.callCount(Service::kIterate8), kind.shader == nullptr ? 0u : 1u)
        << frame.name;

    for (const RenderService& s : services) {
      const uint64_t calls = CallsOf(s.service, [&] {
        Image scratch;
        RenderFrame(runtime, frame, layer, scratch);
      });
      for (uint64_t n = 1; n <= calls; ++n) {
        const int32_t code = HostCode(s.service, n);
        const std::string where = Where(s.service, n, frame.name);
        const LiveResources before = runtime.live();
        runtime.resetCallCounts();
        runtime.armFault({s.service, n, code});
        Image output;
        EXPECT_EQ(RenderFrame(runtime, frame, layer, output), code) << where;
        EXPECT_EQ(runtime.callCount(Service::kDisposeWorld), crystallize && s.worldMade ? 1u : 0u)
            << where;
        ExpectLive(runtime.live(), before, where);
        if (s.service == Service::kNewWorld) {
          EXPECT_TRUE(SamePixels(output, MarkedOutput(layer.width, layer.height)))
              << where << ": the output was touched";
        }

        runtime.clearFaults();
        Image again;
        ASSERT_EQ(RenderFrame(runtime, frame, layer, again), 0) << "after " << where;
        EXPECT_EQ(FirstDifference(again, reference), "") << "after " << where;
      }
    }
  }
}

TEST_F(FailureInjection, TheOptionalRowSuiteNeverFailsAFrame) {
  // The row iteration is asked for once a frame and released once when
  // granted. A host that refuses it, grants nothing or fails the release
  // gets the same frame pixel by pixel, with no error.
  struct Case {
    const char* what;
    Service service;
    int32_t failCode;
    uint64_t releases;
  };
  const Case cases[] = {
      {"granted", Service::kCount, 0, 1},
      {"acquire fails", Service::kAcquireSuite, 513, 0},
      {"acquire grants nothing", Service::kAcquireSuite, 0, 0},
      {"release fails", Service::kReleaseSuite, 513, 1},
  };
  TestRuntimeOptions withheld = ModuleOptions(0, true);
  withheld.withholdRowIteration = true;
  TestRuntime pixelByPixel(withheld);
  for (const PatternKind& kind : kPatternKinds) {
    const Frame frame = PatternFrame(runtime, kind.value);
    Image reference;
    ASSERT_EQ(RenderFrame(pixelByPixel, frame, layer, reference), 0) << frame.name;
    const bool iterates = kind.shader != nullptr;  // the separator draws nothing
    for (const Case& c : cases) {
      const std::string where = frame.name + ", " + c.what;
      const LiveResources before = runtime.live();
      runtime.resetCallCounts();
      if (c.service != Service::kCount) runtime.armFault({c.service, 1, c.failCode});
      Image output;
      EXPECT_EQ(RenderFrame(runtime, frame, layer, output), 0) << where;
      EXPECT_EQ(FirstDifference(output, reference), "") << where;
      EXPECT_EQ(runtime.callCount(Service::kAcquireSuite), iterates ? 1u : 0u) << where;
      EXPECT_EQ(runtime.callCount(Service::kReleaseSuite), iterates ? c.releases : 0u) << where;
      ExpectLive(runtime.live(), before, where);
      runtime.clearFaults();
    }
  }
}

TEST_F(FailureInjection, BothPathsAskForEachPairsRootOncePerRunOfACell) {
  // The host's square root is pure, so the row forms take a pair's root
  // once while pixels stay in a cell, and the pixel shaders serve their
  // calls from runs of the row form: a pair's root once per run on both
  // paths, not at every use. Both give the same frame. Tubular also takes
  // one root per pixel it computes (its nearest distance): the drawn pixels
  // by rows, every pixel of a run (computed over opaque pixels) by pixels;
  // only the rest counts. (With Soft Clamp: under the clipping modes a row
  // form may leave out the roots that cannot move a byte.)
  TestRuntimeOptions withheld = ModuleOptions(0, true);
  withheld.withholdRowIteration = true;
  TestRuntime pixelByPixel(withheld);
  const Image wide = TestLayer(240, 16);
  struct Case {
    int32_t pattern;
    uint64_t byRows, byPixels;  // roots of the pixels' own distances
  };
  uint64_t drawn = 0;  // the layer's pixels with some alpha
  for (int32_t y = 0; y < wide.height; ++y)
    for (int32_t x = 0; x < wide.width; ++x) drawn += wide.at(x, y).alpha != 0 ? 1 : 0;
  const uint64_t all = uint64_t(wide.width) * uint64_t(wide.height);
  const Case cases[] = {
      {7, 0, 0},         // Pillow
      {8, 0, 0},         // Crystals HQ
      {9, 0, 0},         // Plates HQ
      {10, 0, 0},        // Static Plates HQ
      {11, 0, 0},        // Crystallize HQ
      {12, 0, 0},        // Mixed Crystals
      {13, drawn, all},  // Tubular
  };
  for (const auto& [pattern, ownByRows, ownByPixels] : cases) {
    Frame frame = PatternFrame(runtime, pattern);
    frame.values.setRaw(kParamSize, 40 << 16);  // runs of about 40 pixels per cell
    frame.values.setRaw(kParamOverflow, 2);
    Image byRows, byPixels;
    pixelByPixel.resetCallCounts();
    ASSERT_EQ(RenderFrame(pixelByPixel, frame, wide, byPixels), 0) << frame.name;
    runtime.resetCallCounts();
    ASSERT_EQ(RenderFrame(runtime, frame, wide, byRows), 0) << frame.name;
    EXPECT_EQ(FirstDifference(byRows, byPixels), "") << frame.name;
    const uint64_t rowRoots = runtime.callCount(Service::kSquareRoot) - ownByRows;
    const uint64_t pixelRoots = pixelByPixel.callCount(Service::kSquareRoot) - ownByPixels;
    EXPECT_GT(rowRoots, 0u) << frame.name;
    EXPECT_GT(pixelRoots, 0u) << frame.name;
    // A pixel path asking at every use would ask four times as often.
    EXPECT_LT(pixelRoots, rowRoots * 2) << frame.name;
  }
}

TEST_F(FailureInjection, AFailedDisposeNeverHidesAnEarlierFailure) {
  // The sample world is disposed of after a failed copy, iteration or
  // sampling call too; the dispose's own failure must not replace the code
  // of the call that failed first.
  const Service first[] = {Service::kCopyWorld, Service::kIterate8, Service::kSubpixelSample};
  for (const int32_t pattern : SampledKinds()) {
    const Frame frame = PatternFrame(runtime, pattern);
    for (const Service service : first) {
      const std::string where = Where(service, 1, frame.name + ", dispose failing too");
      const LiveResources before = runtime.live();
      runtime.resetCallCounts();
      runtime.armFault({service, 1, HostCode(service, 1)});
      runtime.armFault({Service::kDisposeWorld, 1, HostCode(Service::kDisposeWorld, 1)});
      Image output;
      EXPECT_EQ(RenderFrame(runtime, frame, layer, output), HostCode(service, 1)) << where;
      EXPECT_EQ(runtime.callCount(Service::kDisposeWorld), 1u) << where;
      ExpectLive(runtime.live(), before, where);
      ExpectStillRenders(where);
    }
  }
}

TEST_F(FailureInjection, SamplingFailuresEndTheFrameWithTheirStatus) {
  // Every sampling call of a small frame, and the first, middle and last
  // calls of a test-sized one.
  struct Layer {
    int32_t width, height;
    bool everyCall;
  };
  const Layer layers[] = {{12, 9, true}, {kLayerWidth, kLayerHeight, false}};
  for (const Layer& size : layers) {
    const Image small = TestLayer(size.width, size.height);
    for (const int32_t pattern : SampledKinds()) {
      Frame frame = PatternFrame(runtime, pattern);
      frame.values.setRaw(kParamSize, 3 << 16);  // several cells even on the small layer
      Image reference;
      ASSERT_EQ(RenderFrame(runtime, frame, small, reference), 0);
      const uint64_t calls = CallsOf(Service::kSubpixelSample, [&] {
        Image scratch;
        RenderFrame(runtime, frame, small, scratch);
      });
      ASSERT_GT(calls, 0u) << frame.name;
      std::vector<uint64_t> indices;
      if (size.everyCall) {
        for (uint64_t n = 1; n <= calls; ++n) indices.push_back(n);
      } else {
        indices = {1, calls / 2, calls};
      }
      for (const uint64_t n : indices) {
        const int32_t code = HostCode(Service::kSubpixelSample, n);
        const std::string where = Where(Service::kSubpixelSample, n, frame.name);
        const LiveResources before = runtime.live();
        runtime.resetCallCounts();
        runtime.armFault({Service::kSubpixelSample, n, code});
        Image output;
        EXPECT_EQ(RenderFrame(runtime, frame, small, output), code) << where;
        EXPECT_EQ(runtime.callCount(Service::kDisposeWorld), 1u) << where;
        ExpectLive(runtime.live(), before, where);

        runtime.clearFaults();
        Image again;
        ASSERT_EQ(RenderFrame(runtime, frame, small, again), 0) << "after " << where;
        EXPECT_EQ(FirstDifference(again, reference), "") << "after " << where;
      }
    }
  }
}

// ---- Host services that fail without a code -------------------------------

TEST_F(FailureInjection, NullTextsAndNaNRootsDoNotBreakTheModule) {
  // A fetch that gives no text and a square root that gives NaN have no
  // status to pass on: the module must neither crash nor fail the command.
  // Null texts at every fetch of start-up: the module hands them to the
  // host unread, so start-up still succeeds.
  TestRuntime counting(ModuleOptions(0, true));
  const uint64_t fetches = counting.callCount(Service::kFetchString);
  ASSERT_GT(fetches, 0u);
  for (uint64_t n = 1; n <= fetches; ++n) {
    TestRuntimeOptions options = ModuleOptions(0, true);
    options.initialFaults = {Fault{Service::kFetchString, n, 0}};
    std::unique_ptr<TestRuntime> started;
    ASSERT_NO_THROW(started = std::make_unique<TestRuntime>(options))
        << Where(Service::kFetchString, n);
    Image output;
    EXPECT_EQ(RenderFrame(*started, check, layer, output), 0) << Where(Service::kFetchString, n);
    EXPECT_EQ(FirstDifference(output, checkReference), "") << Where(Service::kFetchString, n);
  }

  // NaN roots in every kind that takes roots: shaders always succeed.
  int kindsWithRoots = 0;
  for (const PatternKind& kind : kPatternKinds) {
    const Frame frame = PatternFrame(runtime, kind.value);
    const uint64_t roots = CallsOf(Service::kSquareRoot, [&] {
      Image scratch;
      RenderFrame(runtime, frame, layer, scratch);
    });
    if (roots == 0) continue;
    ++kindsWithRoots;
    for (const uint64_t n : {uint64_t{1}, roots / 3, roots}) {
      const std::string where = Where(Service::kSquareRoot, n, frame.name);
      runtime.armFault({Service::kSquareRoot, n, 0});
      Image output;
      EXPECT_EQ(RenderFrame(runtime, frame, layer, output), 0) << where;
      EXPECT_EQ(runtime.live().worlds, 0) << where;
      ExpectStillRenders(where);
    }
  }
  EXPECT_GT(kindsWithRoots, 0);
}

}  // namespace
}  // namespace mosset::reliability
