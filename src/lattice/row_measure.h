// Row form of the neighbourhood measure: the pixels of a run of one row in
// vector lanes. Each base cell's feature points and each row's (Y - fy)² are
// formed once; every pixel then takes the same IEEE operations, in the same
// order, as MeasureNeighborhood, so D and the nearest slot are the same bits.
#pragma once

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "lattice/feature_search.h"
#include "lattice/row_search.h"

// Integer lanes as wide as the parts, so comparisons of parts select them.
typedef int64_t PartSlots __attribute__((vector_size(sizeof(RowPart))));

// Bit j set where lane j of a comparison result is true.
static inline uint32_t LaneBits(PartSlots mask) {
#if defined(__AVX512DQ__)
  return static_cast<uint32_t>(_mm512_movepi64_mask(reinterpret_cast<__m512i>(mask)));
#elif defined(__AVX2__)
  return static_cast<uint32_t>(_mm256_movemask_pd(reinterpret_cast<__m256d>(mask)));
#elif defined(__SSE2__)
  return static_cast<uint32_t>(_mm_movemask_pd(reinterpret_cast<__m128d>(mask)));
#else
  uint32_t bits = 0;
  for (int32_t j = 0; j < kPartLanes; ++j) bits |= static_cast<uint32_t>(mask[j] < 0) << j;
  return bits;
#endif
}

// !(a > b) lane by lane, so NaN lanes are true: one compare where the
// instruction set has the predicate.
static inline PartSlots NotAbove(RowPart a, RowPart b) {
#if defined(__AVX512DQ__)
  return reinterpret_cast<PartSlots>(_mm512_movm_epi64(_mm512_cmp_pd_mask(a, b, _CMP_NGT_UQ)));
#elif defined(__AVX2__)
  return reinterpret_cast<PartSlots>(_mm256_cmp_pd(a, b, _CMP_NGT_UQ));
#elif defined(__SSE2__)
  return reinterpret_cast<PartSlots>(_mm_cmpngt_pd(a, b));
#else
  return ~(a > b);
#endif
}

// LaneBits(NotAbove(a, b) & lanes): with AVX-512 one compare under the
// lanes' mask.
static inline uint32_t NotAboveBits(RowPart a, RowPart b, PartSlots lanes) {
#if defined(__AVX512DQ__)
  return static_cast<uint32_t>(_mm512_mask_cmp_pd_mask(
      _mm512_movepi64_mask(reinterpret_cast<__m512i>(lanes)), a, b, _CMP_NGT_UQ));
#else
  return LaneBits(NotAbove(a, b) & lanes);
#endif
}

// One part of a run, measured: D of every slot, the nearest (lowest slot of
// the smallest D) and its D, lane by lane.
template <int32_t kCount>
struct MeasuredPart {
  RowPart d[kCount];
  RowPart nearestD;
  PartSlots nearest;
};

// The neighbourhood of one base cell, as the row forms share it.
struct RowCell {
  int32_t bx, by;
  double x[16], y[16];  // the feature points, as FeaturePoint gives them
};

// Measures pixels x0 .. x0 + count - 1 of row y. For every run of pixels
// that share a base cell it calls cell(const RowCell&) once; then, for every
// group of up to kRowLanes pixels from x0 + i on, part(p, lanes,
// const MeasuredPart<kCount>&) for each part p of the group, whose first
// lanes lanes (0 to kPartLanes) are pixels of the run (the others are
// measured all the same), and group(i, lanes), which returns 0 or a status
// that ends the row and is returned.
template <bool kWide, class Cell, class Part, class Group>
__attribute__((always_inline)) static inline int32_t MeasureAlongRow(const CellRenderContext* ctx,
                                                                     int32_t x0, int32_t y,
                                                                     int32_t count, Cell&& cell,
                                                                     Part&& part, Group&& group) {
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
  RowPart laneSteps;
  for (int32_t j = 0; j < kPartLanes; ++j) laneSteps[j] = static_cast<double>(j);
  int32_t i = 0;
  while (i < count) {
    const int32_t end = CellRunEnd<kWide>(ctx, x0, i, count, nb.bx);
    LoadNeighborhood<kWide>(nb.bx, by, nb.x, nb.y, ctx);
    cell(static_cast<const RowCell&>(nb));
    double dy2[kCount];
#pragma GCC unroll 16
    for (int32_t k = 0; k < kCount; ++k) dy2[k] = (nb.y[k] - fy) * (nb.y[k] - fy);
    const double cellX = static_cast<double>(nb.bx);
    const double centreX = cellX + 0.5;
    for (int32_t g = i; g < end; g += kRowLanes) {
      const int32_t lanes = end - g < kRowLanes ? end - g : static_cast<int32_t>(kRowLanes);
#pragma GCC unroll 4
      for (int32_t p = 0; p < kRowParts; ++p) {
        const int32_t first = p * kPartLanes;
        // Whole pixel columns (and their sums) are exact in double.
        RowPart column = laneSteps + static_cast<double>(x0 + g + first);
        const RowPart sx = (column - offsetX) * inv;
        const RowPart fx = kWide ? (sx - 0.5) - cellX : sx - centreX;
        MeasuredPart<kCount> m;
        RowPart ex = nb.x[0] - fx;
        m.d[0] = dy2[0] + ex * ex;
        RowPart smallest = m.d[0];
#pragma GCC unroll 16
        for (int32_t k = 1; k < kCount; ++k) {
          ex = nb.x[k] - fx;
          m.d[k] = dy2[k] + ex * ex;
          smallest = PartMin(m.d[k], smallest);
        }
        // The lowest slot holding the smallest distance.
        PartSlots nearest = PartSlots{} + (kCount - 1);
#pragma GCC unroll 16
        for (int32_t k = kCount - 2; k >= 0; --k) {
          nearest = m.d[k] == smallest ? PartSlots{} + k : nearest;
        }
        m.nearestD = smallest;
        m.nearest = nearest;
        const int32_t rest = lanes - first;
        part(p, rest < 0 ? 0 : (rest < kPartLanes ? rest : static_cast<int32_t>(kPartLanes)),
             static_cast<const MeasuredPart<kCount>&>(m));
      }
      const int32_t status = group(g, lanes);
      if (status != 0) return status;
    }
    i = end;
  }
  return 0;
}
