/*
 * Runs the render command against a recording host and checks three results: the status it
 * returns, the order of host services it calls, and the context it hands to the pixel iteration.
 * The fixture owns the input and output pixels and lends them to the host as layers. A test sets
 * parameters, calls Render(), then reads Context() or the recorded calls. Parameters persist from
 * one Render() to the next within a test, so later cases build on earlier settings.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mosset/contract/param_ids.h"
#include "recording_host.h"

namespace {

using mosset::testing::RecordingHost;

// A render request over layers the test owns.
class RenderCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Start();
    SetLayer(64, 48);
  }
  // Both layers borrow the vectors' storage, and assign() may move it, so the pointers are taken
  // again after each resize. The output starts as {1, 2, 3, 4}, unlike the default input fill, so
  // that a stray write or copy shows.
  void SetLayer(int32_t width, int32_t height, Pixel8 fill = {255, 10, 20, 30}) {
    inputPixels.assign(static_cast<size_t>(width) * height, fill);
    outputPixels.assign(inputPixels.size(), Pixel8{1, 2, 3, 4});
    LayerWorld& layer = host.Param(kParamInputLayer).u.layer;
    layer = LayerWorld{width, height, width, 0, inputPixels.data(), nullptr};
    output = LayerWorld{width, height, width, 0, outputPixels.data(), nullptr};
  }
  // Clears the recorded calls and the captured context first, so whatever a test reads afterwards
  // belongs to this render and not to an earlier one or to SetUp().
  int32_t Render(int32_t pattern) {
    host.Param(kParamPattern).u.popup.value = pattern;
    host.calls.clear();
    host.iteratedContext.reset();
    return host.Run(kCmdRender, host.list.data(), &output);
  }
  // The reference is into the context captured by the last Render(). The next Render() resets it,
  // so fetch it again instead of keeping it.
  const CellRenderContext& Context() {
    EXPECT_NE(host.iteratedContext, nullptr);
    return *host.iteratedContext;
  }

  RecordingHost host;
  std::vector<Pixel8> inputPixels, outputPixels;
  LayerWorld output{};
};

TEST_F(RenderCommand, NothingIsDrawnForTheSeparatorOrUnknownPatterns) {
  // 6 is the separator; 0, -1 and 14 lie outside the range 1 to 13 that the other tests draw from.
  // The call still returns 0, without even acquiring a suite.
  for (int32_t pattern : {6, 0, 14, -1}) {
    const std::vector<Pixel8> before = outputPixels;
    EXPECT_EQ(Render(pattern), 0);
    EXPECT_TRUE(host.Sequence().empty()) << pattern;
    EXPECT_EQ(std::memcmp(before.data(), outputPixels.data(), before.size() * sizeof(Pixel8)), 0);
  }
}

// With c = 0.15, 191.25 is c * 1275, 382.5 is twice that and 95.625 half of it. Overflow 3 gives
// mode 7 whatever the invert flag. For overflow 1 the flag picks between 1 and 5, but the sense
// depends on the pattern: uninverted, pattern 1 gives 5 and pattern 8 gives 1. Pattern 12 has
// modes of its own, 9 and 10, for overflow 2 only.
TEST_F(RenderCommand, ContrastAndOverflowPerPatternKind) {
  struct Case {
    int32_t pattern;
    bool invert;
    int32_t overflow;
    double contrast;
    int32_t mode;
  };
  // Default slider 100: c = 0.15.
  const Case cases[] = {
      {1, false, 1, 191.25, 5}, {1, true, 1, 191.25, 1},   {7, false, 3, 191.25, 7},
      {13, false, 1, 382.5, 5}, {13, true, 2, 382.5, 2},   {2, true, 2, 191.25, 6},
      {8, false, 1, 191.25, 1}, {3, false, 1, 7.25, 1},    {4, true, 3, 7.25, 7},
      {9, false, 2, 7.25, 2},   {10, false, 1, 7.25, 1},   {5, false, 1, 7.25, 1},
      {11, true, 1, 7.25, 5},   {12, false, 2, 95.625, 9}, {12, true, 2, 95.625, 10},
      {12, true, 3, 95.625, 7}, {12, false, 1, 95.625, 1},
  };
  for (const Case& c : cases) {
    host.Param(kParamInvert).u.checkbox.value = c.invert;
    host.Param(kParamOverflow).u.popup.value = c.overflow;
    ASSERT_EQ(Render(c.pattern), 0) << c.pattern;
    EXPECT_EQ(Context().contrast, c.contrast) << c.pattern;
    EXPECT_EQ(Context().overflowMode, c.mode) << c.pattern;
  }
}

TEST_F(RenderCommand, GeometryFromParametersAndRequest) {
  // Points are 16.16 fixed point: -3 * 65536 - 32768 is -229376, and divided by 65536 that is
  // -3.5. The offset is expected unscaled even though the horizontal downsampling below is 1/2.
  host.Param(kParamOffset).u.point.x = -3 * 65536 - 32768;
  host.Param(kParamOffset).u.point.y = 7 * 65536;
  host.in.downsampleXNum = 1;
  host.in.downsampleXDen = 2;
  ASSERT_EQ(Render(1), 0);
  EXPECT_EQ(Context().cellSize, 30.0);
  EXPECT_EQ(Context().invCellSize, 1.0 / 30.0);
  EXPECT_EQ(Context().offsetX, -3.5);
  EXPECT_EQ(Context().offsetY, 7.0);
  EXPECT_EQ(Context().inData, &host.in);
  EXPECT_FALSE(Context().tilingEnabled);
  EXPECT_EQ(Context().tileCellsX, 0);  // left unset, but defined

  host.Param(kParamEnableTiling).u.checkbox.value = 1;
  host.Param(kParamCellsHorizontal).u.slider.value = 7;
  host.Param(kParamCellsVertical).u.slider.value = 3;
  ASSERT_EQ(Render(1), 0);
  EXPECT_TRUE(Context().tilingEnabled);
  EXPECT_EQ(Context().tileCellsX, 7);
  EXPECT_EQ(Context().tileCellsY, 3);
}

// Disperse is 16.16, so 0x10000 is exactly 1.0 and 0x10001 the smallest step above it, which pins
// the comparison as strict. Half of 1 + 1/65536 is 0.50000762939453125, exact in binary, so
// EXPECT_EQ is enough. Only quality 1 widens the search; 0 and 2 do not.
TEST_F(RenderCommand, WideSearchOnlyInHighQualityAboveDisperseOne) {
  struct Case {
    int32_t quality, disperse;
    bool wide;
    double disperseHalf;
  };
  const Case cases[] = {{1, 0x10000, false, 0.5},
                        {1, 0x10001, true, 0.50000762939453125},
                        {1, 0x18000, true, 0.75},
                        {0, 0x18000, false, 0.75},
                        {2, 0x18000, false, 0.75}};
  for (const Case& c : cases) {
    host.in.quality = c.quality;
    host.Param(kParamDisperse).u.slider.value = c.disperse;
    ASSERT_EQ(Render(2), 0);
    EXPECT_EQ(Context().wideSearch, c.wide) << c.quality << " " << c.disperse;
    EXPECT_EQ(Context().disperseHalf, c.disperseHalf) << c.disperse;
  }
}

TEST_F(RenderCommand, ProgressEndIsTheLowSixteenBitsOfTheHeight) {
  struct Case {
    int32_t height, progressEnd;
  };
  // The low sixteen bits are read as signed: 40000 - 65536 = -25536, and 65537 - 65536 = 1.
  const Case cases[] = {{48, 48}, {40000, -25536}, {65537, 1}};
  for (const Case& c : cases) {
    SetLayer(1, c.height);
    ASSERT_EQ(Render(1), 0);
    const auto& call = host.calls.back();
    ASSERT_EQ(call.service, "iterate8");
    EXPECT_EQ(call.args[0], 0);
    EXPECT_EQ(call.args[1], c.progressEnd) << c.height;
    EXPECT_EQ(call.args[2], 0);  // no area: the whole output
  }
}

TEST_F(RenderCommand, StaticPlatesBuildTheGrayTable) {
  ASSERT_EQ(Render(4), 0);
  const uint8_t start[] = {190, 158, 72, 56, 48, 151, 176, 237};
  EXPECT_EQ(std::memcmp(Context().grayTable, start, sizeof start), 0);
  // Rendering pattern 3 straight after pattern 4 shows that the table starts from zeros again and
  // does not carry over.
  ASSERT_EQ(Render(3), 0);
  const uint8_t zeros[8] = {};
  EXPECT_EQ(std::memcmp(Context().grayTable, zeros, sizeof zeros), 0);
}

TEST_F(RenderCommand, CrystallizeSampleWorldSizes) {
  struct Case {
    int32_t width, height, size;
    int32_t sampleWidth, sampleHeight;
    double maxX, maxY, scaleX, scaleY;  // 16.16 sample-world units
  };
  // The maximum is the last column or row in 16.16: (64 - 1) * 65536 = 4128768. The scale is
  // sample size over layer size: 64 / 1920 * 65536 = 2184.53. The first case has two samples per
  // 60-pixel cell; 100 x 50 gets 32 x 16, more than that rule would give; 7 x 3 stays at the
  // layer's own size.
  const Case cases[] = {
      {1920, 1080, 60, 64, 36, 4128768.0, 2293760.0, 2184.5333333333333, 2184.5333333333333},
      {100, 50, 60, 32, 16, 2031616.0, 983040.0, 20971.52, 20971.52},
      {40, 30, 2, 40, 30, 2555904.0, 1900544.0, 65536.0, 65536.0},
      {7, 3, 60, 7, 3, 393216.0, 131072.0, 65536.0, 65536.0},
  };
  for (const Case& c : cases) {
    SetLayer(c.width, c.height);
    host.Param(kParamSize).u.slider.value = c.size * 65536;
    ASSERT_EQ(Render(5), 0);
    EXPECT_EQ(host.calls[0].service, "newWorld");
    EXPECT_EQ(host.calls[0].args, (std::vector<int64_t>{c.sampleWidth, c.sampleHeight, 0}));
    EXPECT_EQ(Context().sampleMaxX, c.maxX) << c.width;
    EXPECT_EQ(Context().sampleMaxY, c.maxY) << c.width;
    EXPECT_DOUBLE_EQ(Context().sampleScaleX, c.scaleX) << c.width;
    EXPECT_DOUBLE_EQ(Context().sampleScaleY, c.scaleY) << c.width;
    // Only the pointer's value is checked. The world behind it is already disposed of by now, as
    // the LiveWorlds() check confirms, so it must not be dereferenced.
    EXPECT_NE(Context().sampleParams.sourceWorld, nullptr);
    EXPECT_EQ(Context().sampleParams.edgeMode, 0);
    EXPECT_EQ(host.LiveWorlds(), 0u);
  }
}

TEST_F(RenderCommand, FailuresReleaseWhatWasAcquired) {
  struct Case {
    int32_t pattern;
    const char* failing;
    int32_t expected;
    std::vector<std::string> sequence;
  };
  const Case cases[] = {
      {5, "newWorld", 77, {"newWorld"}},
      {11, "copyWorld", 77, {"newWorld", "copyWorld", "disposeWorld"}},
      {5, "iterate8", 77, {"newWorld", "copyWorld", "acquireSuite", "iterate8", "disposeWorld"}},
      {5,
       "disposeWorld",
       77,
       {"newWorld", "copyWorld", "acquireSuite", "iterate8", "disposeWorld"}},
      {1, "iterate8", 77, {"acquireSuite", "iterate8"}},
      {13, "iterate8", 77, {"acquireSuite", "iterate8"}},
      // The row-iteration suite is optional: a host that fails to grant it
      // gets the per-pixel iteration and no error.
      {1, "acquireSuite", 0, {"acquireSuite", "iterate8"}},
      {11,
       "acquireSuite",
       0,
       {"newWorld", "copyWorld", "acquireSuite", "iterate8", "disposeWorld"}},
  };
  for (const Case& c : cases) {
    // A new host for each case keeps an injected failure, or a world left behind by a failed
    // disposal, out of the next one. It borrows the fixture's input layer and output.
    RecordingHost fresh;
    fresh.Start();
    fresh.values[kParamInputLayer].u.layer = host.values[kParamInputLayer].u.layer;
    fresh.values[kParamPattern].u.popup.value = c.pattern;
    fresh.calls.clear();
    fresh.FailOn(c.failing, 1);
    EXPECT_EQ(fresh.Run(kCmdRender, fresh.list.data(), &output), c.expected) << c.failing;
    EXPECT_EQ(fresh.Sequence(), c.sequence) << c.failing;
    // When disposal itself is the call that fails, the world cannot be expected to be gone.
    if (std::string(c.failing) != "disposeWorld") {
      EXPECT_EQ(fresh.LiveWorlds(), 0u);
    }
    EXPECT_EQ(fresh.out.outFlags & 0x100, 0);  // render failures carry no message
  }
}

TEST_F(RenderCommand, ASamplingFailureEndsTheRenderWithItsStatus) {
  // 123 differs from the 77 of the other failures, so the status has to come from the fifth sample
  // call itself.
  host.FailOn("sample", 5, 123);
  EXPECT_EQ(Render(5), 123);
  EXPECT_EQ(host.LiveWorlds(), 0u);
}

}  // namespace
