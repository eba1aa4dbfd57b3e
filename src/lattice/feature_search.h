// Nearest-feature searches over the 3 x 3 (or, with wideSearch, 4 x 4)
// neighbourhood of the cell around a sample point. Distances stay squared.
#pragma once

#include "lattice/cell_lattice.h"
#include "lattice/search_avx2.h"

// The distance every search starts from.
static constexpr double kSearchStart = 99999.0;

struct SearchFrame {
  int32_t bx, by;  // base cell
  double fx, fy;   // sample point relative to the base cell's centre
};

// The frame as the neighbourhood measure forms it: sx - (bx + 0.5), one
// rounding of the exact offset. FindNearestTwoIn forms (sx - bx) - 0.5
// instead. The two agree except for -1 < sx < 0 (likewise sy), where
// sx - bx = sx + 1 is itself rounded; the kinds built on each search were
// made with its own form, so unifying them would change their frames there.
static inline SearchFrame MeasureFrame(double sx, double sy, bool wide) {
  SearchFrame f;
  if (wide) {
    const double u = sx - 0.5;
    const double v = sy - 0.5;
    f.bx = FloorToCell(u);
    f.by = FloorToCell(v);
    f.fx = u - static_cast<double>(f.bx);
    f.fy = v - static_cast<double>(f.by);
  } else {
    f.bx = FloorToCell(sx);
    f.by = FloorToCell(sy);
    f.fx = sx - (static_cast<double>(f.bx) + 0.5);
    f.fy = sy - (static_cast<double>(f.by) + 0.5);
  }
  return f;
}

// The two smallest of count squared distances under the order (distance,
// slot), which is what comparing strictly in slot order gives: of equal
// distances the lower slot ranks first. Found as two minimum reductions so
// there is no chain of dependent compares; distances are finite and far below
// kSearchStart.
template <int32_t kCount>
static inline void SelectNearestTwo(const double* d, double& f1, double& f2, int32_t& slot1,
                                    int32_t& slot2) {
  double m = d[0];
#pragma GCC unroll 16
  for (int32_t k = 1; k < kCount; ++k) m = d[k] < m ? d[k] : m;
  int32_t s1 = kCount - 1;
#pragma GCC unroll 16
  for (int32_t k = kCount - 2; k >= 0; --k) s1 = d[k] == m ? k : s1;
  double m2 = kSearchStart;
#pragma GCC unroll 16
  for (int32_t k = 0; k < kCount; ++k) m2 = (k != s1 && d[k] < m2) ? d[k] : m2;
  int32_t s2 = 0;
#pragma GCC unroll 16
  for (int32_t k = kCount - 1; k >= 0; --k) s2 = (k != s1 && d[k] == m2) ? k : s2;
  f1 = m;
  f2 = m2;
  slot1 = s1;
  slot2 = s2;
}

template <bool kWide>
__attribute__((always_inline)) static inline void FindNearestTwoIn(double sx, double sy, double& f1,
                                                                   double& f2, int32_t& slot1,
                                                                   int32_t& slot2, int32_t& bx,
                                                                   int32_t& by,
                                                                   const CellRenderContext* ctx) {
  double fx, fy;
  if (kWide) {
    const double u = sx - 0.5;
    const double v = sy - 0.5;
    bx = FloorToCell(u);
    by = FloorToCell(v);
    fx = u - static_cast<double>(bx);
    fy = v - static_cast<double>(by);
  } else {
    bx = FloorToCell(sx);
    by = FloorToCell(sy);
    // Not sx - (bx + 0.5), as MeasureFrame forms it: for -1 < sx < 0 the
    // difference sx - bx is rounded first, and this search's kinds were made
    // with that rounding.
    fx = (sx - static_cast<double>(bx)) - 0.5;
    fy = (sy - static_cast<double>(by)) - 0.5;
  }
#ifdef __AVX2__
  if (FindNearestTwoAvx2<kWide>(ctx, bx, by, fx, fy, f1, f2, slot1, slot2)) return;
#endif
  constexpr int32_t kCount = kWide ? 16 : 9;
  double X[16], Y[16], d[16];
  LoadNeighborhood<kWide>(bx, by, X, Y, ctx);
#pragma GCC unroll 16
  for (int32_t k = 0; k < kCount; ++k) d[k] = (fy - Y[k]) * (fy - Y[k]) + (fx - X[k]) * (fx - X[k]);
  SelectNearestTwo<kCount>(d, f1, f2, slot1, slot2);
}

// The squared distances to the nearest and second-nearest feature points and
// their slots, and the base cell the slots count from. Of equal distances the
// lower slot ranks first.
__attribute__((always_inline)) static inline void FindNearestTwo(double sx, double sy, double& f1,
                                                                 double& f2, int32_t& slot1,
                                                                 int32_t& slot2, int32_t& bx,
                                                                 int32_t& by,
                                                                 const CellRenderContext* ctx) {
  if (ctx->wideSearch) {
    FindNearestTwoIn<true>(sx, sy, f1, f2, slot1, slot2, bx, by, ctx);
  } else {
    FindNearestTwoIn<false>(sx, sy, f1, f2, slot1, slot2, bx, by, ctx);
  }
}

__attribute__((always_inline)) static inline void FindNearestTwo(double sx, double sy, double& f1,
                                                                 double& f2, int32_t& slot1,
                                                                 int32_t& slot2,
                                                                 const CellRenderContext* ctx) {
  int32_t bx, by;
  FindNearestTwo(sx, sy, f1, f2, slot1, slot2, bx, by, ctx);
}

// Every feature point of the neighbourhood with its squared distance.
struct Neighborhood {
  double x[16];
  double y[16];
  double d[16];
  int32_t nearest;
  int32_t bx, by;  // the base cell
  double fx, fy;   // the sample point in the base-cell frame
};

template <bool kWide>
__attribute__((always_inline)) static inline int32_t MeasureNeighborhoodIn(
    const SearchFrame& f, double* X, double* Y, double* D, int32_t& nearest,
    const CellRenderContext* ctx) {
  constexpr int32_t kCount = kWide ? 16 : 9;
#ifdef __AVX2__
  if (MeasureNeighborhoodAvx2<kWide>(ctx, f.bx, f.by, f.fx, f.fy, X, Y, D, nearest)) {
    return kCount;
  }
#endif
  LoadNeighborhood<kWide>(f.bx, f.by, X, Y, ctx);
#pragma GCC unroll 16
  for (int32_t k = 0; k < kCount; ++k) {
    D[k] = (Y[k] - f.fy) * (Y[k] - f.fy) + (X[k] - f.fx) * (X[k] - f.fx);
  }
  // The lowest slot of the smallest distance.
  double best = D[0];
#pragma GCC unroll 16
  for (int32_t k = 1; k < kCount; ++k) best = D[k] < best ? D[k] : best;
  int32_t n = kCount - 1;
#pragma GCC unroll 16
  for (int32_t k = kCount - 2; k >= 0; --k) n = D[k] == best ? k : n;
  nearest = n;
  return kCount;
}

// Fills X, Y and D for every slot, the nearest slot (lowest wins a tie) and
// the base cell; returns the slot count.
__attribute__((always_inline)) static inline int32_t MeasureNeighborhood(
    double sx, double sy, double* X, double* Y, double* D, int32_t& nearest, int32_t& bx,
    int32_t& by, const CellRenderContext* ctx) {
  const SearchFrame f = MeasureFrame(sx, sy, ctx->wideSearch);
  bx = f.bx;
  by = f.by;
  return ctx->wideSearch ? MeasureNeighborhoodIn<true>(f, X, Y, D, nearest, ctx)
                         : MeasureNeighborhoodIn<false>(f, X, Y, D, nearest, ctx);
}

// The same into a record that also keeps the frame.
static inline int32_t MeasureNeighborhood(double sx, double sy, Neighborhood& nb,
                                          const CellRenderContext* ctx) {
  const SearchFrame f = MeasureFrame(sx, sy, ctx->wideSearch);
  nb.bx = f.bx;
  nb.by = f.by;
  nb.fx = f.fx;
  nb.fy = f.fy;
  return ctx->wideSearch ? MeasureNeighborhoodIn<true>(f, nb.x, nb.y, nb.d, nb.nearest, ctx)
                         : MeasureNeighborhoodIn<false>(f, nb.x, nb.y, nb.d, nb.nearest, ctx);
}
