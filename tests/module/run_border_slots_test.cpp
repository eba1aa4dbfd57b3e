// The row forms search each run of pixels in one base cell over only the
// slots it can need for its border measures. This checks every pixel of
// every run against a search over every slot: the nearest border's measure
// and slot under both tie rules, and the sum of bumps within 0.5, on
// lattices with ties (points at the centres, coarse jitter), coincident
// points, runs of every length, and a host root that is off by up to 1e-12.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "patterns/row_borders.h"
#include "render/render_pattern.h"
#include "test_context.h"

namespace {

using mosset::testing::FakeHost;
using mosset::testing::MakeContext;

// A root within 1e-12 of the true one, off one way or the other by the
// argument's bits: what the host contract allows.
double SloppyRoot(double v) {
  const double r = std::sqrt(v);
  return (std::bit_cast<uint64_t>(v) >> 3) % 3 == 0 ? r : r * (1.0 + ((v > 0.7) ? 9e-13 : -9e-13));
}

struct Reference {
  double best[2];  // lowest slot wins a tie, highest slot wins
  int32_t slot[2];
  int32_t nearest;
  double sum;  // bumps within 0.5
};

// Every slot but the nearest, in slot order, with the row forms' operations.
Reference SearchAll(const CellRenderContext* ctx, int32_t x, int32_t y) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  const int32_t count = MeasureNeighborhood(sx, sy, nb, ctx);
  const int32_t n = nb.nearest;
  Reference r{{kSearchStart, kSearchStart}, {0, n}, n, 0.0};
  for (int32_t k = 0; k < count; ++k) {
    if (k == n) continue;
    const double dy = nb.y[k] - nb.y[n], dx = nb.x[k] - nb.x[n];
    const double t = (nb.d[k] - nb.d[n]) / HostSqrt(ctx, dy * dy + dx * dx);
    if (t < r.best[0]) {
      r.best[0] = t;
      r.slot[0] = k;
    }
    if (t <= r.best[1]) {
      r.best[1] = t;
      r.slot[1] = k;
    }
    if (t <= 0.5) {
      const double u = 0.12 / (t + 0.1) - 0.2;
      r.sum = r.sum + (u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : (3.0 - (u + u)) * (u * u)));
    }
  }
  return r;
}

bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

template <bool kWide>
void CheckRow(const CellRenderContext* ctx, int32_t x0, int32_t y, int32_t count,
              const std::string& what) {
  std::vector<Reference> want;
  for (int32_t i = 0; i < count; ++i) want.push_back(SearchAll(ctx, x0 + i, y));
  std::vector<int> seen(static_cast<size_t>(count), 0);
  auto nearestBorder = [&](auto highestWins) {
    constexpr bool kHighest = decltype(highestWins)::value;
    NearestBorderAlongRow<kWide, kHighest, true, kHighest>(
        ctx, x0, y, count, [](int32_t, int32_t) {},
        [&](int32_t i, int32_t lanes, const RowPart* best, const PartSlots* slot,
            const PartSlots* nearest) {
          for (int32_t j = 0; j < lanes; ++j) {
            const Reference& r = want[static_cast<size_t>(i + j)];
            const std::string at = what + " x " + std::to_string(x0 + i + j);
            const int32_t p = j / kPartLanes, l = j % kPartLanes;
            ++seen[static_cast<size_t>(i + j)];
            EXPECT_EQ(nearest[p][l], r.nearest) << at;
            EXPECT_TRUE(SameBits(best[p][l], r.best[kHighest])) << at << " highest " << kHighest;
            EXPECT_EQ(slot[p][l], r.slot[kHighest]) << at << " highest " << kHighest;
          }
          return 0;
        });
  };
  nearestBorder(std::false_type{});
  nearestBorder(std::true_type{});
  BorderBumpsAlongRow<kWide>(ctx, x0, y, count, [&](int32_t i, int32_t lanes, const RowPart* sum) {
    for (int32_t j = 0; j < lanes; ++j) {
      const double s = sum[j / kPartLanes][j % kPartLanes];
      ++seen[static_cast<size_t>(i + j)];
      EXPECT_TRUE(SameBits(s, want[static_cast<size_t>(i + j)].sum))
          << what << " x " << x0 + i + j << " sum";
    }
  });
  for (int32_t i = 0; i < count; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 3) << what;
}

TEST(RunBorderSlots, EveryRunMatchesTheSearchOverEverySlot) {
  std::mt19937_64 rng(2718);
  std::uniform_real_distribution<double> jitter(-1.2, 1.2);
  for (int config = 0; config < 40; ++config) {
    FakeHost host;
    host.utils.squareRoot = SloppyRoot;
    auto ctx = MakeContext(host);
    ctx->wideSearch = config & 1;
    ctx->tilingEnabled = (config & 6) == 6;
    ctx->tileCellsX = 1 + config % 4;
    ctx->tileCellsY = 1 + config % 3;
    // Points at the centres every fifth configuration (ties everywhere),
    // coarse jitter (equal and coincident points) with bit 3.
    ctx->disperseHalf = config % 5 == 0 ? 0.0 : 0.15 * (1 + config % 5);
    for (double& v : ctx->jitterTable) v = jitter(rng);
    if (config & 8) {
      for (double& v : ctx->jitterTable) v = static_cast<int>(v * 4) / 4.0;
    }
    // Cells of 1.5 to 90 pixels: runs of one pixel to runs of many groups.
    const double cell = (config & 16) ? 40.0 + 5.0 * (config % 11) : 1.5 + config % 9;
    ctx->cellSize = cell;
    ctx->invCellSize = 1.0 / cell;
    ctx->offsetX = (config & 4) ? config % 7 : config * 3.37 - 40;
    ctx->offsetY = -config * 1.25;
    double* grid = config % 3 != 2 ? BuildFeatureGrid(ctx.get(), 400, 300) : nullptr;
    std::uniform_int_distribution<int> start(-60, 300), length(1, 260), row(-30, 320);
    for (int run = 0; run < 12; ++run) {
      const int32_t x0 = start(rng), y = row(rng), count = length(rng);
      const std::string what = "config " + std::to_string(config) + " y " + std::to_string(y);
      if (ctx->wideSearch) {
        CheckRow<true>(ctx.get(), x0, y, count, what);
      } else {
        CheckRow<false>(ctx.get(), x0, y, count, what);
      }
      if (::testing::Test::HasFailure()) break;
    }
    delete[] grid;
    if (::testing::Test::HasFailure()) return;
  }
}

// The plan does leave slots out, so the check above is not against itself:
// runs across a whole cell keep about half of them.
TEST(RunBorderSlots, LeavesOutAboutHalfTheSlotsOfARunAcrossACell) {
  FakeHost host;
  auto ctx = MakeContext(host);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  for (double& v : ctx->jitterTable) v = jitter(rng);
  ctx->disperseHalf = 0.5;
  for (const bool wide : {false, true}) {
    const int32_t count = wide ? 16 : 9;
    int32_t kept[2] = {0, 0}, runs = 0;
    for (int32_t by = -6; by < 6; ++by) {
      for (int32_t bx = -6; bx < 6; ++bx, ++runs) {
        double X[16] = {}, Y[16] = {}, dy2[16] = {};
        if (wide) {
          LoadNeighborhood<true>(bx, by, X, Y, ctx.get());
        } else {
          LoadNeighborhood<false>(bx, by, X, Y, ctx.get());
        }
        const double fy = wide ? 0.3 : -0.2;
        for (int32_t k = 0; k < count; ++k) dy2[k] = (Y[k] - fy) * (Y[k] - fy);
        const double fa = wide ? 0.0 : -0.5, fb = fa + 0.98;
        kept[0] += std::popcount(wide ? RunBorderSlots<16, false>(X, Y, dy2, fa, fb, 0.0f)
                                      : RunBorderSlots<9, false>(X, Y, dy2, fa, fb, 0.0f));
        kept[1] += std::popcount(wide ? RunBorderSlots<16, true>(X, Y, dy2, fa, fb, 0.5f)
                                      : RunBorderSlots<9, true>(X, Y, dy2, fa, fb, 0.5f));
      }
    }
    for (const int32_t k : kept) EXPECT_LT(k, runs * (wide ? 7 : 6)) << "wide " << wide;
  }
}

}  // namespace
