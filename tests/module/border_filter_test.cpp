// The border filter against a search that filters nothing: on neighbourhoods
// whose border measures tie to about 1e-12 relative (and to a few ulps), the slots it keeps
// give the same smallest measure and slot under both tie rules, and every
// measure within a fixed limit, in the pixel shaders' form and in the row
// forms' lanes.
#include "lattice/border_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "patterns/row_borders.h"

namespace {

// A neighbourhood as MeasureNeighborhood records it, n its nearest slot.
struct Neighbourhood {
  int32_t count = 9;
  int32_t n = 0;
  double x[16] = {}, y[16] = {}, d[16] = {};
};

// Slots other than n lie so that the border with n is at distance h[k]
// from the sample point (fx, fy): t = 2 h[k], with h[k] above the sample
// point's distance from n's point. Slots with h[k] < 0 coincide with n's
// point.
Neighbourhood Place(int32_t count, int32_t n, double fx, double fy, const std::vector<double>& h,
                    std::mt19937& rng) {
  std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
  Neighbourhood nb;
  nb.count = count;
  nb.n = n;
  nb.x[n] = 0.1;
  nb.y[n] = -0.05;
  for (int32_t k = 0; k < count; ++k) {
    if (k == n) continue;
    if (h[k] < 0.0) {
      nb.x[k] = nb.x[n];
      nb.y[k] = nb.y[n];
      continue;
    }
    const double a = angle(rng);
    const double ux = std::cos(a), uy = std::sin(a);
    const double along = (fx - nb.x[n]) * ux + (fy - nb.y[n]) * uy;
    const double length = 2.0 * (h[k] + along);
    nb.x[k] = nb.x[n] + ux * length;
    nb.y[k] = nb.y[n] + uy * length;
  }
  for (int32_t k = 0; k < count; ++k) {
    const double ey = nb.y[k] - fy, ex = nb.x[k] - fx;
    nb.d[k] = ey * ey + ex * ex;
  }
  return nb;
}

double Measure(const Neighbourhood& nb, int32_t k) {
  const double dy = nb.y[k] - nb.y[nb.n], dx = nb.x[k] - nb.x[nb.n];
  return (nb.d[k] - nb.d[nb.n]) / std::sqrt(dy * dy + dx * dx);
}

struct Smallest {
  double value = 99999.0;
  int32_t slot = -1;
};

// The smallest measure over the slots of mask, ties to the lowest slot or
// with highestWins to the highest; NaN changes nothing.
Smallest SmallestOver(const Neighbourhood& nb, uint32_t mask, bool highestWins) {
  Smallest best;
  for (int32_t k = 0; k < nb.count; ++k) {
    if (((mask >> k) & 1u) == 0) continue;
    const double t = Measure(nb, k);
    if (highestWins ? t <= best.value : t < best.value) best = {t, k};
  }
  return best;
}

uint32_t AllBut(const Neighbourhood& nb) {
  return ((1u << nb.count) - 1) & ~(1u << nb.n);
}

// The slots the row forms' filter keeps in lane 0, all lanes holding nb.
uint32_t RowCandidates(const Neighbourhood& nb, double limitSquared) {
  RowCell cell{};
  std::memcpy(cell.x, nb.x, sizeof cell.x);
  std::memcpy(cell.y, nb.y, sizeof cell.y);
  RowPairTable table;
  ClearPairs(table);
  RowPart a[16], approx[16], bound;
  uint64_t word = 0;
  auto run = [&](auto count) {
    constexpr int32_t kCount = decltype(count)::value;
    MeasuredPart<kCount> m;
    for (int32_t k = 0; k < kCount; ++k) m.d[k] = RowPart{} + nb.d[k];
    m.nearestD = RowPart{} + nb.d[nb.n];
    m.nearest = PartSlots{} + nb.n;
    FillPairRow<kCount>(table, cell, nb.n);
    word =
        limitSquared < 0.0
            ? FilterBorders<kCount, false>(table, m, nb.n, PartSlots{} - 1, 0.0, a, approx, bound)
            : FilterBorders<kCount, true>(table, m, nb.n, PartSlots{} - 1, FixedBound(limitSquared),
                                          a, approx, bound);
  };
  if (nb.count == 16) {
    run(std::integral_constant<int32_t, 16>{});
  } else {
    run(std::integral_constant<int32_t, 9>{});
  }
  uint32_t mask = 0;
  for (int32_t k = 0; k < nb.count; ++k)
    mask |= static_cast<uint32_t>((word >> (kPartLanes * k)) & 1u) << k;
  return mask;
}

TEST(BorderFilter, KeepsWhatDecidesNearTiesAsAnUnfilteredSearchFinds) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int32_t filteredSomething = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const int32_t count = trial % 2 == 0 ? 9 : 16;
    const int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(count));
    // Some borders near the smallest at 1e-12 relative, some far, some at
    // the fixed limit 0.5, a coincident point now and then. The sample
    // point lies nearer to n's point than any border, so n is nearest.
    const double h0 = 0.01 + unit(rng) * 0.4;
    const double fx = 0.1 + (unit(rng) - 0.5) * h0, fy = -0.05 + (unit(rng) - 0.5) * h0;
    std::vector<double> h(16);
    for (double& v : h) {
      const uint32_t pick = rng() % 8;
      // Ties at about 1e-12, and at a few units in the last place, where
      // the filter's square and the measure round differently.
      const double tie = (unit(rng) - 0.5) * (trial % 4 < 2 ? 4e-12 : 8e-16);
      if (pick < 3) {
        v = h0 * (1.0 + tie);
      } else if (pick < 5) {
        v = 0.25 * (1.0 + tie);
      } else if (pick == 5 && trial % 7 == 0) {
        v = -1.0;
      } else {
        v = h0 * (1.5 + 3.0 * unit(rng));
      }
    }
    const Neighbourhood nb = Place(count, n, fx, fy, h, rng);
    const std::string what = "trial " + std::to_string(trial);

    for (const char* form : {"pixels", "rows"}) {
      const bool rows = std::string(form) == "rows";
      const uint32_t smallest =
          rows ? RowCandidates(nb, -1.0) : BorderCandidates(nb.x, nb.y, nb.d, count, n, -1.0);
      EXPECT_EQ(smallest & ~AllBut(nb), 0u) << what << " " << form;
      filteredSomething += smallest != AllBut(nb);
      for (const bool highestWins : {false, true}) {
        const Smallest all = SmallestOver(nb, AllBut(nb), highestWins);
        const Smallest kept = SmallestOver(nb, smallest, highestWins);
        ASSERT_EQ(kept.slot, all.slot) << what << " " << form << " highest " << highestWins;
        ASSERT_EQ(std::memcmp(&kept.value, &all.value, sizeof(double)), 0) << what << " " << form;
      }
      // Every measure within 0.5 (Pillow's bumps) is kept.
      const uint32_t fixed =
          rows ? RowCandidates(nb, 0.25) : BorderCandidates(nb.x, nb.y, nb.d, count, n, 0.25);
      for (int32_t k = 0; k < count; ++k) {
        if (k != n && Measure(nb, k) <= 0.5) {
          ASSERT_TRUE((fixed >> k) & 1u) << what << " " << form << " slot " << k;
        }
      }
    }
  }
  // The filter did drop slots: the comparison is not against itself.
  EXPECT_GT(filteredSomething, 1000);
}

}  // namespace
