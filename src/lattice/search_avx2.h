// AVX2 forms of the two searches, for neighbourhoods inside the frame's
// feature-offset grid. They compute the same distances with the same
// operations in the same order as the scalar code, four slots at a time, and
// select with exact comparisons, so the results are the same bits.
#pragma once

#ifdef __AVX2__

#include <immintrin.h>
#include <math.h>

#include "lattice/border_filter.h"
#include "render/render_context.h"

// The grid rows of the neighbourhood of base cell (bx, by), or false when it
// is not wholly inside the grid.
template <bool kWide>
static inline bool GridRowsOf(const CellRenderContext* ctx, int32_t bx, int32_t by,
                              const double*& rowX, const double*& rowY) {
  constexpr uint32_t kSide = kWide ? 4 : 3;
  const uint32_t gx = static_cast<uint32_t>(bx - 1) - static_cast<uint32_t>(ctx->gridX0);
  const uint32_t gy = static_cast<uint32_t>(by - 1) - static_cast<uint32_t>(ctx->gridY0);
  if (!(gx < ctx->gridWidth && ctx->gridWidth - gx >= kSide && gy < ctx->gridHeight &&
        ctx->gridHeight - gy >= kSide)) {
    return false;
  }
  const size_t start = static_cast<size_t>(gy) * ctx->gridWidth + gx;
  rowX = ctx->gridOffsetX + start;
  rowY = ctx->gridOffsetY + start;
  return true;
}

static inline double HorizontalMin(__m256d v) {
  __m128d m = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  m = _mm_min_sd(m, _mm_unpackhi_pd(m, m));
  return _mm_cvtsd_f64(m);
}

// Bit k set where slot k holds value; rows of kSide lanes, slot = row × kSide
// + lane. The lane past a 3-wide row holds +inf and never matches.
template <int32_t kRows, int32_t kSide>
static inline uint32_t SlotsEqualTo(const __m256d* d, double value) {
  const __m256d v = _mm256_set1_pd(value);
  uint32_t mask = 0;
  for (int32_t j = 0; j < kRows; ++j) {
    mask |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(d[j], v, _CMP_EQ_OQ)))
            << (j * kSide);
  }
  return mask;
}

template <int32_t kRows>
static inline double MinOfRows(const __m256d* d) {
  __m256d m = d[0];
  for (int32_t j = 1; j < kRows; ++j) m = _mm256_min_pd(m, d[j]);
  return HorizontalMin(m);
}

// Feature points of the neighbourhood, one grid row per vector: x = offset +
// dx and y = offset + dy, as the scalar lookup forms them.
template <bool kWide>
static inline void LoadRowsAvx2(const CellRenderContext* ctx, const double* rowX,
                                const double* rowY, __m256d* X, __m256d* Y) {
  constexpr int32_t kSide = kWide ? 4 : 3;
  const size_t stride = ctx->gridWidth;
  const __m256d dx = _mm256_setr_pd(-1.0, 0.0, 1.0, 2.0);
  for (int32_t j = 0; j < kSide; ++j) {
    X[j] = _mm256_add_pd(_mm256_loadu_pd(rowX + j * stride), dx);
    Y[j] = _mm256_add_pd(_mm256_loadu_pd(rowY + j * stride),
                         _mm256_set1_pd(static_cast<double>(j - 1)));
  }
}

// F1, F2 and their slots under the order (distance, slot); false when the
// neighbourhood is outside the grid.
template <bool kWide>
__attribute__((always_inline)) static inline bool FindNearestTwoAvx2(
    const CellRenderContext* ctx, int32_t bx, int32_t by, double fx, double fy, double& f1,
    double& f2, int32_t& slot1, int32_t& slot2) {
  constexpr int32_t kSide = kWide ? 4 : 3;
  const double* rowX;
  const double* rowY;
  if (!GridRowsOf<kWide>(ctx, bx, by, rowX, rowY)) return false;
  __m256d X[4], Y[4], d[4];
  LoadRowsAvx2<kWide>(ctx, rowX, rowY, X, Y);
  const __m256d vfx = _mm256_set1_pd(fx);
  const __m256d vfy = _mm256_set1_pd(fy);
  const __m256d inf = _mm256_set1_pd(INFINITY);
  for (int32_t j = 0; j < kSide; ++j) {
    const __m256d ex = _mm256_sub_pd(vfx, X[j]);
    const __m256d ey = _mm256_sub_pd(vfy, Y[j]);
    d[j] = _mm256_add_pd(_mm256_mul_pd(ey, ey), _mm256_mul_pd(ex, ex));
    if (!kWide) d[j] = _mm256_blend_pd(d[j], inf, 0x8);
  }
  // The two smallest values, lane by lane and then across lanes: a pair
  // (m1, m2) absorbs a value v as (min(m1, v), min(m2, max(m1, v))), which
  // keeps the two smallest of a multiset with no dependence on slots.
  __m256d m1 = d[0];
  __m256d m2 = inf;
  for (int32_t j = 1; j < kSide; ++j) {
    m2 = _mm256_min_pd(m2, _mm256_max_pd(m1, d[j]));
    m1 = _mm256_min_pd(m1, d[j]);
  }
  __m128d a1 = _mm256_castpd256_pd128(m1), a2 = _mm256_castpd256_pd128(m2);
  __m128d b1 = _mm256_extractf128_pd(m1, 1), b2 = _mm256_extractf128_pd(m2, 1);
  __m128d c1 = _mm_min_pd(a1, b1);
  __m128d c2 = _mm_min_pd(_mm_max_pd(a1, b1), _mm_min_pd(a2, b2));
  a1 = c1;
  a2 = c2;
  b1 = _mm_unpackhi_pd(c1, c1);
  b2 = _mm_unpackhi_pd(c2, c2);
  c1 = _mm_min_sd(a1, b1);
  c2 = _mm_min_sd(_mm_max_sd(a1, b1), _mm_min_sd(a2, b2));
  const double v1 = _mm_cvtsd_f64(c1);
  const double v2 = _mm_cvtsd_f64(c2);
  // The slots: the lowest slot holding F1, and the lowest other slot holding
  // F2 (the second slot holding F1 when both are equal).
  const uint32_t at1 = SlotsEqualTo<kSide, kSide>(d, v1);
  const uint32_t at2 = v2 == v1 ? at1 & (at1 - 1) : SlotsEqualTo<kSide, kSide>(d, v2);
  f1 = v1;
  f2 = v2;
  slot1 = __builtin_ctz(at1);
  slot2 = __builtin_ctz(at2);
  return true;
}

// X, Y, D of every slot and the nearest (lowest) slot; false when the
// neighbourhood is outside the grid.
template <bool kWide>
__attribute__((always_inline)) static inline bool MeasureNeighborhoodAvx2(
    const CellRenderContext* ctx, int32_t bx, int32_t by, double fx, double fy, double* XOut,
    double* YOut, double* DOut, int32_t& nearest, double limitSquared = 0.0,
    uint32_t* candidates = nullptr) {
  constexpr int32_t kSide = kWide ? 4 : 3;
  const double* rowX;
  const double* rowY;
  if (!GridRowsOf<kWide>(ctx, bx, by, rowX, rowY)) return false;
  __m256d X[4], Y[4], d[4], raw[4];
  LoadRowsAvx2<kWide>(ctx, rowX, rowY, X, Y);
  const __m256d vfx = _mm256_set1_pd(fx);
  const __m256d vfy = _mm256_set1_pd(fy);
  const __m256d inf = _mm256_set1_pd(INFINITY);
  // Rows are stored in order, so the spare lane of a 3-wide row is
  // overwritten by the next row (the arrays hold 16 slots).
  for (int32_t j = 0; j < kSide; ++j) {
    const __m256d ey = _mm256_sub_pd(Y[j], vfy);
    const __m256d ex = _mm256_sub_pd(X[j], vfx);
    d[j] = _mm256_add_pd(_mm256_mul_pd(ey, ey), _mm256_mul_pd(ex, ex));
    _mm256_storeu_pd(XOut + j * kSide, X[j]);
    _mm256_storeu_pd(YOut + j * kSide, Y[j]);
    _mm256_storeu_pd(DOut + j * kSide, d[j]);
    raw[j] = d[j];
    if (!kWide) d[j] = _mm256_blend_pd(d[j], inf, 0x8);
  }
  const int32_t n = __builtin_ctz(SlotsEqualTo<kSide, kSide>(d, MinOfRows<kSide>(d)));
  nearest = n;
  if (candidates != nullptr) {
    // The border candidates (BorderCandidates, lattice/border_filter.h) from
    // the rows still in registers, with the same operations: a = D[k] -
    // D[n], t~² = (a × a) × (1 / q).
    const __m256d xn = _mm256_set1_pd(XOut[n]), yn = _mm256_set1_pd(YOut[n]);
    const __m256d dn = _mm256_set1_pd(DOut[n]);
    __m256d square[4];
    __m256d smallest = inf;
    for (int32_t j = 0; j < kSide; ++j) {
      const __m256d ey = _mm256_sub_pd(Y[j], yn);
      const __m256d ex = _mm256_sub_pd(X[j], xn);
      const __m256d q = _mm256_add_pd(_mm256_mul_pd(ey, ey), _mm256_mul_pd(ex, ex));
      square[j] = BorderSquare(_mm256_sub_pd(raw[j], dn), PairInverse(q));
      // Slot n's own pair (q = 0) is NaN and passed over as every NaN is;
      // the spare lane of a 3-wide row is left out.
      const __m256d counted = kWide ? square[j] : _mm256_blend_pd(square[j], inf, 0x8);
      smallest = _mm256_min_pd(counted, smallest);
    }
    const double bound =
        limitSquared < 0.0 ? SmallestBound(HorizontalMin(smallest)) : FixedBound(limitSquared);
    const __m256d limit = _mm256_set1_pd(bound);
    uint32_t mask = 0;
    for (int32_t j = 0; j < kSide; ++j) {
      const __m256d keep = _mm256_cmp_pd(square[j], limit, _CMP_NGT_UQ);  // KeepsBorder
      const uint32_t lanes = static_cast<uint32_t>(_mm256_movemask_pd(keep)) & ((1u << kSide) - 1);
      mask |= lanes << (j * kSide);
    }
    *candidates = mask & ~(1u << n);
  }
  return true;
}

#endif  // __AVX2__
