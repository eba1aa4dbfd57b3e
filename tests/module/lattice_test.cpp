/*
 * Pins down, with exact numbers, the path from a lattice cell to its nearest feature points. Plain
 * tests first cover the arithmetic: hashing a cell to a table index, wrapping it into a tile and
 * flooring a coordinate. The fixture tests then fill a context with known tables and check that
 * feature points read the entries this hash predicts. The search tests put the points at cell
 * centres, so that distances can be worked out by hand.
 */
#include <gtest/gtest.h>

#include "lattice/cell_lattice.h"
#include "lattice/feature_search.h"
#include "test_context.h"

namespace {

using mosset::testing::FakeHost;
using mosset::testing::MakeContext;

// The rows fit one rule: swap the two 6-bit halves of the low twelve bits of a, then XOR with the
// low twelve bits of b. For (17, 29) that is 17 * 64 = 1088, and 1088 ^ 29 = 1117. The row (-1,
// -1) gives 0, which tells XOR from addition.
TEST(CellIndex, HashesLowTwelveBitsOfEachCoordinate) {
  struct Case {
    int64_t a, b;
    int32_t index;
  };
  const Case cases[] = {{0, 0, 0},
                        {1, 0, 64},
                        {0, 1, 1},
                        {64, 0, 1},
                        {0, 64, 64},
                        {-1, 0, 4095},
                        {-64, 0, 63},
                        {17, 29, 1117},
                        {0, -1, 4095},
                        {63, 63, 4095},
                        {-1, -1, 0},
                        {16, 28, 1052},
                        {4096, 0, 0},
                        {0, 3, 3},
                        {17, 32, 1120},
                        {2, 2, 130},
                        {19, 31, 1247},
                        {INT32_MIN, 0, 0},
                        {int64_t{INT32_MAX} + 17, 0, 1024}};
  for (const Case& c : cases) EXPECT_EQ(CellIndex(c.a, c.b), c.index) << c.a << "," << c.b;
}

// The result stays within 0 to tile - 1 where % would go negative: -5 % 4 is -1, plus 4 gives 3.
TEST(WrapCell, PositiveRemainder) {
  struct Case {
    int32_t c, tile, wrapped;
  };
  const Case cases[] = {{-1, 4, 3}, {-4, 4, 0},       {-5, 4, 3},
                        {4, 4, 0},  {7, 4, 3},        {0, 1, 0},
                        {-9, 1, 0}, {999, 1000, 999}, {INT32_MIN, 1000, 352}};
  for (const Case& c : cases) EXPECT_EQ(WrapCell(c.c, c.tile), c.wrapped) << c.c << " % " << c.tile;
}

// A cast truncates toward zero, so -2.5 becomes -2 and needs one subtracted, while -2.0 is already
// whole and must stay.
TEST(FloorToCell, TruncationMinusOneForNegativeFractions) {
  EXPECT_EQ(FloorToCell(-2.0), -2);
  EXPECT_EQ(FloorToCell(-2.5), -3);
  EXPECT_EQ(FloorToCell(-0.0), 0);
  EXPECT_EQ(FloorToCell(2.75), 2);
}

class LatticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = MakeContext(host);
    // Values repeat every 97 entries, but the entries compared below, such as 1052, 1117 and 1120,
    // differ from each other.
    for (int i = 0; i < kTableSize; ++i) ctx->jitterTable[i] = (i % 97) / 97.0 - 0.5;
    for (int i = 0; i < kTableSize; ++i) ctx->grayTable[i] = static_cast<uint8_t>(i * 7);
    ctx->disperseHalf = 0.5;
  }
  FakeHost host;
  std::unique_ptr<CellRenderContext> ctx;
};

TEST_F(LatticeTest, UntiledCellsShareEntriesEvery4096Cells) {
  double x1, y1, x2, y2;
  FeaturePoint(0, 0, 4, x1, y1, ctx.get());
  FeaturePoint(4096, 0, 4, x2, y2, ctx.get());
  EXPECT_EQ(x1, x2);
  EXPECT_EQ(y1, y2);
  // Cells (-1, 0), (0, -1) and (63, 63) all take entry 4095 for x, jitter and grey.
  for (auto [cx, cy] : {std::pair{-1, 0}, {0, -1}, {63, 63}}) {
    EXPECT_EQ(CellJitterValue(cx, cy, 4, ctx.get()), ctx->jitterTable[4095]);
    EXPECT_EQ(CellGrayValue(cx, cy, 4, ctx.get()), ctx->grayTable[4095]);
  }
  double x, y;
  FeaturePoint(0, 0, 4, x, y, ctx.get());
  // The y jitter hashes the cell shifted by (17, 29): (0, 0) reads entry 1117, and (-1, -1)
  // becomes (16, 28) and reads 1052.
  EXPECT_EQ(y, ctx->jitterTable[1117] * 0.5);
  FeaturePoint(-1, -1, 4, x, y, ctx.get());
  EXPECT_EQ(x, ctx->jitterTable[0] * 0.5);
  EXPECT_EQ(y, ctx->jitterTable[1052] * 0.5);
}

TEST_F(LatticeTest, TilingWrapsTableEntriesButNotPositions) {
  ctx->tilingEnabled = true;
  ctx->tileCellsX = ctx->tileCellsY = 4;
  double x, y;
  // Slot 2 of base (3, 0) is cell (4, -1), which wraps to (0, 3).
  FeaturePoint(3, 0, 2, x, y, ctx.get());
  EXPECT_EQ(x, 1 + ctx->jitterTable[3] * 0.5);
  // The shift follows the wrap: (0, 3) becomes (17, 32), entry 1120.
  EXPECT_EQ(y, -1 + ctx->jitterTable[1120] * 0.5);
  EXPECT_EQ(CellJitterValue(3, 0, 2, ctx.get()), ctx->jitterTable[3]);

  // A tile of one cell puts every feature point at the same place in its cell.
  ctx->tileCellsX = ctx->tileCellsY = 1;
  double x0, y0;
  FeaturePoint(0, 0, 4, x0, y0, ctx.get());
  for (auto [cx, cy] : {std::pair{5, -3}, {-100, 77}, {1, 1}}) {
    FeaturePoint(cx, cy, 4, x, y, ctx.get());
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
  }
}

// In the 4 x 4 block slot k has the offset (k % 4 - 1, k / 4 - 1), so 15 is (2, 2) and 9 is (0,
// 1).
TEST_F(LatticeTest, WideNeighbourhoodSlots) {
  ctx->wideSearch = true;
  double x, y;
  FeaturePoint(0, 0, 15, x, y, ctx.get());  // cell (2, 2)
  EXPECT_EQ(x, 2 + ctx->jitterTable[130] * 0.5);
  EXPECT_EQ(y, 2 + ctx->jitterTable[1247] * 0.5);

  int32_t cx = 0, cy = 0;
  NeighborOffset(cx, cy, 9, ctx.get());
  EXPECT_EQ(cx, 0);
  EXPECT_EQ(cy, 1);
  ctx->wideSearch = false;
  cx = cy = 0;
  NeighborOffset(cx, cy, 9, ctx.get());  // beyond the 3 x 3 block: unchanged
  EXPECT_EQ(cx, 0);
  EXPECT_EQ(cy, 0);
  NeighborOffset(cx, cy, -1, ctx.get());
  EXPECT_EQ(cx, 0);
  EXPECT_EQ(cy, 0);
}

// The base (12, -7) does not show in the results, because positions are relative to the base cell.
TEST_F(LatticeTest, NoDisperseMeansCellCentres) {
  ctx->disperseHalf = 0.0;
  for (int32_t k = 0; k < 9; ++k) {
    double x, y;
    FeaturePoint(12, -7, k, x, y, ctx.get());
    EXPECT_EQ(x, k % 3 - 1);
    EXPECT_EQ(y, k / 3 - 1);
  }
}

// Searches with feature points at the cell centres.
struct SearchCase {
  bool wide;
  double sx, sy;
  // Squared distances: half a cell away on both axes is 0.25 + 0.25 = 0.5.
  double f1, f2;
  int32_t slot1, slot2;
  int32_t bx, by;
};

class SearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchTest, NearestTwoAndNeighbourhoodAgree) {
  const SearchCase& c = GetParam();
  FakeHost host;
  auto ctx = MakeContext(host);
  ctx->wideSearch = c.wide;
  double f1, f2;
  int32_t s1 = -1, s2 = -1;
  FindNearestTwo(c.sx, c.sy, f1, f2, s1, s2, ctx.get());
  EXPECT_EQ(f1, c.f1);
  EXPECT_EQ(f2, c.f2);
  EXPECT_EQ(s1, c.slot1);
  EXPECT_EQ(s2, c.slot2);

  Neighborhood nb;
  EXPECT_EQ(MeasureNeighborhood(c.sx, c.sy, nb, ctx.get()), c.wide ? 16 : 9);
  EXPECT_EQ(nb.nearest, c.slot1);
  EXPECT_EQ(nb.bx, c.bx);
  EXPECT_EQ(nb.by, c.by);
  EXPECT_EQ(nb.d[nb.nearest], c.f1);
}

// On equal distances the lower slot wins: at (0.5, 0.5) slots 1, 3, 5 and 7 all lie at 1.0, and
// slot 1 comes second. The wide base is taken from the coordinate less 0.5, so 0.0 gives base -1.
INSTANTIATE_TEST_SUITE_P(
    CellCentres, SearchTest,
    ::testing::Values(SearchCase{false, 0.5, 0.5, 0.0, 1.0, 4, 1, 0, 0},
                      SearchCase{false, 0.0, 0.0, 0.5, 0.5, 0, 1, 0, 0},
                      SearchCase{false, -0.25, 2.0, 0.3125, 0.3125, 1, 4, -1, 2},
                      SearchCase{true, 0.0, 0.0, 0.5, 0.5, 5, 6, -1, -1},
                      SearchCase{true, 0.25, -0.25, 0.125, 0.625, 6, 5, -1, -1},
                      SearchCase{false, -2.0, -2.5, 0.25, 0.25, 3, 4, -2, -3}));

// The fraction is measured from the centre of the base cell: -2.0 - (-2) - 0.5 = -0.5.
TEST(SearchFrame, NegativeWholeAndHalfCoordinates) {
  const SearchFrame whole = MeasureFrame(-2.0, -2.5, false);
  EXPECT_EQ(whole.bx, -2);
  EXPECT_EQ(whole.fx, -0.5);
  EXPECT_EQ(whole.by, -3);
  EXPECT_EQ(whole.fy, 0.0);
}

}  // namespace
