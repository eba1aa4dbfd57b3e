// The searches take shortcuts (a per-frame grid of feature offsets, minimum
// reductions instead of a compare chain). This checks them against a plain
// slot-by-slot transcription of the rules on many points, ties included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lattice/feature_search.h"
#include "lattice/row_search.h"
#include "patterns/run_nearest_two.h"
#include "render/render_pattern.h"
#include "test_context.h"

namespace {

using mosset::testing::FakeHost;
using mosset::testing::MakeContext;

// Slots number the block row by row, starting at the cell up and left of the base cell: 4 x 4
// cells when wide, else 3 x 3. The base cell itself is slot 5 when wide (5 % 4 - 1 = 0, 5 / 4 - 1
// = 0) and slot 4 otherwise. The point is worked out from the jitter table directly, never from
// the grid, so it can serve to check the grid.
void ReferenceFeaturePoint(int32_t cx, int32_t cy, int32_t k, double& x, double& y,
                           const CellRenderContext* ctx) {
  const int32_t dx = ctx->wideSearch ? k % 4 - 1 : k % 3 - 1;
  const int32_t dy = ctx->wideSearch ? k / 4 - 1 : k / 3 - 1;
  int64_t nx = cx + dx, ny = cy + dy;
  if (ctx->tilingEnabled) {
    // % keeps the sign of its left operand, hence the second step: with 3 tiles, cell -1 gives -1,
    // then 2, then 2, so it repeats cell 2.
    nx = ((nx % ctx->tileCellsX) + ctx->tileCellsX) % ctx->tileCellsX;
    ny = ((ny % ctx->tileCellsY) + ctx->tileCellsY) % ctx->tileCellsY;
  }
  // Only the table lookup uses the wrapped cell. The unwrapped dx and dy are added, so a repeated
  // tile's point still lands in its own place relative to the base cell.
  x = ctx->jitterTable[CellIndex(nx, ny)] * ctx->disperseHalf + dx;
  y = ctx->jitterTable[CellIndex(nx + 17, ny + 29)] * ctx->disperseHalf + dy;
}

// f1, f2 and D are squared distances. The arrays are sized for the wide block; a narrow search
// fills just the first 9 entries.
struct Reference {
  double f1, f2;
  int32_t slot1, slot2, nearest, bx, by;
  double X[16], Y[16], D[16];
};

Reference ReferenceSearch(double sx, double sy, const CellRenderContext* ctx) {
  Reference r{};
  const int32_t count = ctx->wideSearch ? 16 : 9;
  const SearchFrame f = MeasureFrame(sx, sy, ctx->wideSearch);
  r.bx = f.bx;
  r.by = f.by;
  // The narrow search measures its two nearest from a position recomputed from sx and sy, while D
  // below uses the frame's fx and fy. The two are kept apart because the comparison is by bits and
  // a different rounding would show.
  const double fx2 = ctx->wideSearch ? f.fx : (sx - f.bx) - 0.5;
  const double fy2 = ctx->wideSearch ? f.fy : (sy - f.by) - 0.5;
  r.f1 = r.f2 = 99999.0;
  double best = 99999.0;
  for (int32_t k = 0; k < count; ++k) {
    ReferenceFeaturePoint(f.bx, f.by, k, r.X[k], r.Y[k], ctx);
    const double d = (fy2 - r.Y[k]) * (fy2 - r.Y[k]) + (fx2 - r.X[k]) * (fx2 - r.X[k]);
    // The old nearest must move down to second before f1 is overwritten. Strict comparisons let
    // the lowest slot win a tie, and an equal later one becomes second: for distances 2, 1, 1 the
    // result is slot 1, then slot 2, with f1 = f2 = 1.
    if (d < r.f1) {
      r.slot2 = r.slot1;
      r.f2 = r.f1;
      r.f1 = d;
      r.slot1 = k;
    } else if (d < r.f2) {
      r.f2 = d;
      r.slot2 = k;
    }
    r.D[k] = (r.Y[k] - f.fy) * (r.Y[k] - f.fy) + (r.X[k] - f.fx) * (r.X[k] - f.fx);
    // The nearest slot by D is tracked separately from slot1, again with the lowest slot winning a
    // tie.
    if (r.D[k] < best) {
      best = r.D[k];
      r.nearest = k;
    }
  }
  return r;
}

// The lattice of one random configuration: block size, tiling, disperse and
// jitter table from its bits. Every fourth configuration puts the points at
// the centres (many ties); with bit 8, coarse jitter values make equal
// distances likely.
void RandomiseLattice(CellRenderContext* ctx, int config, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> jitter(-1.2, 1.2);
  ctx->wideSearch = config & 1;
  ctx->tilingEnabled = config & 2;
  ctx->tileCellsX = 1 + config % 5;
  ctx->tileCellsY = 1 + config % 3;
  // Zero when bit 4 is set or config is a multiple of 7, else 0.25 to 1.5: config 9 gives 0.25 * 2
  // = 0.5.
  ctx->disperseHalf = (config & 4) ? 0.0 : 0.25 * (config % 7);
  for (double& v : ctx->jitterTable) v = jitter(rng);
  if (config & 8) {
    // The cast truncates towards zero, leaving quarters: 0.9 becomes 3 / 4 = 0.75 and -0.9 becomes
    // -0.75.
    for (double& v : ctx->jitterTable) v = static_cast<int>(v * 4) / 4.0;
  }
}

TEST(SearchEquivalence, MatchesTheSlotBySlotRulesBitForBit) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> jitter(-1.2, 1.2);
  for (int config = 0; config < 48; ++config) {
    FakeHost host;
    auto ctx = MakeContext(host);
    RandomiseLattice(ctx.get(), config, rng);
    ctx->offsetX = config * 3.5 - 40;
    ctx->offsetY = -config * 1.25;
    ctx->invCellSize = 1.0 / (4.0 + config % 5);
    // Built once the lattice and geometry are set, since it is derived from them. Every third
    // configuration goes without, to test the searches with no grid. The test owns the array and
    // frees it below; delete[] on null does nothing.
    double* grid = (config % 3 != 2) ? BuildFeatureGrid(ctx.get(), 90, 70) : nullptr;

    std::uniform_int_distribution<int> pixel(-30, 120);
    for (int i = 0; i < 4000; ++i) {
      // Quarter-cell positions hit borders and corners exactly.
      const double sx = (i % 2) ? (pixel(rng) - ctx->offsetX) * ctx->invCellSize
                                : std::floor(jitter(rng) * 40) / 4.0;
      // Odd rounds take whole pixels from -30 to 120, on both sides of the 90 x 70 frame. Even
      // rounds take multiples of 0.25 from -12 to 11.75, already in cell units.
      const double sy = (i % 2) ? (pixel(rng) - ctx->offsetY) * ctx->invCellSize
                                : std::floor(jitter(rng) * 40) / 4.0;
      const Reference ref = ReferenceSearch(sx, sy, ctx.get());
      double f1, f2;
      int32_t s1, s2;
      FindNearestTwo(sx, sy, f1, f2, s1, s2, ctx.get());
      // Comparing the eight bytes is stricter than ==, which would accept -0.0 for 0.0.
      ASSERT_EQ(std::memcmp(&f1, &ref.f1, 8), 0) << sx << "," << sy;
      ASSERT_EQ(std::memcmp(&f2, &ref.f2, 8), 0) << sx << "," << sy;
      ASSERT_EQ(s1, ref.slot1) << sx << "," << sy;
      ASSERT_EQ(s2, ref.slot2) << sx << "," << sy;

      Neighborhood nb;
      const int32_t count = MeasureNeighborhood(sx, sy, nb, ctx.get());
      ASSERT_EQ(nb.nearest, ref.nearest);
      ASSERT_EQ(nb.bx, ref.bx);
      ASSERT_EQ(nb.by, ref.by);
      // Only the first count slots are compared, 9 or 16; the rest of the arrays means nothing in
      // a narrow search.
      ASSERT_EQ(std::memcmp(nb.x, ref.X, count * 8), 0);
      ASSERT_EQ(std::memcmp(nb.y, ref.Y, count * 8), 0);
      ASSERT_EQ(std::memcmp(nb.d, ref.D, count * 8), 0);
    }
    delete[] grid;
  }
}

// The search of each base cell's run over the slots it keeps, against the
// point search: distances and slots, ties included.
template <bool kWide>
void CheckKeptSlotRuns(const CellRenderContext* ctx, int32_t x0, int32_t y, int32_t count) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  BaseCellRunsAlongRow<kWide>(
      ctx, x0, y, count,
      [&](int32_t i, int32_t end, int32_t bx, int32_t, const double* X, const double* dy2) {
        RunSlots<kCount> kept;
        // The slots to keep are chosen from the positions of the run's first and last pixels
        // alone. Within one base cell the position only moves one way along the row, so those two
        // bound all the pixels between.
        KeepNearestTwoSlots<kCount>(X, dy2, RowPartFx<kWide>(ctx, x0 + i, bx)[0],
                                    RowPartFx<kWide>(ctx, x0 + end - 1, bx)[0], kept);
        // Fewer than two slots could not supply both a nearest and a second nearest.
        ASSERT_GE(kept.count, 2);
        // Groups are always computed at full width, so the last one may reach past end. The inner
        // loop's bound on g + j leaves those extra lanes unchecked.
        for (int32_t g = i; g < end; g += kRowLanes) {
          RowPart fx[kRowParts], f1[kRowParts], f2[kRowParts], s1[kRowParts], s2[kRowParts];
          for (int32_t p = 0; p < kRowParts; ++p) {
            // A group is split into parts: lane j sits in part j / kPartLanes at entry j %
            // kPartLanes, which is how the results are read back below.
            fx[p] = RowPartFx<kWide>(ctx, x0 + g + p * kPartLanes, bx);
          }
          NearestTwoOfParts<kCount>(kept, fx, f1, f2, s1, s2);
          for (int32_t j = 0; j < kRowLanes && g + j < end; ++j) {
            const double sx = (static_cast<double>(x0 + g + j) - ctx->offsetX) * ctx->invCellSize;
            const double sy = (static_cast<double>(y) - ctx->offsetY) * ctx->invCellSize;
            double r1, r2;
            int32_t slot1, slot2;
            FindNearestTwo(sx, sy, r1, r2, slot1, slot2, ctx);
            const double a = f1[j / kPartLanes][j % kPartLanes];
            const double b = f2[j / kPartLanes][j % kPartLanes];
            ASSERT_EQ(std::memcmp(&a, &r1, 8), 0) << "x " << x0 + g + j << " y " << y;
            ASSERT_EQ(std::memcmp(&b, &r2, 8), 0) << "x " << x0 + g + j << " y " << y;
            // The slots come back in the same lane type as the distances, and must be numbers
            // within the whole block, not positions in the kept list.
            ASSERT_EQ(s1[j / kPartLanes][j % kPartLanes], slot1)
                << "x " << x0 + g + j << " y " << y;
            ASSERT_EQ(s2[j / kPartLanes][j % kPartLanes], slot2)
                << "x " << x0 + g + j << " y " << y;
          }
        }
      });
}

// The row search against the point search, pixel for pixel, on runs that
// start anywhere and cross cells (and leave the grid) at any lane.
TEST(SearchEquivalence, RowSearchMatchesThePointSearchOnEveryPixel) {
  std::mt19937_64 rng(777);
  for (int config = 0; config < 32; ++config) {
    FakeHost host;
    auto ctx = MakeContext(host);
    RandomiseLattice(ctx.get(), config, rng);
    // Whole-pixel cells and offsets put pixels on borders and corners.
    ctx->offsetX = (config & 16) ? config % 5 : config * 3.37 - 40;
    ctx->offsetY = (config & 16) ? config % 3 : -config * 1.25;
    // With bit 16, cells are 2, 4, 6 or 8 pixels wide. With an offset of 1 and a cell of 2, pixel
    // 3 lands on (3 - 1) / 2 = 1.0, exactly on a border. Otherwise cells run from 1.5 to 9.5
    // pixels, the smallest of them changing base cell every pixel or two.
    ctx->invCellSize = 1.0 / ((config & 16) ? 2.0 * (1 + config % 4) : 1.5 + config % 9);
    double* grid = (config % 3 != 2) ? BuildFeatureGrid(ctx.get(), 90, 70) : nullptr;

    std::uniform_int_distribution<int> start(-40, 100), length(1, 60), row(-20, 90);
    for (int run = 0; run < 300; ++run) {
      const int32_t x0 = start(rng), y = row(rng), count = length(rng);
      // Counts how often each pixel is reported. Matching values alone would not reveal a pixel
      // that was skipped or delivered twice.
      std::vector<int> seen(static_cast<size_t>(count), 0);
      // An ASSERT in here leaves only the lambda, and the row search goes on to its next group.
      // The bounds are checked first because they guard the index into seen.
      auto check = [&](int32_t i, const double* f1, const double* f2, int32_t lanes) {
        ASSERT_GE(lanes, 1);
        ASSERT_LE(i + lanes, count);
        for (int32_t j = 0; j < lanes; ++j) {
          ++seen[static_cast<size_t>(i + j)];
          // The pixel's position is worked out afresh from its own x, with no stepping from its
          // neighbour, so no rounding error builds up along the run.
          const double sx = (static_cast<double>(x0 + i + j) - ctx->offsetX) * ctx->invCellSize;
          const double sy = (static_cast<double>(y) - ctx->offsetY) * ctx->invCellSize;
          double r1, r2;
          int32_t s1, s2;
          FindNearestTwo(sx, sy, r1, r2, s1, s2, ctx.get());
          const double a = f1[j], b = f2[j];
          ASSERT_EQ(std::memcmp(&a, &r1, 8), 0) << "x " << x0 + i + j << " y " << y;
          ASSERT_EQ(std::memcmp(&b, &r2, 8), 0) << "x " << x0 + i + j << " y " << y;
        }
      };
      // The block size is a template argument in the row search but is read from the context by
      // the point search, so the branch must follow wideSearch or the two would cover different
      // blocks.
      if (ctx->wideSearch) {
        NearestTwoAlongRow<true>(ctx.get(), x0, y, count, check);
      } else {
        NearestTwoAlongRow<false>(ctx.get(), x0, y, count, check);
      }
      for (int32_t i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << i;

      // The form with slots: the same distances, the point search's slots
      // (ties included) and its base cell.
      std::fill(seen.begin(), seen.end(), 0);
      int32_t cellX = 0, cellY = 0;
      // Remembers the base cell last announced. The checks below rely on the search calling this
      // before it reports any group of that cell.
      auto cell = [&](int32_t bx, int32_t by) {
        cellX = bx;
        cellY = by;
      };
      auto checkSlots = [&](int32_t i, const double* f1, const double* f2, const int32_t* slot1,
                            const int32_t* slot2, int32_t lanes) {
        ASSERT_GE(lanes, 1);
        ASSERT_LE(i + lanes, count);
        for (int32_t j = 0; j < lanes; ++j) {
          ++seen[static_cast<size_t>(i + j)];
          const double sx = (static_cast<double>(x0 + i + j) - ctx->offsetX) * ctx->invCellSize;
          const double sy = (static_cast<double>(y) - ctx->offsetY) * ctx->invCellSize;
          double r1, r2;
          int32_t s1, s2, bx, by;
          FindNearestTwo(sx, sy, r1, r2, s1, s2, bx, by, ctx.get());
          const double a = f1[j], b = f2[j];
          ASSERT_EQ(std::memcmp(&a, &r1, 8), 0) << "x " << x0 + i + j << " y " << y;
          ASSERT_EQ(std::memcmp(&b, &r2, 8), 0) << "x " << x0 + i + j << " y " << y;
          ASSERT_EQ(slot1[j], s1) << "x " << x0 + i + j << " y " << y;
          ASSERT_EQ(slot2[j], s2) << "x " << x0 + i + j << " y " << y;
          // A slot number only identifies a point together with its base cell, so the cells have
          // to agree as well.
          ASSERT_EQ(cellX, bx) << "x " << x0 + i + j << " y " << y;
          ASSERT_EQ(cellY, by) << "x " << x0 + i + j << " y " << y;
        }
      };
      if (ctx->wideSearch) {
        NearestTwoSlotsAlongRow<true>(ctx.get(), x0, y, count, cell, checkSlots);
      } else {
        NearestTwoSlotsAlongRow<false>(ctx.get(), x0, y, count, cell, checkSlots);
      }
      for (int32_t i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << i;

      // The same over only the slots each run keeps.
      if (ctx->wideSearch) {
        CheckKeptSlotRuns<true>(ctx.get(), x0, y, count);
      } else {
        CheckKeptSlotRuns<false>(ctx.get(), x0, y, count);
      }
    }
    delete[] grid;
  }
}

}  // namespace
