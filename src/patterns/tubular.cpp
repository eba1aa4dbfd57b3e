#include <math.h>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "patterns/isa.h"
#include "patterns/run_nearest_two.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
double SegmentDistance(const HostInData* inData, double x1, double y1, double x2, double y2,
                       double px, double py) {
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  const double l2 = (dy * dy) + (dx * dx);
  // Only segments shorter than about a cell become tubes.
  if (l2 > 0.99) return 2.0;
  if (l2 == 0.0) return 9999999.0;
  const double t = ((y1 - y2) * (y1 - py) - (x1 - px) * dx) / l2;
  if (t <= 0.0 || t >= 1.0) return 2.0;
  const double cross = ((y1 - py) * dx - (x1 - px) * dy) / l2;
  return inData->utils->squareRoot(l2) * fabs(cross);
}

namespace {

// The smallest of m and the distances to the segments from every other point
// to j1, and from every point but j1 and j2 to j2 (the segment j1-j2 counts
// once). A segment's tests (length, foot inside) are made for all of them
// first, without branches; SegmentDistance, with its square root, runs only
// for the segments that pass, and a rejected one stands in with its stand-off
// value. Taking the minimum does not depend on the order, so the result is
// the one of measuring every segment in turn.
template <int32_t kCount>
inline double NearestTube(const HostInData* inData, const double* X, const double* Y, int32_t j1,
                          int32_t j2, double px, double py, double m) {
  uint32_t measure[2] = {0, 0};
  bool standOff = false, coincident = false;
#ifdef __AVX2__
  // Four slots at a time, with SegmentDistance's operations in its order.
  const __m256d vpx = _mm256_set1_pd(px), vpy = _mm256_set1_pd(py);
  const __m256d zeroV = _mm256_setzero_pd(), oneV = _mm256_set1_pd(1.0);
  const __m256d longest = _mm256_set1_pd(0.99);
  uint32_t standOffBits = 0, coincidentBits = 0;
  for (int32_t pass = 0; pass < 2; ++pass) {
    const int32_t end = pass == 0 ? j1 : j2;
    const __m256d x2 = _mm256_set1_pd(X[end]), y2 = _mm256_set1_pd(Y[end]);
    uint32_t skip = (1u << j1) | (pass == 1 ? 1u << j2 : 0u);
    for (int32_t r = 0; r < (kCount + 3) / 4; ++r) {
      const __m256d slots = _mm256_setr_pd(4 * r, 4 * r + 1, 4 * r + 2, 4 * r + 3);
      const __m256i present =
          _mm256_castpd_si256(_mm256_cmp_pd(slots, _mm256_set1_pd(kCount), _CMP_LT_OQ));
      const __m256d x1 = _mm256_maskload_pd(X + 4 * r, present);
      const __m256d y1 = _mm256_maskload_pd(Y + 4 * r, present);
      const __m256d dx = _mm256_sub_pd(x2, x1);
      const __m256d dy = _mm256_sub_pd(y2, y1);
      const __m256d l2 = _mm256_add_pd(_mm256_mul_pd(dy, dy), _mm256_mul_pd(dx, dx));
      const __m256d t =
          _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(y1, y2), _mm256_sub_pd(y1, vpy)),
                                      _mm256_mul_pd(_mm256_sub_pd(x1, vpx), dx)),
                        l2);
      const uint32_t tooLong = _mm256_movemask_pd(_mm256_cmp_pd(l2, longest, _CMP_GT_OQ));
      const uint32_t zero = _mm256_movemask_pd(_mm256_cmp_pd(l2, zeroV, _CMP_EQ_OQ)) & ~tooLong;
      const uint32_t outside =
          _mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(t, zeroV, _CMP_LE_OQ),
                                          _mm256_cmp_pd(t, oneV, _CMP_GE_OQ))) &
          ~tooLong & ~zero;
      const uint32_t valid =
          ~(skip >> (4 * r)) &
          static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(present)));
      standOffBits |= (tooLong | outside) & valid;
      coincidentBits |= zero & valid;
      measure[pass] |= (~tooLong & ~zero & ~outside & valid & 0xF) << (4 * r);
    }
  }
  standOff = standOffBits != 0;
  coincident = coincidentBits != 0;
#else
  for (int32_t pass = 0; pass < 2; ++pass) {
    const int32_t end = pass == 0 ? j1 : j2;
    const double x2 = X[end], y2 = Y[end];
    for (int32_t k = 0; k < kCount; ++k) {
      const bool skip = k == j1 || (pass == 1 && k == j2);
      const double x1 = X[k], y1 = Y[k];
      const double dx = x2 - x1;
      const double dy = y2 - y1;
      const double l2 = (dy * dy) + (dx * dx);
      const double t = ((y1 - y2) * (y1 - py) - (x1 - px) * dx) / l2;
      const bool tooLong = l2 > 0.99;
      const bool zero = !tooLong && l2 == 0.0;
      const bool outside = !tooLong && !zero && (t <= 0.0 || t >= 1.0);
      standOff |= !skip && (tooLong || outside);
      coincident |= !skip && zero;
      measure[pass] |= static_cast<uint32_t>(!skip && !tooLong && !zero && !outside) << k;
    }
  }
#endif
  for (int32_t pass = 0; pass < 2; ++pass) {
    const int32_t end = pass == 0 ? j1 : j2;
    MOSSET_FOR_EACH_SLOT(k, measure[pass]) {
      // The shared function measured faster than the inlined body.
      // (SegmentDistance) in parentheses: this build's own; argument lookup
      // would add the other build's.
      const double s = (SegmentDistance)(inData, X[k], Y[k], X[end], Y[end], px, py);
      if (s < m) m = s;
    }
  }
  if (standOff && 2.0 < m) m = 2.0;
  if (coincident && 9999999.0 < m) m = 9999999.0;
  return m;
}

}  // namespace

// The grey value of pixel (x, y) before the mapping.
__attribute__((always_inline)) static inline double TubularValue(const CellRenderContext* ctx,
                                                                 int32_t x, int32_t y) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  // The neighbourhood measure forms the frame and the squared distances
  // exactly as this pattern needs them; the two nearest follow the slot-order
  // rule of the nearest-two search.
  Neighborhood nb;
  const int32_t count = MeasureNeighborhood(sx, sy, nb, ctx);
  double d1, d2;
  int32_t j1, j2;
  if (count == 16) {
    SelectNearestTwo<16>(nb.d, d1, d2, j1, j2);
  } else {
    SelectNearestTwo<9>(nb.d, d1, d2, j1, j2);
  }
  const HostInData* inData = ctx->inData;
  const double m0 = inData->utils->squareRoot(d1);
  const double m = count == 16 ? NearestTube<16>(inData, nb.x, nb.y, j1, j2, nb.fx, nb.fy, m0)
                               : NearestTube<9>(inData, nb.x, nb.y, j1, j2, nb.fx, nb.fy, m0);
  const double mm = m * m;
  return (1.0 < mm ? 1.0 : mm) * ctx->contrast;
}

__attribute__((noinline)) static int32_t ShadeTubularAlone(void* refcon, int32_t x, int32_t y,
                                                           Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  MapGrayToPixel(out, TubularValue(ctx, x, y), ctx->overflowMode);
  return 0;
}

// The values of lanes pixels from (x, y) on, one by one.
__attribute__((noinline)) static void TubularValuesAlone(const CellRenderContext* ctx, int32_t x,
                                                         int32_t y, int32_t lanes, double* value) {
  for (int32_t j = 0; j < lanes; ++j) value[j] = TubularValue(ctx, x + j, y);
}

namespace {

typedef int64_t PartMask __attribute__((vector_size(sizeof(RowPart))));
typedef int32_t PartSlots __attribute__((vector_size(sizeof(RowPart) / 2)));

// Bit j of the result: lane j of the eight is set.
template <int32_t kParts = kRowParts>
static inline uint32_t LaneBits(const PartMask* mask) {
  uint32_t bits = 0;
#pragma GCC unroll 4
  for (int32_t p = 0; p < kParts; ++p) {
#if defined(__AVX512DQ__)
    bits |= static_cast<uint32_t>(_mm512_movepi64_mask((__m512i)mask[p])) << (p * kPartLanes);
#elif defined(__AVX2__)
    bits |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd((__m256i)mask[p])))
            << (p * kPartLanes);
#elif defined(__SSE2__)
    bits |= static_cast<uint32_t>(_mm_movemask_pd(_mm_castsi128_pd((__m128i)mask[p])))
            << (p * kPartLanes);
#else
    for (int32_t j = 0; j < kPartLanes; ++j)
      bits |= static_cast<uint32_t>(mask[p][j] != 0) << (p * kPartLanes + j);
#endif
  }
  return bits;
}

static inline RowPart PartAbs(RowPart v) {
  return (RowPart)((PartMask)v & INT64_MAX);
}

static inline RowPart Splat(double v) {
  return RowPart{} + v;
}

// A tube of the base cell's neighbourhood seen from one end, the anchor:
// a segment with 0 < L2 <= 0.99. Longer and degenerate segments measure 2.0
// or 9999999.0; like every m >= 1 those square to the value's ceiling, so
// they never change a pixel and are left out. The shader measures a segment
// with its anchor (j1, else j2) as the second end (x2, y2), and the rounding
// depends on which end that is, so each segment is listed from both ends.
struct TubeEnd {
  double anchor;  // the anchor's slot, as a lane value
  double other;   // the slot of the first end, as a lane value
  double x1;      // X[other]
  double rise;    // (Y[other] - Y[anchor]) * (Y[other] - fy)
  double run;     // (Y[other] - fy) * dx
  double dx, dy;  // X[anchor] - X[other], Y[anchor] - Y[other]
  double l2;      // squared length
  double below;   // a foot numerator below this gives t = num / l2 < 1
  double root;    // the host's root of l2
};

// The tubes of a neighbourhood, in the order of their anchors. At most
// 16 x 15 ends (each pair from both ends), whatever the frame. Beside each
// end, for picking out the ends a group of pixels needs without a branch
// per end: every fx whose foot numerator falls inside (0, l2) lies within
// [lowest, highest] (the numerator is linear in fx), and the anchor as a
// bit. Entries from count up to the next whole part are never picked.
template <int32_t kCount>
struct CellTubes {
  static constexpr int32_t kMost = kCount * (kCount - 1);
  int32_t count;
  int32_t first[kCount + 1];  // the ends anchored at slot s: first[s] .. first[s + 1] - 1
  alignas(64) double lowest[kMost + kRowLanes];
  alignas(64) double highest[kMost + kRowLanes];
  alignas(64) int64_t anchorBit[kMost + kRowLanes];
  TubeEnd end[kMost];
};

template <int32_t kCount>
static inline void FindTubes(const double* X, const double* Y, double fy, uint32_t anchors,
                             double (*squareRoot)(double), CellTubes<kCount>& tubes) {
  // linked[a], for the anchors a: the other slots whose segment to a is a
  // tube, the lengths of a part of the slots at a time (as the scalar form
  // forms them; the two ends give the same bits). A NaN length, which no
  // finite point gives, would measure NaN and never count.
  uint32_t linked[kCount];
  constexpr int32_t kParts = (kCount + kPartLanes - 1) / kPartLanes;
  MOSSET_FOR_EACH_SLOT(a, anchors) {
    uint32_t bits = 0;
#pragma GCC unroll 8
    for (int32_t c = 0; c < kParts; ++c) {
      const RowPart dx = X[a] - LoadPart(X + c * kPartLanes);
      const RowPart dy = Y[a] - LoadPart(Y + c * kPartLanes);
      const RowPart l2 = (dy * dy) + (dx * dx);
      const PartMask keep = (l2 <= 0.99) & (l2 != 0.0);
      bits |= LaneBits<1>(&keep) << (c * kPartLanes);
    }
    linked[a] = bits & ~(1u << a) & ((1u << kCount) - 1u);
  }
  // A pair's root is asked for once, also where both ends are anchors.
  double root[kCount][kCount];
  int32_t n = 0;
  for (int32_t s = 0; s < kCount; ++s) {
    tubes.first[s] = n;
    if (((anchors >> s) & 1u) == 0) continue;
    for (uint32_t bits = linked[s]; bits != 0; bits &= bits - 1) {
      const int32_t o = __builtin_ctz(bits);
      TubeEnd& e = tubes.end[n];
      const double dx = X[s] - X[o];
      const double dy = Y[s] - Y[o];
      const double above = Y[o] - fy;
      e.anchor = s;
      e.other = o;
      e.x1 = X[o];
      e.rise = (Y[o] - Y[s]) * above;
      e.run = above * dx;
      e.dx = dx;
      e.dy = dy;
      e.l2 = (dy * dy) + (dx * dx);
      // num < l2 (1 - 2^-40), rounded, is certainly below the largest
      // double under l2, so the quotient rounds below 1. Lengths too small
      // for that always divide.
      e.below = e.l2 >= 0x1p-500 ? e.l2 * (1.0 - 0x1p-40) : 0.0;
      if (o < s && ((anchors >> o) & 1u) != 0) {
        e.root = root[o][s];
      } else {
        e.root = root[s][o] = squareRoot(e.l2);
      }
      // The exact numerator rise - (x1 - fx) dx of the stored values is 0
      // at x1 - rise / dx and l2 at x1 + (l2 - rise) / dx; a lane's rounded
      // numerator is within slack of it (|fx| < 2 in the frame), and the
      // two ends below are formed well within the widening.
      const double slack = 0x1p-30 * (1.0 + fabs(e.rise) + (fabs(e.x1) + 4.0) * fabs(dx));
      const double atZero = e.x1 - e.rise / dx;
      const double atLength = e.x1 + (e.l2 - e.rise) / dx;
      const double low = atZero < atLength ? atZero : atLength;
      const double high = atZero < atLength ? atLength : atZero;
      const double widen =
          (slack + 0x1p-30 * (fabs(e.rise) + e.l2)) / fabs(dx) + 0x1p-30 * (1.0 + fabs(e.x1));
      double lowest = low - widen;
      double highest = high + widen;
      // A vertical tube (dx = 0) and anything not finite are never left out.
      if (!(lowest >= -INFINITY && highest <= INFINITY) || dx == 0.0) {
        lowest = -INFINITY;
        highest = INFINITY;
      }
      tubes.lowest[n] = lowest;
      tubes.highest[n] = highest;
      tubes.anchorBit[n] = int64_t{1} << s;
      ++n;
    }
  }
  tubes.count = n;
  tubes.first[kCount] = n;
  for (int32_t k = n; k < n + kRowLanes; ++k) {
    tubes.lowest[k] = INFINITY;
    tubes.highest[k] = -INFINITY;
    tubes.anchorBit[k] = 0;
  }
}

// Whether the row form brackets the root of d1 (below) rather than ask the
// host for it: measured faster with eight lanes to a vector (AVX-512), and
// slower with four, where the host's calls overlap the rest better.
// Likewise the tube ends a group needs are picked by one vector pass over
// the run's ends with eight lanes, by anchor and a branch per end with four.
#if defined(__AVX512F__)
constexpr bool kBracketRoots = true;
constexpr bool kPickByMask = true;
#else
constexpr bool kBracketRoots = false;
constexpr bool kPickByMask = false;
#endif

// The correctly rounded roots of a part's lanes.
static inline RowPart PartSqrt(RowPart v) {
#if defined(__AVX512F__)
  // (The masked form: GCC warns about the plain one's undefined operand.)
  return (RowPart)_mm512_maskz_sqrt_pd(static_cast<__mmask8>(0xFF), (__m512d)v);
#elif defined(__AVX2__)
  return (RowPart)_mm256_sqrt_pd((__m256d)v);
#elif defined(__SSE2__)
  return (RowPart)_mm_sqrt_pd((__m128d)v);
#else
  for (int32_t j = 0; j < kPartLanes; ++j) v[j] = sqrt(v[j]);
  return v;
#endif
}

// The value of a lane whose distance is m.
static inline RowPart ValueOfDistance(RowPart m, double contrast) {
  const RowPart mm = m * m;
  return (1.0 < mm ? Splat(1.0) : mm) * contrast;
}

// Tubular along pixels x0 .. x0 + count - 1 of row y, eight in lanes. Per
// lane: the frame and distances of the neighbourhood measure, the two
// nearest by the slot-order rule, m the host root of d1, then every tube
// with j1 as an end (anchored there), and every other with j2 as an end
// (anchored there), with the operations of SegmentDistance in its order.
// Taking the minimum does not depend on the order of the tubes.
//
// With a clipping mode (kMode, and a contrast of at least 0) a pixel's byte
// only grows, or only falls, with m, so where the bytes of m taken with a
// root 1e-9 relative below and above the correctly rounded root of d1 agree,
// every root the host may give (within 1e-12 relative) gives that byte, and
// the build that brackets (kBracketRoots) does not ask the host for it.
// Other modes (kModeAny) and other builds ask for each.
template <bool kWide, int32_t kMode>
__attribute__((always_inline)) static inline void TubularAlongRow(const CellRenderContext* ctx,
                                                                  int32_t x0, int32_t y,
                                                                  int32_t count, const Pixel8* in,
                                                                  Pixel8* out) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  const double offsetX = ctx->offsetX;
  const double inv = ctx->invCellSize;
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  double (*const squareRoot)(double) = ctx->inData->utils->squareRoot;
  const double sy = (static_cast<double>(y) - ctx->offsetY) * inv;
  const int32_t by = SearchBaseCell<kWide>(sy);
  const double fy =
      kWide ? (sy - 0.5) - static_cast<double>(by) : sy - (static_cast<double>(by) + 0.5);
  int32_t i = 0;
  while (i < count) {
    // The run of pixels that share the base cell, as the row search finds it.
    int32_t bx;
    const int32_t end = CellRunEnd<kWide>(ctx, x0, i, count, bx);

    double X[16] = {}, Y[16] = {}, dy2[16];  // whole parts of slots are read
    LoadNeighborhood<kWide>(bx, by, X, Y, ctx);
#pragma GCC unroll 16
    for (int32_t k = 0; k < kCount; ++k) dy2[k] = (Y[k] - fy) * (Y[k] - fy);
    const double cellX = static_cast<double>(bx);
    const double centreX = cellX + 0.5;
    auto fxOf = [&](int32_t column) {
      const double sx = (static_cast<double>(column) - offsetX) * inv;
      return kWide ? (sx - 0.5) - cellX : sx - centreX;
    };
    // Only the slots some pixel of the run can have as j1 or j2 anchor tubes.
    RunSlots<kCount> kept;
    KeepNearestTwoSlots<kCount>(X, dy2, fxOf(x0 + i), fxOf(x0 + end - 1), kept);
    CellTubes<kCount> tubes;
    FindTubes<kCount>(X, Y, fy, kept.mask, squareRoot, tubes);

    for (int32_t g = i; g < end; g += kRowLanes) {
      const int32_t lanes = end - g < kRowLanes ? end - g : static_cast<int32_t>(kRowLanes);
      RowPart fx[kRowParts], j1[kRowParts], j2[kRowParts];
      PartSlots involvedLanes = PartSlots{};
#pragma GCC unroll 4
      for (int32_t p = 0; p < kRowParts; ++p) {
        RowPart column;
        for (int32_t j = 0; j < kPartLanes; ++j) {
          column[j] = static_cast<double>(x0 + g + p * kPartLanes + j);
        }
        const RowPart sx = (column - offsetX) * inv;
        fx[p] = kWide ? (sx - 0.5) - cellX : sx - centreX;
      }
      // The slot-order rule: strictly smaller moves the first down.
      RowPart d1[kRowParts], d2[kRowParts];
      NearestTwoOfParts<kCount>(kept, fx, d1, d2, j1, j2);
#pragma GCC unroll 4
      for (int32_t p = 0; p < kRowParts; ++p) {
        const PartSlots one = PartSlots{} + 1;
        involvedLanes |= (one << __builtin_convertvector(j1[p], PartSlots)) |
                         (one << __builtin_convertvector(j2[p], PartSlots));
      }
      // The anchors: slots that some lane has as j1 or j2.
      uint32_t anchors = 0;
      for (int32_t j = 0; j < kPartLanes; ++j) anchors |= static_cast<uint32_t>(involvedLanes[j]);
      // fx grows with the lane.
      const double fxFirst = fx[0][0];
      const double fxLast = fx[(lanes - 1) / kPartLanes][(lanes - 1) % kPartLanes];

      // With the bracket (below), m starts without the root of d1; else at
      // the host's root of each pixel's d1, asked for first.
      constexpr bool kBracket = kBracketRoots && kMode != kModeAny;
      alignas(64) double nearest[kRowLanes], m0[kRowLanes] = {};
      auto askRoots = [&] {
#pragma GCC unroll 4
        for (int32_t p = 0; p < kRowParts; ++p) StorePart(nearest + p * kPartLanes, d1[p]);
        for (int32_t j = 0; j < lanes; ++j) {
          if (in[g + j].alpha != 0) m0[j] = squareRoot(nearest[j]);
        }
      };
      RowPart m[kRowParts];
      if (!kBracket) askRoots();
#pragma GCC unroll 4
      for (int32_t p = 0; p < kRowParts; ++p) {
        m[p] = kBracket ? Splat(INFINITY) : LoadPart(m0 + p * kPartLanes);
      }
      PartMask band[kRowParts] = {};
      // One tube end seen from the lanes where it counts.
      auto measure = [&](const TubeEnd& e, auto&& counted) {
#pragma GCC unroll 4
        for (int32_t p = 0; p < kRowParts; ++p) {
          const RowPart ox = e.x1 - fx[p];
          const RowPart num = e.rise - ox * e.dx;
          // t = num / l2 with 0 < l2 < 1: t <= 0 exactly when num <= 0,
          // and t >= 1 when num >= l2. Below `below` the quotient is
          // certainly under 1; a lane between the two takes the exact path.
          const PartMask inside = counted(p) & (num > 0.0) & (num < e.l2);
          band[p] |= inside & (num >= e.below);
          const RowPart cross = (e.run - ox * e.dy) / e.l2;
          const RowPart d = e.root * PartAbs(cross);
          // d < m ? d : m where it counts, as the shader takes it.
          m[p] = PartMin(inside ? d : Splat(INFINITY), m[p]);
        }
      };
      // An end counts from its anchor where that is j1, or where it is j2
      // and the other end is not j1 (that segment counts from j1). Only ends
      // whose foot can fall inside for some fx of the group (fx grows with
      // the lane) are measured.
      if (kPickByMask) {
        // The ends anchored at some lane's j1 or j2, as bits.
        for (int32_t base = 0; base < tubes.count; base += 64) {
          const int32_t last = tubes.count - base < 64 ? tubes.count - base : 64;
          uint64_t picked = 0;
          for (int32_t n = 0; n < last; n += kPartLanes) {
            const RowPart lowest = LoadPart(tubes.lowest + base + n);
            const RowPart highest = LoadPart(tubes.highest + base + n);
            PartMask bit;
            __builtin_memcpy(&bit, tubes.anchorBit + base + n, sizeof bit);
            const PartMask pick =
                (lowest <= fxLast) & (highest >= fxFirst) & ((bit & int64_t{anchors}) != 0);
            picked |= static_cast<uint64_t>(LaneBits<1>(&pick)) << n;
          }
          for (; picked != 0; picked &= picked - 1) {
            const TubeEnd& e = tubes.end[base + __builtin_ctzll(picked)];
            measure(e, [&](int32_t p) {
              return (j1[p] == e.anchor) | ((j2[p] == e.anchor) & (j1[p] != e.other));
            });
          }
        }
      } else {
        for (; anchors != 0; anchors &= anchors - 1) {
          const int32_t a = __builtin_ctz(anchors);
          PartMask first[kRowParts], second[kRowParts];
#pragma GCC unroll 4
          for (int32_t p = 0; p < kRowParts; ++p) {
            first[p] = j1[p] == static_cast<double>(a);
            second[p] = j2[p] == static_cast<double>(a);
          }
          for (int32_t n = tubes.first[a]; n < tubes.first[a + 1]; ++n) {
            if (fxLast < tubes.lowest[n] || fxFirst > tubes.highest[n]) continue;
            const TubeEnd& e = tubes.end[n];
            measure(e, [&](int32_t p) { return first[p] | (second[p] & (j1[p] != e.other)); });
          }
        }
      }
      const bool exact = LaneBits(band) != 0;

      if (kBracket && !exact) {
        RowPart low[kRowParts], high[kRowParts];
#pragma GCC unroll 4
        for (int32_t p = 0; p < kRowParts; ++p) {
          const RowPart root = PartSqrt(d1[p]);
          const RowPart below = root * (1.0 - 1e-9), above = root * (1.0 + 1e-9);
          low[p] = ValueOfDistance(m[p] < below ? m[p] : below, contrast);
          high[p] = ValueOfDistance(m[p] < above ? m[p] : above, contrast);
        }
        RowWords lowGrey, highGrey;
        GrayWordsAs<kMode>(static_cast<const RowPart*>(low), lowGrey);
        GrayWordsAs<kMode>(static_cast<const RowPart*>(high), highGrey);
        const RowWords differ = lowGrey != highGrey;
        bool agree = true;
        for (int32_t j = 0; j < kRowLanes; ++j) agree &= differ[j] == 0;
        if (__builtin_expect(agree, 1)) {
          PutGrayWords(in + g, out + g, lowGrey, lanes);
          continue;
        }
        // m so far is the nearest tube; the nearest point comes first.
        askRoots();
#pragma GCC unroll 4
        for (int32_t p = 0; p < kRowParts; ++p) {
          const RowPart root = LoadPart(m0 + p * kPartLanes);
          m[p] = m[p] < root ? m[p] : root;
        }
      }

      alignas(64) double value[kRowLanes];
      if (exact) {
        TubularValuesAlone(ctx, x0 + g, y, lanes, value);
      } else {
#pragma GCC unroll 4
        for (int32_t p = 0; p < kRowParts; ++p) {
          StorePart(value + p * kPartLanes, ValueOfDistance(m[p], contrast));
        }
      }
      if (kMode == kModeAny) {
        PutGrayLanes(in + g, out + g, value, lanes, mode);
      } else {
        PutGrayLanesAs<kMode>(in + g, out + g, value, lanes);
      }
    }
    i = end;
  }
}

template <bool kWide>
static inline void TubularRowAs(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                                const Pixel8* in, Pixel8* out, int32_t mode) {
  switch (mode) {
    case kModeClip:
      TubularAlongRow<kWide, kModeClip>(ctx, x, y, count, in, out);
      break;
    case kModeClipInverted:
      TubularAlongRow<kWide, kModeClipInverted>(ctx, x, y, count, in, out);
      break;
    default:
      TubularAlongRow<kWide, kModeAny>(ctx, x, y, count, in, out);
      break;
  }
}

}  // namespace

int32_t ShadeTubularRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                        Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  // The clipping modes' bytes are monotone in the distance only where the
  // contrast is not negative.
  const int32_t mode = ctx->contrast >= 0.0 ? ctx->overflowMode : int32_t{kModeAny};
  if (ctx->wideSearch) {
    TubularRowAs<true>(ctx, x, y, count, in, out, mode);
  } else {
    TubularRowAs<false>(ctx, x, y, count, in, out, mode);
  }
  return 0;
}

MOSSET_GRAY_RUN_SHADER(ShadeTubular)
MOSSET_ISA_END
