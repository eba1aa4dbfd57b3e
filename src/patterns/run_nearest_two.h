// The nearest two feature points of the pixels of a run in one base cell,
// with their slots, searched over only the slots that can be one of them
// somewhere in the run.
//
// A pixel's squared distance to slot k is d = dy2[k] + ex * ex, ex = X[k] -
// fx (the sign of ex does not change its square). Rounding is monotone, so
// across the run's pixels, whose fx lie within [fa, fb], the rounded d of a
// slot is at least its rounded value at the nearer end of the interval (or
// dy2[k] where X[k] lies inside) and at most the larger of its rounded values
// at the two ends. Where a slot's least d is above the second-smallest
// greatest d of the slots, at least two slots are strictly nearer than it for
// every pixel of the run: it is neither nearest nor second, nor does it break
// a tie, so the search without it gives the same distances and slots.
#pragma once

#include <stdint.h>

#include "lattice/row_search.h"

// The slots a run keeps, in increasing slot order.
template <int32_t kCount>
struct RunSlots {
  int32_t count;
  uint32_t mask;  // bit k: slot k is kept
  double x[kCount], dy2[kCount], slot[kCount];
};

// The slots that can be nearest or second nearest for some pixel whose fx
// lies within [fa, fb], as rounded by the row search.
template <int32_t kCount>
static inline void KeepNearestTwoSlots(const double* X, const double* dy2, double fa, double fb,
                                       RunSlots<kCount>& kept) {
  double least[kCount];
  double u1 = static_cast<double>(INFINITY), u2 = u1;
#pragma GCC unroll 16
  for (int32_t k = 0; k < kCount; ++k) {
    const double ea = X[k] - fa;
    const double eb = X[k] - fb;
    const double da = dy2[k] + ea * ea;
    const double db = dy2[k] + eb * eb;
    least[k] = X[k] <= fa ? da : (X[k] >= fb ? db : dy2[k]);
    const double most = da > db ? da : db;
    u2 = most < u2 ? (most < u1 ? u1 : most) : u2;
    u1 = most < u1 ? most : u1;
  }
  int32_t n = 0;
  uint32_t mask = 0;
  for (int32_t k = 0; k < kCount; ++k) {
    // NaN (which no finite point gives) is kept.
    if (least[k] > u2) continue;
    kept.x[n] = X[k];
    kept.dy2[n] = dy2[k];
    kept.slot[n] = static_cast<double>(k);
    mask |= 1u << k;
    ++n;
  }
  kept.count = n;
  kept.mask = mask;
}

// The two smallest distances of every lane of the parts fx and their slots
// (as exact doubles), by the update in slot order with strict compares: of
// equal distances the lower slot ranks first. kept holds at least two slots.
template <int32_t kCount>
__attribute__((always_inline)) static inline void NearestTwoOfParts(const RunSlots<kCount>& kept,
                                                                    const RowPart* fx, RowPart* m1,
                                                                    RowPart* m2, RowPart* s1,
                                                                    RowPart* s2) {
#pragma GCC unroll 4
  for (int32_t p = 0; p < kRowParts; ++p) {
    const RowPart ex = kept.x[0] - fx[p];
    m1[p] = kept.dy2[0] + ex * ex;
    m2[p] = RowPart{} + static_cast<double>(INFINITY);
    s1[p] = RowPart{} + kept.slot[0];
    s2[p] = s1[p];
  }
  for (int32_t i = 1; i < kept.count; ++i) {
    const double x = kept.x[i], dy2 = kept.dy2[i];
    const RowPart slot = RowPart{} + kept.slot[i];
#pragma GCC unroll 4
    for (int32_t p = 0; p < kRowParts; ++p) {
      const RowPart ex = x - fx[p];
      const RowPart d = dy2 + ex * ex;
      const auto below1 = d < m1[p];
      const auto below2 = d < m2[p];
      s2[p] = below1 ? s1[p] : (below2 ? slot : s2[p]);
      s1[p] = below1 ? slot : s1[p];
      m2[p] = PartMin(m2[p], PartMax(m1[p], d));
      m1[p] = PartMin(m1[p], d);
    }
  }
}
