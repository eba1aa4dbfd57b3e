// Row form of the neighbourhood measure: the pixels of a run of one row in
// vector lanes. Each base cell's feature points and each row's (Y - fy)² are
// formed once; every pixel then takes the same IEEE operations, in the same
// order, as MeasureNeighborhood, so D and the nearest slot are the same bits.
#pragma once

#include "lattice/feature_search.h"
#include "lattice/lane_bits.h"
#include "lattice/row_search.h"
#include "lattice/run_border_slots.h"

// One part of a run, measured over the run's kCount slots: D of every
// slot, the nearest (lowest slot of the smallest D) as a position among
// them and as a slot, and its D, lane by lane.
template <int32_t kCount>
struct MeasuredPart {
  RowPart d[kCount];
  RowPart nearestD;
  PartSlots nearest;      // position in the run's slots
  PartSlots nearestSlot;  // the neighbourhood's slot
};

// The neighbourhood of one base cell as one run searches it: the slots it
// keeps, in increasing slot order, at positions 0 .. count - 1.
struct RowCell {
  int32_t bx, by;
  int32_t count;
  int32_t slot[16];
  double x[16], y[16];  // the kept slots' feature points, as FeaturePoint gives them
};

// The slot counts a run's search is compiled for; a run that keeps fewer
// slots takes slots it could leave out as well, up to the next count.
template <int32_t kCount>
static inline int32_t RunSearchSize(int32_t kept) {
  if (kept <= 4) return 4;
  if (kept <= 5) return 5;
  if (kept <= 6) return 6;
  if (kept <= 7) return 7;
  if (kCount == 9 || kept <= 9) return 9;
  return 16;
}

// The groups of one run, pixels x0 + i .. x0 + end - 1 of base cell nb.bx,
// over its kSize slots; without kCompact they are the neighbourhood's slots
// in order.
template <int32_t kSize, bool kWide, bool kCompact, class Part, class Group>
__attribute__((always_inline)) static inline int32_t MeasureRunGroups(const CellRenderContext* ctx,
                                                                      const RowCell& nb,
                                                                      const double* dy2, int32_t x0,
                                                                      int32_t i, int32_t end,
                                                                      Part& part, Group& group) {
  const double offsetX = ctx->offsetX;
  const double inv = ctx->invCellSize;
  const double cellX = static_cast<double>(nb.bx);
  const double centreX = cellX + 0.5;
  RowPart laneSteps;
  for (int32_t j = 0; j < kPartLanes; ++j) laneSteps[j] = static_cast<double>(j);
  for (int32_t g = i; g < end; g += kRowLanes) {
    const int32_t lanes = end - g < kRowLanes ? end - g : static_cast<int32_t>(kRowLanes);
#pragma GCC unroll 4
    for (int32_t p = 0; p < kRowParts; ++p) {
      const int32_t first = p * kPartLanes;
      // Whole pixel columns (and their sums) are exact in double.
      RowPart column = laneSteps + static_cast<double>(x0 + g + first);
      const RowPart sx = (column - offsetX) * inv;
      const RowPart fx = kWide ? (sx - 0.5) - cellX : sx - centreX;
      MeasuredPart<kSize> m;
      RowPart ex = nb.x[0] - fx;
      m.d[0] = dy2[0] + ex * ex;
      RowPart smallest = m.d[0];
#pragma GCC unroll 16
      for (int32_t k = 1; k < kSize; ++k) {
        ex = nb.x[k] - fx;
        m.d[k] = dy2[k] + ex * ex;
        smallest = PartMin(m.d[k], smallest);
      }
      // The lowest slot holding the smallest distance (positions keep the
      // slots' order).
      PartSlots nearest = PartSlots{} + (kSize - 1);
      PartSlots nearestSlot = PartSlots{} + nb.slot[kSize - 1];
#pragma GCC unroll 16
      for (int32_t k = kSize - 2; k >= 0; --k) {
        const PartSlots at = m.d[k] == smallest;
        nearest = at ? PartSlots{} + k : nearest;
        if (kCompact) nearestSlot = at ? PartSlots{} + nb.slot[k] : nearestSlot;
      }
      m.nearestD = smallest;
      m.nearest = nearest;
      m.nearestSlot = kCompact ? nearestSlot : nearest;
      const int32_t rest = lanes - first;
      part(p, rest < 0 ? 0 : (rest < kPartLanes ? rest : static_cast<int32_t>(kPartLanes)),
           static_cast<const MeasuredPart<kSize>&>(m));
    }
    const int32_t status = group(g, lanes);
    if (status != 0) return status;
  }
  return 0;
}

// Measures pixels x0 .. x0 + count - 1 of row y. For every run of pixels
// that share a base cell it calls cell(bx, by) once and, in the 4 x 4
// search, keeps the slots the run can need for its border measures
// (RunBorderSlots, with kLimit those within limit; in the 3 x 3 search the
// plan costs more time than the slots it leaves out save); then, for every group of up to kRowLanes
// pixels from x0 + i on, part(p, lanes, const RowCell&, const MeasuredPart<kSize>&) for each part p
// of the group, whose first lanes lanes (0 to kPartLanes) are pixels of the run (the others are
// measured all the same), and group(i, lanes), which returns 0 or a status that ends the row and is
// returned.
template <bool kWide, bool kLimit, class Cell, class Part, class Group>
__attribute__((always_inline)) static inline int32_t MeasureAlongRow(const CellRenderContext* ctx,
                                                                     int32_t x0, int32_t y,
                                                                     int32_t count, double limit,
                                                                     Cell&& cell, Part&& part,
                                                                     Group&& group) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  const double offsetX = ctx->offsetX;
  const double inv = ctx->invCellSize;
  // The frame as MeasureFrame forms it: sy - (by + 0.5), or (sy - 0.5) - by.
  const double sy = (static_cast<double>(y) - ctx->offsetY) * inv;
  const int32_t by = SearchBaseCell<kWide>(sy);
  const double fy =
      kWide ? (sy - 0.5) - static_cast<double>(by) : sy - (static_cast<double>(by) + 0.5);
  RowCell nb;
  nb.by = by;
  int32_t i = 0;
  for (int32_t k = 0; k < 16; ++k) nb.slot[k] = k;
  auto partOf = [&](int32_t p, int32_t lanes, const auto& m) __attribute__((always_inline)) {
    part(p, lanes, static_cast<const RowCell&>(nb), m);
  };
  while (i < count) {
    const int32_t end = CellRunEnd<kWide>(ctx, x0, i, count, nb.bx);
    if (!kWide) {
      LoadNeighborhood<false>(nb.bx, by, nb.x, nb.y, ctx);
      cell(nb.bx, nb.by);
      double dy2[kCount];
#pragma GCC unroll 16
      for (int32_t k = 0; k < kCount; ++k) dy2[k] = (nb.y[k] - fy) * (nb.y[k] - fy);
      nb.count = kCount;
      const int32_t status =
          MeasureRunGroups<kCount, kWide, false>(ctx, nb, dy2, x0, i, end, partOf, group);
      if (status != 0) return status;
      i = end;
      continue;
    }
    // Slots past kCount are read by the plan's vector parts (and ignored).
    alignas(64) double X[16], Y[16], dy2[16];
    LoadNeighborhood<kWide>(nb.bx, by, X, Y, ctx);
    cell(nb.bx, nb.by);
#pragma GCC unroll 16
    for (int32_t k = 0; k < kCount; ++k) dy2[k] = (Y[k] - fy) * (Y[k] - fy);
#pragma GCC unroll 16
    for (int32_t k = kCount; k < 16; ++k) X[k] = Y[k] = dy2[k] = 0.0;
    // The run's first and last fx, as its parts form them.
    const double cellX = static_cast<double>(nb.bx);
    auto fxAt = [&](int32_t column) {
      const double sx = (static_cast<double>(column) - offsetX) * inv;
      return kWide ? (sx - 0.5) - cellX : sx - (cellX + 0.5);
    };
    uint32_t kept = RunBorderSlots<kCount, kLimit>(X, Y, dy2, fxAt(x0 + i), fxAt(x0 + end - 1),
                                                   static_cast<float>(limit));
    const int32_t size = RunSearchSize<kCount>(__builtin_popcount(kept));
    // Slots it could leave out fill the search up to its size.
    for (uint32_t spare = ~kept & ((1u << kCount) - 1);
         __builtin_popcount(kept) < size && spare != 0; spare &= spare - 1) {
      kept |= spare & (0u - spare);
    }
    double keptDy2[16];
    nb.count = 0;
    for (uint32_t bits = kept; bits != 0; bits &= bits - 1) {
      const int32_t k = __builtin_ctz(bits);
      nb.slot[nb.count] = k;
      nb.x[nb.count] = X[k];
      nb.y[nb.count] = Y[k];
      keptDy2[nb.count] = dy2[k];
      ++nb.count;
    }
    int32_t status;
    switch (size) {
      case 4:
        status = MeasureRunGroups<4, kWide, true>(ctx, nb, keptDy2, x0, i, end, partOf, group);
        break;
      case 5:
        status = MeasureRunGroups<5, kWide, true>(ctx, nb, keptDy2, x0, i, end, partOf, group);
        break;
      case 6:
        status = MeasureRunGroups<6, kWide, true>(ctx, nb, keptDy2, x0, i, end, partOf, group);
        break;
      case 7:
        status = MeasureRunGroups<7, kWide, true>(ctx, nb, keptDy2, x0, i, end, partOf, group);
        break;
      case 9:
        status = MeasureRunGroups<9, kWide, true>(ctx, nb, keptDy2, x0, i, end, partOf, group);
        break;
      default:
        status = MeasureRunGroups<kCount, kWide, true>(ctx, nb, keptDy2, x0, i, end, partOf, group);
        break;
    }
    if (status != 0) return status;
    i = end;
  }
  return 0;
}
