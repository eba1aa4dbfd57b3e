// Row forms of the nearest-two search: the pixels of a run of one row in
// vector lanes. Each base cell's feature points and each row's (fy - Y)² are
// formed once; every pixel then takes the same IEEE operations, in the same
// order, as the per-pixel search, so the results are the same bits.
#pragma once

#include <math.h>

#include "lattice/feature_search.h"

// Lane vectors pass only between functions of internal linkage, all inlined,
// so the calling convention GCC warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight pixels of a row per step, in vectors of the build's native width
// (two lanes in the baseline build, four with AVX2, all eight with AVX-512),
// so the operations on them stay single instructions.
#if defined(__AVX512F__)
typedef double RowPart __attribute__((vector_size(64)));
#elif defined(__AVX2__)
typedef double RowPart __attribute__((vector_size(32)));
#else
typedef double RowPart __attribute__((vector_size(16)));
#endif
enum {
  kRowLanes = 8,
  kPartLanes = static_cast<int>(sizeof(RowPart) / sizeof(double)),
  kRowParts = kRowLanes / kPartLanes
};

// Unaligned loads and stores of a part.
static inline RowPart LoadPart(const double* from) {
  RowPart v;
  __builtin_memcpy(&v, from, sizeof v);
  return v;
}
static inline void StorePart(double* to, RowPart v) {
  __builtin_memcpy(to, &v, sizeof v);
}

static inline RowPart PartMin(RowPart a, RowPart b) {
  return a < b ? a : b;
}
static inline RowPart PartMax(RowPart a, RowPart b) {
  return a > b ? a : b;
}

// The base cell of a sample point on one axis, as the search forms it.
template <bool kWide>
static inline int32_t SearchBaseCell(double s) {
  return kWide ? FloorToCell(s - 0.5) : FloorToCell(s);
}

// The run of pixels x0 + i .. x0 + end - 1 of a row that share the base cell
// of pixel x0 + i, which goes to bx; returns end (> i, <= count). The base
// cell never decreases along a row, so the run is found from an estimate of
// where the cell ends, settled by the exact rule.
template <bool kWide>
static inline int32_t CellRunEnd(const CellRenderContext* ctx, int32_t x0, int32_t i, int32_t count,
                                 int32_t& bx) {
  const double offsetX = ctx->offsetX;
  const double inv = ctx->invCellSize;
  auto baseAt = [&](int32_t j) {
    return SearchBaseCell<kWide>((static_cast<double>(x0 + j) - offsetX) * inv);
  };
  bx = baseAt(i);
  const double edge = offsetX + (static_cast<double>(bx) + (kWide ? 1.5 : 1.0)) * ctx->cellSize -
                      static_cast<double>(x0);
  int32_t end = count;
  if (edge < static_cast<double>(count)) {
    end = edge > static_cast<double>(i + 1) ? static_cast<int32_t>(edge) : i + 1;
  }
  while (end > i + 1 && baseAt(end - 1) != bx) --end;
  while (end < count && baseAt(end) == bx) ++end;
  return end;
}

// The runs of pixels x0 .. x0 + count - 1 of row y that share a base cell,
// in order: calls run(i, end, bx, by, X, dy2) for pixels x0 + i ..
// x0 + end - 1 of base cell (bx, by) with its feature points' X and each
// slot's (fy - Y)², fy in the search's frame.
template <bool kWide, class Run>
__attribute__((always_inline)) static inline void BaseCellRunsAlongRow(const CellRenderContext* ctx,
                                                                       int32_t x0, int32_t y,
                                                                       int32_t count, Run&& run) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  const double inv = ctx->invCellSize;
  const double sy = (static_cast<double>(y) - ctx->offsetY) * inv;
  const int32_t by = SearchBaseCell<kWide>(sy);
  const double fy =
      kWide ? (sy - 0.5) - static_cast<double>(by) : (sy - static_cast<double>(by)) - 0.5;
  int32_t i = 0;
  while (i < count) {
    int32_t bx;
    const int32_t end = CellRunEnd<kWide>(ctx, x0, i, count, bx);
    double X[16], Y[16], dy2[16];
    LoadNeighborhood<kWide>(bx, by, X, Y, ctx);
#pragma GCC unroll 16
    for (int32_t k = 0; k < kCount; ++k) dy2[k] = (fy - Y[k]) * (fy - Y[k]);
    run(i, end, bx, by, X, dy2);
    i = end;
  }
}

// The sample offsets fx of one part of pixels, lane j holding column
// x0 + g + j, relative to the centre of base cell bx as the point search
// forms them. Whole pixel columns are exact in double.
template <bool kWide>
static inline RowPart RowPartFx(const CellRenderContext* ctx, int32_t firstColumn, int32_t bx) {
  RowPart laneSteps;
  for (int32_t j = 0; j < kPartLanes; ++j) laneSteps[j] = static_cast<double>(j);
  // Whole pixel columns (and their sums) are exact in double.
  const RowPart column = laneSteps + static_cast<double>(firstColumn);
  const RowPart sx = (column - ctx->offsetX) * ctx->invCellSize;
  const double cellX = static_cast<double>(bx);
  return kWide ? (sx - 0.5) - cellX : (sx - cellX) - 0.5;
}

// F1 and F2 (squared distances to the nearest and second-nearest feature
// points) of pixels x0 .. x0 + count - 1 of row y. Calls
// emit(i, f1, f2, lanes) with arrays of eight for pixels x0 + i ..
// x0 + i + lanes - 1 (lanes <= 8; entries past it belong to no pixel).
// Distances are finite, so the two smallest of each lane are the pair
// FindNearestTwo selects. Without kSecond only F1 is formed (f2 holds it
// too): the smallest distance, the same value in any order of the slots, as
// no distance is NaN or -0, and over only the slots that can be smallest
// somewhere in the run. Rounding is monotone, so over the run's fx in
// [fa, fb] a slot's rounded d is at least its value at the nearer end (or
// dy2 where X lies inside) and at most the larger of its values at the two
// ends; a slot whose least d is above the smallest such greatest d is never
// the smallest.
template <bool kWide, bool kSecond = true, class Emit>
__attribute__((always_inline)) static inline void NearestTwoAlongRow(const CellRenderContext* ctx,
                                                                     int32_t x0, int32_t y,
                                                                     int32_t count, Emit&& emit) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  BaseCellRunsAlongRow<kWide>(
      ctx, x0, y, count,
      [&](int32_t i, int32_t end, int32_t bx, int32_t, const double* X, const double* dy2) {
        double keptX[kCount], keptDy2[kCount];
        int32_t kept = 0;
        if (!kSecond) {
          const double fa = RowPartFx<kWide>(ctx, x0 + i, bx)[0];
          const double fb = RowPartFx<kWide>(ctx, x0 + end - 1, bx)[0];
          double least[kCount];
          double u1 = static_cast<double>(INFINITY);
#pragma GCC unroll 16
          for (int32_t k = 0; k < kCount; ++k) {
            const double ea = fa - X[k];
            const double eb = fb - X[k];
            const double da = dy2[k] + ea * ea;
            const double db = dy2[k] + eb * eb;
            least[k] = X[k] <= fa ? da : (X[k] >= fb ? db : dy2[k]);
            const double most = da > db ? da : db;
            u1 = most < u1 ? most : u1;
          }
          for (int32_t k = 0; k < kCount; ++k) {
            if (least[k] > u1) continue;
            keptX[kept] = X[k];
            keptDy2[kept] = dy2[k];
            ++kept;
          }
        }
        for (int32_t g = i; g < end; g += kRowLanes) {
          alignas(64) double f1[kRowLanes], f2[kRowLanes];
#pragma GCC unroll 4
          for (int32_t p = 0; p < kRowParts; ++p) {
            const RowPart fx = RowPartFx<kWide>(ctx, x0 + g + p * kPartLanes, bx);
            if (!kSecond) {
              RowPart ex = fx - keptX[0];
              RowPart m = keptDy2[0] + ex * ex;
              for (int32_t k = 1; k < kept; ++k) {
                ex = fx - keptX[k];
                m = PartMin(m, keptDy2[k] + ex * ex);
              }
              StorePart(f1 + p * kPartLanes, m);
              StorePart(f2 + p * kPartLanes, m);
              continue;
            }
            RowPart ex = fx - X[0];
            RowPart m1 = dy2[0] + ex * ex;
            RowPart m2 = RowPart{} + static_cast<double>(INFINITY);
#pragma GCC unroll 16
            for (int32_t k = 1; k < kCount; ++k) {
              ex = fx - X[k];
              const RowPart d = dy2[k] + ex * ex;
              m2 = PartMin(m2, PartMax(m1, d));
              m1 = PartMin(m1, d);
            }
            StorePart(f1 + p * kPartLanes, m1);
            StorePart(f2 + p * kPartLanes, m2);
          }
          emit(g, f1, f2, end - g < kRowLanes ? end - g : static_cast<int32_t>(kRowLanes));
        }
      });
}

// NearestTwoAlongRow with the slots of F1 and F2, as FindNearestTwo selects
// them: the update in slot order with strict compares, so of equal distances
// the lower slot ranks first. Calls cell(bx, by) when the pixels enter a
// base cell, then emit(i, f1, f2, slot1, slot2, lanes) for its pixels.
template <bool kWide, class Cell, class Emit>
__attribute__((always_inline)) static inline void NearestTwoSlotsAlongRow(
    const CellRenderContext* ctx, int32_t x0, int32_t y, int32_t count, Cell&& cell, Emit&& emit) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  BaseCellRunsAlongRow<kWide>(
      ctx, x0, y, count,
      [&](int32_t i, int32_t end, int32_t bx, int32_t by, const double* X, const double* dy2) {
        cell(bx, by);
        for (int32_t g = i; g < end; g += kRowLanes) {
          alignas(64) double f1[kRowLanes], f2[kRowLanes], s1Lanes[kRowLanes], s2Lanes[kRowLanes];
#pragma GCC unroll 4
          for (int32_t p = 0; p < kRowParts; ++p) {
            const RowPart fx = RowPartFx<kWide>(ctx, x0 + g + p * kPartLanes, bx);
            RowPart ex = fx - X[0];
            RowPart m1 = dy2[0] + ex * ex;
            RowPart m2 = RowPart{} + static_cast<double>(INFINITY);
            // Slots as doubles (exact), so they blend under the distance masks.
            RowPart s1 = RowPart{}, s2 = RowPart{};
#pragma GCC unroll 16
            for (int32_t k = 1; k < kCount; ++k) {
              ex = fx - X[k];
              const RowPart d = dy2[k] + ex * ex;
              const RowPart slot = RowPart{} + static_cast<double>(k);
              const auto below1 = d < m1;
              const auto below2 = d < m2;
              s2 = below1 ? s1 : (below2 ? slot : s2);
              s1 = below1 ? slot : s1;
              m2 = PartMin(m2, PartMax(m1, d));
              m1 = PartMin(m1, d);
            }
            StorePart(f1 + p * kPartLanes, m1);
            StorePart(f2 + p * kPartLanes, m2);
            StorePart(s1Lanes + p * kPartLanes, s1);
            StorePart(s2Lanes + p * kPartLanes, s2);
          }
          // The slots of all eight lanes converted and stored at once, so
          // the emitter's loads of them forward from one store.
          typedef double LaneDoubles __attribute__((vector_size(kRowLanes * sizeof(double))));
          typedef int32_t LaneSlots __attribute__((vector_size(kRowLanes * sizeof(int32_t))));
          LaneDoubles d1, d2;
          __builtin_memcpy(&d1, s1Lanes, sizeof d1);
          __builtin_memcpy(&d2, s2Lanes, sizeof d2);
          alignas(32) int32_t slot1[kRowLanes], slot2[kRowLanes];
          const LaneSlots n1 = __builtin_convertvector(d1, LaneSlots);
          const LaneSlots n2 = __builtin_convertvector(d2, LaneSlots);
          __builtin_memcpy(slot1, &n1, sizeof n1);
          __builtin_memcpy(slot2, &n2, sizeof n2);
          emit(g, f1, f2, slot1, slot2,
               end - g < kRowLanes ? end - g : static_cast<int32_t>(kRowLanes));
        }
      });
}
