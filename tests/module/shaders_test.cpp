#include "patterns/shaders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/pattern_kinds.h"
#include "render/render_pattern.h"
#include "test_context.h"

namespace {

using mosset::testing::FakeHost;
using mosset::testing::MakeContext;

// Pixel (x, y) with a cell size of 1 and no offset samples the point (x, y).
class ShaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx = MakeContext(host); }

  Pixel8 Shade(PixelFunction8 shader, int32_t x, int32_t y, Pixel8 in = {255, 0, 0, 0}) {
    Pixel8 out{9, 9, 9, 9};
    EXPECT_EQ(shader(ctx.get(), x, y, &in, &out), 0);
    return out;
  }
  // Samples at a point given in multiples of 0.05 cells: cells of 20 pixels.
  Pixel8 ShadeAt(PixelFunction8 shader, double sx, double sy) {
    ctx->cellSize = 20.0;
    ctx->invCellSize = 0.05;
    return Shade(shader, static_cast<int32_t>(sx * 20 + 0.5), static_cast<int32_t>(sy * 20 + 0.5));
  }

  FakeHost host;
  std::unique_ptr<CellRenderContext> ctx;
};

TEST_F(ShaderTest, GreyShadersKeepTransparentPixelsAndCopyAlpha) {
  ctx->contrast = 191.25;
  for (const PatternKind& kind : kPatternKinds) {
    // The kinds without a sample world are the grey ones.
    if (kind.shader == nullptr || kind.needsSampleWorld) continue;
    const PixelFunction8 shader = kind.shader;
    Pixel8 out = Shade(shader, 3, 2, Pixel8{0, 10, 20, 30});
    EXPECT_EQ(out.alpha, 0) << kind.name;
    EXPECT_EQ(out.red, 9) << kind.name;
    EXPECT_EQ(out.green, 9) << kind.name;
    EXPECT_EQ(out.blue, 9) << kind.name;
    out = Shade(shader, 3, 2, Pixel8{17, 10, 20, 30});
    EXPECT_EQ(out.alpha, 17) << kind.name;
  }
}

TEST_F(ShaderTest, SamplePointUsesOffsetAndCellSize) {
  // offsetX 2, invCellSize 0.25, x = 10: sx = 2.0, a cell corner, where
  // Crystals sees four equidistant points and draws 0.
  ctx->offsetX = 2.0;
  ctx->offsetY = 2.0;
  ctx->invCellSize = 0.25;
  ctx->contrast = 100.0;
  EXPECT_EQ(Shade(ShadeCrystals, 10, 10).red, 0);
  EXPECT_EQ(Shade(ShadeCrystals, 12, 12).red, 100);  // cell centre: F2 - F1 = 1
}

TEST_F(ShaderTest, BubblesIsTheScaledSquaredDistance) {
  ctx->contrast = 100.0;
  EXPECT_EQ(ShadeAt(ShadeBubbles, 0.5, 0.5).red, 0);   // on a feature point
  EXPECT_EQ(ShadeAt(ShadeBubbles, 0.75, 0.5).red, 6);  // 0.0625 × 100
  EXPECT_EQ(ShadeAt(ShadeBubbles, 1.0, 1.0).red, 50);  // 0.5 × 100
}

TEST_F(ShaderTest, PillowBumpsNearBorders) {
  ctx->contrast = 100.0;
  EXPECT_EQ(ShadeAt(ShadePillow, 0.5, 0.5).red, 0);    // every border half a cell away
  EXPECT_EQ(ShadeAt(ShadePillow, 1.0, 0.5).red, 100);  // on one border only
  EXPECT_EQ(ShadeAt(ShadePillow, 1.0, 1.0).red, 255);  // a corner: three borders at t = 0
  ctx->contrast = 1000.0;
  // t = 0.1 adds about 0.352.
  EXPECT_EQ(ShadeAt(ShadePillow, 0.75 + 0.25 * 0.8, 0.5).red, 255);
  ctx->contrast = 100.0;
  EXPECT_EQ(ShadeAt(ShadePillow, 0.75 + 0.25 * 0.8, 0.5).red, 35);
  EXPECT_EQ(ShadeAt(ShadePillow, 0.75, 0.5).red, 0);  // t exactly 0.5 adds 0.0
}

TEST_F(ShaderTest, CrystalsAndCrystalsHQAgreeOnCentredPoints) {
  ctx->contrast = 100.0;
  for (auto [sx, sy] : {std::pair{0.75, 0.5}, {0.75, 0.75}}) {
    EXPECT_EQ(ShadeAt(ShadeCrystals, sx, sy).red, 50) << sx << "," << sy;
    EXPECT_EQ(ShadeAt(ShadeCrystalsHQ, sx, sy).red, 50) << sx << "," << sy;
  }
  EXPECT_EQ(ShadeAt(ShadeCrystals, 1.0, 0.5).red, 0);  // on a border
  EXPECT_EQ(ShadeAt(ShadeCrystalsHQ, 1.0, 0.5).red, 0);
}

TEST_F(ShaderTest, PlatesClipTheirLevelAndOnlyInvert) {
  for (double& v : ctx->jitterTable) v = 1.1;
  ctx->contrast = 7.25;
  for (int32_t mode : {1, 2, 3}) {
    ctx->overflowMode = mode;
    EXPECT_EQ(Shade(ShadePlates, 0, 0).red, 255);  // 1.1 × 122 + 127.5 = 261.7
    EXPECT_EQ(Shade(ShadePlatesHQ, 0, 0).red, 255);
  }
  for (int32_t mode : {5, 6, 7}) {
    ctx->overflowMode = mode;
    EXPECT_EQ(Shade(ShadePlates, 0, 0).red, 0);
  }
  for (double& v : ctx->jitterTable) v = -1.1;
  ctx->overflowMode = 1;
  EXPECT_EQ(Shade(ShadePlates, 0, 0).red, 0);
  ctx->overflowMode = 5;
  EXPECT_EQ(Shade(ShadePlates, 0, 0).red, 255);

  for (uint8_t& g : ctx->grayTable) g = 200;
  ctx->overflowMode = 1;
  EXPECT_EQ(Shade(ShadeStaticPlates, 1, 0).red, 200);
  EXPECT_EQ(Shade(ShadeStaticPlatesHQ, 1, 0).red, 200);
  ctx->overflowMode = 7;
  EXPECT_EQ(Shade(ShadeStaticPlates, 1, 0).red, 55);
}

TEST_F(ShaderTest, PlatesMixTheTwoLevelsEquallyOnABorder) {
  // Cell (0, 0) has grey 100 and cell (1, 0) grey 201; the border is x = 1.
  ctx->grayTable[CellIndexForTest(0, 0)] = 100;
  ctx->grayTable[CellIndexForTest(1, 0)] = 201;
  ctx->contrast = 5.0;
  EXPECT_EQ(ShadeAt(ShadeStaticPlates, 1.0, 0.5).red, 150);  // (100 + 201) / 2, truncated
  EXPECT_EQ(ShadeAt(ShadeStaticPlatesHQ, 1.0, 0.5).red, 150);
  // Deep inside cell (0, 0) the HQ kind is exactly its own level.
  EXPECT_EQ(ShadeAt(ShadeStaticPlatesHQ, 0.5, 0.5).red, 100);
}

TEST_F(ShaderTest, PlatesHQBlendsTheLowestOfTiedNeighbours) {
  // At a cell centre the four side neighbours tie at r = 1; slot 1, cell
  // (5, 4), is the one blended in, not slot 3, cell (4, 5).
  ctx->grayTable[CellIndexForTest(5, 5)] = 0;
  ctx->grayTable[CellIndexForTest(5, 4)] = 100;
  ctx->grayTable[CellIndexForTest(4, 5)] = 200;
  ctx->contrast = 0.1;                                        // w = 0.6
  EXPECT_EQ(ShadeAt(ShadeStaticPlatesHQ, 5.5, 5.5).red, 40);  // (0 - 100) × 0.6 + 100
}

TEST_F(ShaderTest, MixedCrystalsRampsFromMidGrey) {
  for (double& v : ctx->jitterTable) v = 0.5;
  ctx->contrast = 95.625;
  EXPECT_EQ(ShadeAt(ShadeMixedCrystals, 1.0, 0.5).red, 127);  // on a border: 127.5
  EXPECT_EQ(ShadeAt(ShadeMixedCrystals, 0.9, 0.5).red, 137);  // best 0.2: 137.0625
  for (double& v : ctx->jitterTable) v = 0.0;
  EXPECT_EQ(ShadeAt(ShadeMixedCrystals, 0.9, 0.5).red, 127);
}

TEST_F(ShaderTest, TubularWithoutDisperseIsTheSquaredDistance) {
  ctx->contrast = 382.5;
  EXPECT_EQ(ShadeAt(ShadeTubular, 0.5, 0.5).red, 0);
  EXPECT_EQ(ShadeAt(ShadeTubular, 0.75, 0.5).red, 23);  // 0.0625 × 382.5
  EXPECT_EQ(ShadeAt(ShadeTubular, 1.0, 1.0).red, 191);  // 0.5 × 382.5
}

TEST_F(ShaderTest, TubularMeasuresToShortSegments) {
  // Move the points of cells (0, 0) and (1, 0) together so the segment
  // between them is shorter than a cell; a point on its axis draws 0.
  ctx->disperseHalf = 1.0;
  ctx->jitterTable[CellIndexForTest(0, 0)] = 0.25;
  ctx->jitterTable[CellIndexForTest(1, 0)] = -0.25;
  ctx->contrast = 382.5;
  EXPECT_EQ(ShadeAt(ShadeTubular, 1.0, 0.5).red, 0);
  EXPECT_EQ(ShadeAt(ShadeTubular, 1.0, 0.75).red, 23);  // a quarter cell off the axis
}

TEST(SegmentDistance, Table) {
  FakeHost host;
  struct Case {
    double x1, y1, x2, y2, px, py, distance;
  };
  const Case cases[] = {
      {0, 0, 0.5, 0, 0.25, 0.1, 0.1},        {0, 0, 0.5, 0, 0.25, -0.1, 0.1},
      {0, 0, 0.5, 0, 0, 0.1, 2.0},           {0, 0, 0.5, 0, 0.5, 0.1, 2.0},
      {0, 0, 0.5, 0, 0.6, 0, 2.0},           {0, 0, 1, 0, 0.5, 0.1, 2.0},
      {0, 0, 0.6, 0.8, 0.3, 0.4, 2.0},       {0, 0, 0.99, 0, 0.5, 0.1, 0.1},
      {0.2, 0.3, 0.2, 0.3, 0, 0, 9999999.0}, {0, 0, 0.3, 0.4, 0.15, 0.2, 0.0},
      {0, 0, 0.3, 0.4, 0, 0.5, 0.3},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(SegmentDistance(&host.inData, c.x1, c.y1, c.x2, c.y2, c.px, c.py), c.distance,
                1e-12)
        << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2 << " @ " << c.px << "," << c.py;
  }
  EXPECT_EQ(SegmentDistance(&host.inData, 0, 0, 1, 0, 0.5, 0.1), 2.0);
  EXPECT_EQ(SegmentDistance(&host.inData, 0.2, 0.3, 0.2, 0.3, 0, 0), 9999999.0);
}

// Crystallize: cells of one pixel, sample world positions one cell = 65536.
class CrystallizeTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    ctx->sampleScaleX = ctx->sampleScaleY = 65536.0 / 20.0;  // one sample pixel per cell
    ctx->sampleMaxX = ctx->sampleMaxY = 10 * 65536.0;
  }
};

TEST_F(CrystallizeTest, BlendExamples) {
  struct Case {
    PixelFunction8 shader;
    double contrast;  // with F2 - F1 = 0.5 at (0.75, 0.5): t = contrast / 2 + 0.5
    Pixel8 c1, c2, expected;
  };
  const Case cases[] = {
      {ShadeCrystallize, 0.0, {255, 200, 100, 0}, {255, 100, 50, 0}, {255, 150, 75, 0}},
      {ShadeCrystallize, 0.5, {255, 200, 0, 0}, {0, 0, 0, 0}, {191, 200, 0, 0}},
      {ShadeCrystallizeHQ, 0.5, {255, 200, 0, 0}, {0, 0, 0, 0}, {191, 150, 0, 0}},
      {ShadeCrystallize, 0.5, {0, 200, 0, 0}, {0, 10, 10, 10}, {0, 0, 0, 0}},
      {ShadeCrystallize, 1.0, {255, 1, 2, 3}, {255, 9, 9, 9}, {255, 1, 2, 3}},  // t = 1: C1
  };
  for (const Case& c : cases) {
    host.calls.clear();
    host.colors = {c.c1, c.c2};
    ctx->contrast = c.contrast;
    const Pixel8 out = ShadeAt(c.shader, 0.75, 0.5);
    EXPECT_EQ(out.alpha, c.expected.alpha);
    EXPECT_EQ(out.red, c.expected.red);
    EXPECT_EQ(out.green, c.expected.green);
    EXPECT_EQ(out.blue, c.expected.blue);
  }
}

TEST_F(CrystallizeTest, OverwritesTransparentInputPixels) {
  host.colors = {{200, 1, 2, 3}};
  ctx->contrast = 5.0;
  const Pixel8 out = Shade(ShadeCrystallize, 1, 1, Pixel8{0, 0, 0, 0});
  EXPECT_EQ(out.alpha, 200);
  EXPECT_EQ(out.red, 1);
}

TEST_F(CrystallizeTest, SamplePositionsAreClampedAtTheEdges) {
  ctx->contrast = 5.0;
  // At (0.25, 0.25) the nearest cell is (0, 0), the second (-1, 0) or
  // (0, -1): corners at or left of the layer.
  ShadeAt(ShadeCrystallize, 0.5, 0.25);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].x, 32768);  // corner at 0: clamped up to half a pixel
  EXPECT_EQ(host.calls[0].y, 32768);
  EXPECT_EQ(host.calls[1].y, 32768);  // cell (0, -1), above the layer

  host.calls.clear();
  ShadeAt(ShadeCrystallizeHQ, 0.5, 0.25);
  ASSERT_GE(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].x, 0);
  EXPECT_EQ(host.calls[0].y, 0);

  host.calls.clear();
  ShadeAt(ShadeCrystallize, 40.5, 0.5);  // corner x 40 × 65536 > sampleMax
  EXPECT_EQ(host.calls[0].x, 10 * 65536);

  host.calls.clear();
  ctx->sampleScaleX = 1.0e9;  // a position beyond int32 still clamps to the last pixel
  ShadeAt(ShadeCrystallize, 40.5, 0.5);
  EXPECT_EQ(host.calls[0].x, 10 * 65536);
}

TEST_F(CrystallizeTest, HQTakesOneSampleDeepInsideARegion) {
  host.colors = {{255, 7, 8, 9}};
  ctx->contrast = 7.25;
  const Pixel8 out = ShadeAt(ShadeCrystallizeHQ, 0.5, 0.5);
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(out.red, 7);
}

TEST_F(CrystallizeTest, HQTakesTheHighestOfTiedNeighbours) {
  ctx->contrast = 0.0;  // w = 0.5: always blended
  ShadeAt(ShadeCrystallizeHQ, 0.5, 0.5);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[1].x, 0);  // slot 7: cell (0, 1)
  EXPECT_EQ(host.calls[1].y, 65536);
}

TEST_F(CrystallizeTest, AFailedSampleEndsThePixelWithItsStatus) {
  ctx->contrast = 0.0;
  for (int32_t failing : {0, 1}) {
    for (PixelFunction8 shader : {ShadeCrystallize, ShadeCrystallizeHQ}) {
      host.calls.clear();
      host.failOnCall = failing;
      Pixel8 in{255, 0, 0, 0}, out{};
      ctx->cellSize = 20.0;
      ctx->invCellSize = 0.05;
      EXPECT_EQ(shader(ctx.get(), 13, 12, &in, &out), host.failCode);
    }
  }
  // Crystallize always makes both calls, even after the first failed.
  host.calls.clear();
  host.failOnCall = 0;
  Pixel8 in{255, 0, 0, 0}, out{};
  ShadeCrystallize(ctx.get(), 3, 2, &in, &out);
  EXPECT_EQ(host.calls.size(), 2u);
}

// The row form samples each cell once for the pixels of its run, yet ends
// like the pixel iteration: at the first pixel whose sample fails, with the
// status of that pixel's first failed sample (C1 before C2), the pixels
// before it drawn and the rest left as they were.
TEST_F(CrystallizeTest, TheRowFormStopsAtTheFirstFailedPixelWithItsStatus) {
  ctx->cellSize = 20.0;
  ctx->invCellSize = 0.05;
  ctx->contrast = 5.0;
  struct Failing {
    int32_t cellX, cellY, status;
  };
  struct Case {
    const char* name;
    std::vector<Failing> failing;
    int32_t x0, count;
    int32_t status;  // the run's
  };
  const Case cases[] = {
      {"one cell", {{2, 0, 7}}, 0, 60, 7},
      {"one cell, run from inside a cell", {{2, 0, 7}}, 27, 30, 7},
      // At x 13, C1 is cell (0, 0) and C2 cell (1, 0).
      {"a pixel's two cells fail", {{0, 0, 8}, {1, 0, 7}}, 13, 40, 8},
      {"the next row's cells", {{1, 1, 3}, {2, 1, 4}}, 5, 50, 3},
      {"no cell fails", {}, 0, 60, 0},
  };
  for (const Case& c : cases) {
    host.pureSample = [&c](int32_t x, int32_t y, Pixel8* out) {
      for (const Failing& f : c.failing) {
        // Cell corners of 20 pixels at 65536 / 20 per pixel, the first
        // clamped to half a pixel.
        if (x == std::max(f.cellX * 65536, 32768) && y == std::max(f.cellY * 65536, 32768))
          return f.status;
      }
      *out = Pixel8{static_cast<uint8_t>(200 + x / 65536), static_cast<uint8_t>(x / 4096),
                    static_cast<uint8_t>(y / 4096), 7};
      return 0;
    };
    for (const Isa isa : mosset::testing::RunnableIsas()) {
      const RowFunction8 row = RowShaderFor(5, isa);  // 5: Crystallize
      std::vector<Pixel8> expected(static_cast<size_t>(c.count), Pixel8{1, 2, 3, 4});
      std::vector<Pixel8> actual = expected;
      const std::vector<Pixel8> in(static_cast<size_t>(c.count), Pixel8{255, 0, 0, 0});
      int32_t status = 0;
      for (int32_t i = 0; i < c.count && status == 0; ++i) {
        Pixel8 input = in[static_cast<size_t>(i)];
        status =
            ShadeCrystallize(ctx.get(), c.x0 + i, 12, &input, &expected[static_cast<size_t>(i)]);
      }
      EXPECT_EQ(status, c.status) << c.name;
      EXPECT_EQ(row(ctx.get(), c.x0, 12, c.count, in.data(), actual.data()), status) << c.name;
      for (int32_t i = 0; i < c.count; ++i) {
        const Pixel8& e = expected[static_cast<size_t>(i)];
        const Pixel8& a = actual[static_cast<size_t>(i)];
        EXPECT_TRUE(e.alpha == a.alpha && e.red == a.red && e.green == a.green && e.blue == a.blue)
            << c.name << " at x " << c.x0 + i;
      }
    }
  }
  host.pureSample = nullptr;
}

}  // namespace

namespace {

// The render command picks a row's pixel or row shader, from the baseline,
// AVX2 or AVX-512 build, by what the host and the processor offer, so a kind
// that draws needs all six.
TEST(PatternKinds, AKindThatDrawsHasEveryShader) {
  for (const PatternKind& kind : kPatternKinds) {
    const bool draws = kind.contrast.mode != ContrastMode::kUnchanged;
    for (const Isa isa : kIsas) {
      EXPECT_EQ(ShaderFor(kind.value, isa) != nullptr, draws) << kind.name << " " << IsaName(isa);
      EXPECT_EQ(RowShaderFor(kind.value, isa) != nullptr, draws)
          << kind.name << " " << IsaName(isa);
    }
  }
}

// MOSSET_ISA narrows the build a render uses, never widens it past what
// the processor runs; a word it does not know changes nothing.
TEST(PatternKinds, MossetIsaNarrowsTheBuildARenderUses) {
  const char* held = std::getenv("MOSSET_ISA");
  const std::string before = held != nullptr ? held : "";
  const Isa widest = ProcessorIsa();
  unsetenv("MOSSET_ISA");
  EXPECT_EQ(RenderIsa(), widest);
  for (const Isa isa : kIsas) {
    setenv("MOSSET_ISA", IsaName(isa), 1);
    EXPECT_EQ(RenderIsa(), isa < widest ? isa : widest) << IsaName(isa);
  }
  for (const char* word : {"", "AVX2", "avx-512", "sse2"}) {
    setenv("MOSSET_ISA", word, 1);
    EXPECT_EQ(RenderIsa(), widest) << word;
  }
  if (held != nullptr) {
    setenv("MOSSET_ISA", before.c_str(), 1);
  } else {
    unsetenv("MOSSET_ISA");
  }
}

}  // namespace
