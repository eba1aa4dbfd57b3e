// Nearest-feature searches over the 3 x 3 (or, with wideSearch, 4 x 4)
// neighbourhood of the cell around a sample point. Distances stay squared.
#pragma once

#include "lattice/cell_lattice.h"

// The distance every search starts from.
constexpr double kSearchStart = 99999.0;

struct SearchFrame {
  int32_t bx, by;  // base cell
  double fx, fy;   // sample point relative to the base cell's centre
};

// With 16 slots the base cell is the one whose centre is the nearest at or
// below the sample point, so the offsets -1..+2 surround it evenly.
inline void BaseCellOf(double sx, double sy, bool wide, int32_t& bx, int32_t& by) {
  if (wide) {
    bx = FloorToCell(sx - 0.5);
    by = FloorToCell(sy - 0.5);
  } else {
    bx = FloorToCell(sx);
    by = FloorToCell(sy);
  }
}

// The frame as the neighbourhood measure forms it: sx - (bx + 0.5).
inline SearchFrame MeasureFrame(double sx, double sy, bool wide) {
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

// The squared distances to the nearest and second-nearest feature points and
// their slots. Of equal distances the lower slot ranks first.
inline void FindNearestTwo(double sx, double sy, double& f1, double& f2, int32_t& slot1,
                           int32_t& slot2, const CellRenderContext* ctx) {
  const bool wide = ctx->wideSearch;
  int32_t bx, by;
  double fx, fy;
  if (wide) {
    const double u = sx - 0.5;
    const double v = sy - 0.5;
    bx = FloorToCell(u);
    by = FloorToCell(v);
    fx = u - static_cast<double>(bx);
    fy = v - static_cast<double>(by);
  } else {
    bx = FloorToCell(sx);
    by = FloorToCell(sy);
    fx = (sx - static_cast<double>(bx)) - 0.5;
    fy = (sy - static_cast<double>(by)) - 0.5;
  }
  const int32_t count = wide ? 16 : 9;
  double d[16];
  for (int32_t k = 0; k < count; ++k) {
    double px, py;
    FeaturePoint(bx, by, k, px, py, ctx);
    d[k] = (fy - py) * (fy - py) + (fx - px) * (fx - px);
  }
  double best1 = kSearchStart, best2 = kSearchStart;
  int32_t s1 = 0, s2 = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (d[k] < best1) {
      s2 = s1;
      best2 = best1;
      best1 = d[k];
      s1 = k;
    } else if (d[k] < best2) {
      best2 = d[k];
      s2 = k;
    }
  }
  f1 = best1;
  f2 = best2;
  slot1 = s1;
  slot2 = s2;
}

// Every feature point of the neighbourhood with its squared distance.
struct Neighborhood {
  double x[16];
  double y[16];
  double d[16];
  int32_t nearest;
  int32_t bx, by;
};

// Fills X, Y and D for every slot, the nearest slot (lowest wins a tie) and
// the base cell; returns the slot count.
inline int32_t MeasureNeighborhood(double sx, double sy, double* X, double* Y, double* D,
                                   int32_t& nearest, int32_t& bx, int32_t& by,
                                   const CellRenderContext* ctx) {
  const SearchFrame f = MeasureFrame(sx, sy, ctx->wideSearch);
  bx = f.bx;
  by = f.by;
  const int32_t count = SlotCount(ctx);
  for (int32_t k = 0; k < count; ++k) FeaturePoint(f.bx, f.by, k, X[k], Y[k], ctx);
  double best = kSearchStart;
  int32_t n = 0;
  for (int32_t k = 0; k < count; ++k) {
    D[k] = (Y[k] - f.fy) * (Y[k] - f.fy) + (X[k] - f.fx) * (X[k] - f.fx);
    if (D[k] < best) {
      best = D[k];
      n = k;
    }
  }
  nearest = n;
  return count;
}

inline int32_t MeasureNeighborhood(double sx, double sy, Neighborhood& nb,
                                   const CellRenderContext* ctx) {
  return MeasureNeighborhood(sx, sy, nb.x, nb.y, nb.d, nb.nearest, nb.bx, nb.by, ctx);
}
