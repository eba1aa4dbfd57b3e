// The slots a run of pixels in one base cell can need for its border
// measures: those that can be nearest somewhere in the run, and those whose
// measure against a slot that can be nearest can decide a pixel. The others
// are left out of the run's search, which then gives the same bits.
//
// Nearest: the row search's rounded D of a slot over the run's fx in [fa,
// fb] lies within [least, most] (rounding is monotone; see
// NearestTwoAlongRow), so a slot whose least is above the smallest most of
// the slots is strictly farther than another slot at every pixel: never
// nearest, never tied for it.
//
// Measures: for the pixels of the run, whose fx = fa + λ (fb - fa) for λ in
// [0, 1], the exact measure of slot k against n, τ(λ) = (D[k] - D[n]) /
// |P[k] - P[n]| taken over the row's dy2 as given, is linear in λ (the
// squares of fx cancel). The row form's rounded t lies within 1.1e-12 |τ| +
// 3.5e-16 (D[k] + D[n]) / |P[k] - P[n]| of τ (D within 3 roundings, the
// difference and the quotient one each, the host's root within
// kRootAccuracy). The plan forms the lines in float from the ends' D (and
// points) rounded to float: with D below kRunMostD and pairs no nearer than
// √kRunPairLow its values lie within about 3e-5 |τ| + 2e-6 most of τ (most:
// the run's largest D; the pair's squared length is the worst, its points
// each within 2^-24 of 11), the interpolation's roundings included, so every
// such error is below a tenth of the margin δ = 1e-3 (1 + largest |τ| at
// the ends + most). Then:
//
// - smallest measure: with j1 and j2 the lowest lines at λ = 0 and at 1 and
//   μ where they cross, a line above line j1 by more than δ at 0 and μ and
//   above line j2 at μ and 1 lies above one of them on all of [0, 1]: slot
//   k's t is then strictly above another slot's t at every pixel, and
//   decides nothing under either tie rule. Lines j1 and j2 are never left
//   out themselves.
// - a fixed limit (Pillow's t <= 0.5): a pixel whose nearest is n has every
//   rounded D[k] - D[n] >= 0, so its λ lies where every line + δ / 2 is
//   >= 0: the interval [α, β] (widened by 1e-5 for the roots' rounding). A
//   line above limit + δ at α and β stays above it there, so slot k never
//   passes the limit for a pixel whose nearest is n.
//
// Pairs nearer than √kRunPairLow (or not finite) and slots whose measure
// cannot be bounded are kept; a run whose distances exceed kRunMostD keeps
// every slot.
#pragma once

#include <math.h>
#include <stdint.h>

#include "lattice/lane_bits.h"
#include "lattice/row_search.h"

// Vectors pass only between functions of internal linkage, all inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

static constexpr double kRunMostD = 100.0;
static constexpr float kRunPairLow = 0.04f;
static constexpr float kRunPairHigh = 400.0f;

// The plan's float lanes, as wide as the row parts, and the doubles' lanes.
typedef float PlanPart __attribute__((vector_size(sizeof(RowPart))));
typedef int32_t PlanMask __attribute__((vector_size(sizeof(RowPart))));
typedef float PlanHalf __attribute__((vector_size(sizeof(RowPart) / 2)));
enum {
  kPlanLanes = static_cast<int>(sizeof(RowPart) / sizeof(float)),
  kPlanParts = 16 / kPlanLanes,
  kPlanDoubleParts = 16 / kPartLanes
};

static inline PlanPart PlanSqrt(PlanPart v) {
#if defined(__AVX512F__)
  // Zero-masked with every lane kept: the plain form trips a false warning.
  return reinterpret_cast<PlanPart>(_mm512_maskz_sqrt_ps(0xFFFF, reinterpret_cast<__m512>(v)));
#elif defined(__AVX__)
  return reinterpret_cast<PlanPart>(_mm256_sqrt_ps(reinterpret_cast<__m256>(v)));
#elif defined(__SSE2__)
  return reinterpret_cast<PlanPart>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
  for (int32_t j = 0; j < kPlanLanes; ++j) v[j] = sqrtf(v[j]);
  return v;
#endif
}

// Bit j set where lane j is true.
static inline uint32_t PlanBits(PlanMask m) {
#if defined(__AVX512DQ__)
  return static_cast<uint32_t>(_mm512_movepi32_mask(reinterpret_cast<__m512i>(m)));
#elif defined(__AVX__)
  return static_cast<uint32_t>(_mm256_movemask_ps(reinterpret_cast<__m256>(m)));
#elif defined(__SSE2__)
  return static_cast<uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
#else
  uint32_t bits = 0;
  for (int32_t j = 0; j < kPlanLanes; ++j) bits |= static_cast<uint32_t>(m[j] < 0) << j;
  return bits;
#endif
}

// Two double parts rounded to float, side by side.
static inline PlanPart PlanJoin(RowPart low, RowPart high) {
  const PlanHalf a = __builtin_convertvector(low, PlanHalf);
  const PlanHalf b = __builtin_convertvector(high, PlanHalf);
#if defined(__AVX512F__)
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#elif defined(__AVX__)
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
#else
  return __builtin_shufflevector(a, b, 0, 1, 2, 3);
#endif
}

// The smallest and largest lane.
static inline float PlanLeast(PlanPart v) {
#if defined(__AVX512F__)
  typedef float V8 __attribute__((vector_size(32)));
  const V8 a = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const V8 b = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  const V8 m8 = a < b ? a : b;
#elif defined(__AVX__)
  const PlanPart m8 = v;
#endif
#if defined(__AVX__)
  typedef float V4 __attribute__((vector_size(16)));
  const V4 c = __builtin_shufflevector(m8, m8, 0, 1, 2, 3);
  const V4 d = __builtin_shufflevector(m8, m8, 4, 5, 6, 7);
  const V4 m4 = c < d ? c : d;
#else
  const PlanPart m4 = v;
#endif
  const float e = m4[0] < m4[1] ? m4[0] : m4[1];
  const float f = m4[2] < m4[3] ? m4[2] : m4[3];
  return e < f ? e : f;
}
static inline float PlanMost(PlanPart v) {
  return -PlanLeast(-v);
}

// Bit k set for every slot the run needs. X, Y: the feature points; dy2:
// (Y - fy)² as the row search forms it, all three readable (and finite) to
// slot 15; fa, fb: the run's first and last fx. With kLimit the slots whose
// measure can be within limit (Pillow), otherwise those that can be the
// smallest.
template <int32_t kCount, bool kLimit>
static inline uint32_t RunBorderSlots(const double* X, const double* Y, const double* dy2,
                                      double fa, double fb, float limit) {
  constexpr uint32_t kAll = (1u << kCount) - 1;
  const double inf = static_cast<double>(INFINITY);
  RowPart x[kPlanDoubleParts], y[kPlanDoubleParts], da[kPlanDoubleParts], db[kPlanDoubleParts];
  RowPart u1 = RowPart{} + inf, most = RowPart{};
  RowPart least[kPlanDoubleParts];
#pragma GCC unroll 8
  for (int32_t p = 0; p < kPlanDoubleParts; ++p) {
    PartSlots slot;
    for (int32_t j = 0; j < kPartLanes; ++j) slot[j] = p * kPartLanes + j;
    x[p] = LoadPart(X + p * kPartLanes);
    y[p] = LoadPart(Y + p * kPartLanes);
    const RowPart d2 = LoadPart(dy2 + p * kPartLanes);
    const RowPart ea = x[p] - fa;
    const RowPart eb = x[p] - fb;
    da[p] = d2 + ea * ea;
    db[p] = d2 + eb * eb;
    least[p] = x[p] <= fa ? da[p] : (x[p] >= fb ? db[p] : d2);
    const RowPart widest = PartMax(da[p], db[p]);
    const PartSlots exists = slot < kCount;
    u1 = PartMin(u1, exists ? widest : RowPart{} + inf);
    most = PartMax(most, exists ? widest : RowPart{});
  }
  double u1All = u1[0], mostAll = most[0];
  for (int32_t j = 1; j < kPartLanes; ++j) {
    u1All = u1[j] < u1All ? u1[j] : u1All;
    mostAll = most[j] > mostAll ? most[j] : mostAll;
  }
  // NaN fails this too.
  if (!(mostAll <= kRunMostD)) return kAll;
  uint32_t nearest = 0;
#pragma GCC unroll 8
  for (int32_t p = 0; p < kPlanDoubleParts; ++p) {
    nearest |= LaneBits(NotAbove(least[p], RowPart{} + u1All)) << (p * kPartLanes);
  }
  nearest &= kAll;
  // The plan in float from here.
  PlanPart xf[kPlanParts], yf[kPlanParts], af[kPlanParts], bf[kPlanParts];
  PlanMask slotOf[kPlanParts];
  alignas(64) float xAt[16], yAt[16], aAt[16], bAt[16];
#pragma GCC unroll 4
  for (int32_t p = 0; p < kPlanParts; ++p) {
    xf[p] = PlanJoin(x[2 * p], x[2 * p + 1]);
    yf[p] = PlanJoin(y[2 * p], y[2 * p + 1]);
    af[p] = PlanJoin(da[2 * p], da[2 * p + 1]);
    bf[p] = PlanJoin(db[2 * p], db[2 * p + 1]);
    __builtin_memcpy(xAt + p * kPlanLanes, &xf[p], sizeof xf[p]);
    __builtin_memcpy(yAt + p * kPlanLanes, &yf[p], sizeof yf[p]);
    __builtin_memcpy(aAt + p * kPlanLanes, &af[p], sizeof af[p]);
    __builtin_memcpy(bAt + p * kPlanLanes, &bf[p], sizeof bf[p]);
    for (int32_t j = 0; j < kPlanLanes; ++j) slotOf[p][j] = p * kPlanLanes + j;
  }
  const float most32 = static_cast<float>(mostAll);
  const PlanPart infs = PlanPart{} + static_cast<float>(INFINITY);
  uint32_t kept = nearest;
  for (uint32_t bits = nearest; bits != 0; bits &= bits - 1) {
    const int32_t n = __builtin_ctz(bits);
    // The lines at the ends; slots whose pair is too near (or n itself)
    // bound nothing.
    PlanPart ta[kPlanParts], tb[kPlanParts];
    PlanMask valid[kPlanParts];
    PlanPart size = PlanPart{};
    uint32_t validBits = 0;
#pragma GCC unroll 4
    for (int32_t p = 0; p < kPlanParts; ++p) {
      const PlanPart dy = yf[p] - yAt[n];
      const PlanPart dx = xf[p] - xAt[n];
      const PlanPart q = dy * dy + dx * dx;
      valid[p] = (slotOf[p] < kCount) & (slotOf[p] != n) & (q >= kRunPairLow) & (q <= kRunPairHigh);
      validBits |= PlanBits(valid[p]) << (p * kPlanLanes);
      const PlanPart inverseRoot = 1.0f / PlanSqrt(valid[p] ? q : PlanPart{} + 1.0f);
      ta[p] = (af[p] - aAt[n]) * inverseRoot;
      tb[p] = (bf[p] - bAt[n]) * inverseRoot;
      const PlanPart sa = ta[p] > -ta[p] ? ta[p] : -ta[p];
      const PlanPart sb = tb[p] > -tb[p] ? tb[p] : -tb[p];
      const PlanPart s = sa > sb ? sa : sb;
      size = (valid[p] & (s > size)) ? s : size;
    }
    if (validBits == 0) return kAll;
    const float margin = 1.0e-3f * (1.0f + PlanMost(size) + most32);
    uint32_t needed = 0;
    if (kLimit) {
      // Where n can be nearest: every line + margin / 2 >= 0.
      PlanPart from = PlanPart{}, to = PlanPart{} + 1.0f;
      uint32_t empty = 0;
#pragma GCC unroll 4
      for (int32_t p = 0; p < kPlanParts; ++p) {
        const PlanPart a = ta[p] + 0.5f * margin, b = tb[p] + 0.5f * margin;
        const PlanMask belowA = valid[p] & (a < 0.0f), belowB = valid[p] & (b < 0.0f);
        empty |= PlanBits(belowA & belowB);
        const PlanPart root = a / (a - b);
        from = (belowA & (root > from)) ? root : from;
        to = (belowB & (root < to)) ? root : to;
      }
      if (empty != 0) continue;
      float alpha = PlanMost(from) - 1.0e-5f, beta = PlanLeast(to) + 1.0e-5f;
      alpha = alpha > 0.0f ? alpha : 0.0f;
      beta = beta < 1.0f ? beta : 1.0f;
      if (alpha > beta) continue;
      const float bound = limit + margin;
#pragma GCC unroll 4
      for (int32_t p = 0; p < kPlanParts; ++p) {
        const PlanPart va = ta[p] + alpha * (tb[p] - ta[p]);
        const PlanPart vb = ta[p] + beta * (tb[p] - ta[p]);
        needed |= PlanBits(~(valid[p] & (va > bound) & (vb > bound))) << (p * kPlanLanes);
      }
    } else {
      // Line j1 lowest at 0, line j2 lowest at 1; [0, 1] split where they
      // cross (any split is sound: each side is checked against one line
      // at both its ends).
      PlanPart lowA = infs, lowB = infs;
#pragma GCC unroll 4
      for (int32_t p = 0; p < kPlanParts; ++p) {
        lowA = (valid[p] & (ta[p] < lowA)) ? ta[p] : lowA;
        lowB = (valid[p] & (tb[p] < lowB)) ? tb[p] : lowB;
      }
      const float leastA = PlanLeast(lowA), leastB = PlanLeast(lowB);
      PlanPart endsJ1 = infs, startsJ2 = infs;
#pragma GCC unroll 4
      for (int32_t p = 0; p < kPlanParts; ++p) {
        endsJ1 = (valid[p] & (ta[p] == leastA) & (tb[p] < endsJ1)) ? tb[p] : endsJ1;
        startsJ2 = (valid[p] & (tb[p] == leastB) & (ta[p] < startsJ2)) ? ta[p] : startsJ2;
      }
      const float endJ1 = PlanLeast(endsJ1), startJ2 = PlanLeast(startsJ2);
      const float c0 = leastA - startJ2, c1 = endJ1 - leastB;
      const float mu = c0 < 0.0f && c1 > 0.0f ? c0 / (c0 - c1) : 1.0f;
      const float m1 = leastA + mu * (endJ1 - leastA);
      const float m2 = startJ2 + mu * (leastB - startJ2);
      const float middle = (m1 > m2 ? m1 : m2) + margin;
      const float startBound = leastA + margin, endBound = leastB + margin;
#pragma GCC unroll 4
      for (int32_t p = 0; p < kPlanParts; ++p) {
        const PlanPart vm = ta[p] + mu * (tb[p] - ta[p]);
        const PlanMask above = valid[p] & (ta[p] > startBound) & (vm > middle) & (tb[p] > endBound);
        needed |= PlanBits(~above) << (p * kPlanLanes);
      }
    }
    kept |= needed;
  }
  return kept & kAll;
}
