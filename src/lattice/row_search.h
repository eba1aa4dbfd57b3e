// Row forms of the nearest-two search: the pixels of a run of one row in
// vector lanes. Each base cell's feature points and each row's (fy - Y)² are
// formed once; every pixel then takes the same IEEE operations, in the same
// order, as the per-pixel search, so the results are the same bits.
#pragma once

#include "lattice/feature_search.h"

// Lane vectors pass only between functions of internal linkage, all inlined,
// so the calling convention GCC warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight pixels of a row, one per lane; the baseline build splits the lanes
// into pairs, the AVX2 build into fours.
typedef double RowLanes __attribute__((vector_size(64)));
enum { kRowLanes = 8 };

static inline RowLanes LaneMin(RowLanes a, RowLanes b) {
  return a < b ? a : b;
}
static inline RowLanes LaneMax(RowLanes a, RowLanes b) {
  return a > b ? a : b;
}

// The base cell of a sample point on one axis, as the search forms it.
template <bool kWide>
static inline int32_t SearchBaseCell(double s) {
  return kWide ? FloorToCell(s - 0.5) : FloorToCell(s);
}

// F1 and F2 (squared distances to the nearest and second-nearest feature
// points) of pixels x0 .. x0 + count - 1 of row y. Calls
// emit(i, f1, f2, lanes) for pixels x0 + i .. x0 + i + lanes - 1 (lanes <= 8;
// lanes past it hold values of no pixel). Distances are finite, so the two
// smallest of each lane are the pair FindNearestTwo selects.
template <bool kWide, class Emit>
__attribute__((always_inline)) static inline void NearestTwoAlongRow(const CellRenderContext* ctx,
                                                                     int32_t x0, int32_t y,
                                                                     int32_t count, Emit&& emit) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  const double offsetX = ctx->offsetX;
  const double inv = ctx->invCellSize;
  const double sy = (static_cast<double>(y) - ctx->offsetY) * inv;
  const int32_t by = SearchBaseCell<kWide>(sy);
  const double fy =
      kWide ? (sy - 0.5) - static_cast<double>(by) : (sy - static_cast<double>(by)) - 0.5;
  const RowLanes laneOffset = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  int32_t i = 0;
  while (i < count) {
    // The run of pixels that share the base cell.
    const int32_t bx = SearchBaseCell<kWide>((static_cast<double>(x0 + i) - offsetX) * inv);
    int32_t end = i + 1;
    while (end < count &&
           SearchBaseCell<kWide>((static_cast<double>(x0 + end) - offsetX) * inv) == bx) {
      ++end;
    }
    double X[16], Y[16], dy2[16];
    LoadNeighborhood<kWide>(bx, by, X, Y, ctx);
#pragma GCC unroll 16
    for (int32_t k = 0; k < kCount; ++k) dy2[k] = (fy - Y[k]) * (fy - Y[k]);
    const double cellX = static_cast<double>(bx);
    for (int32_t g = i; g < end; g += kRowLanes) {
      // Whole pixel columns are exact in double, so lane j holds x0 + g + j.
      const RowLanes sx = ((static_cast<double>(x0 + g) + laneOffset) - offsetX) * inv;
      const RowLanes fx = kWide ? (sx - 0.5) - cellX : (sx - cellX) - 0.5;
      RowLanes ex = fx - X[0];
      RowLanes m1 = dy2[0] + ex * ex;
      RowLanes m2 = RowLanes{} + static_cast<double>(INFINITY);
#pragma GCC unroll 16
      for (int32_t k = 1; k < kCount; ++k) {
        ex = fx - X[k];
        const RowLanes d = dy2[k] + ex * ex;
        m2 = LaneMin(m2, LaneMax(m1, d));
        m1 = LaneMin(m1, d);
      }
      emit(g, m1, m2, end - g < kRowLanes ? end - g : static_cast<int32_t>(kRowLanes));
    }
    i = end;
  }
}
