#include <math.h>

#include <type_traits>
#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "patterns/isa.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

namespace {

// The host's square root of a segment's squared length, asked for at every use.
struct HostSegmentRoots {
  const HostInData* inData;
  double operator()(int32_t /*end*/, int32_t /*k*/, double l2) const {
    return inData->utils->squareRoot(l2);
  }
};

// The same roots as a per-pair table of the base cell the pixels are in: the
// feature points, hence a segment's length, depend only on the base cell and
// the two slots, and the host's square root is pure, so each segment's root
// is asked for once while a run of pixels stays in the cell. At most 16 x 16
// roots (2 KiB), whatever the frame's size.
struct SegmentRootTable {
  explicit SegmentRootTable(const HostInData* host) : inData(host) {}

  const HostInData* inData;
  int32_t bx = 0, by = 0;
  bool valid = false;
  uint16_t known[16];  // bit k of known[end]: root[end][k] holds the segment's root
  double root[16][16];

  void enterCell(int32_t cellX, int32_t cellY) {
    if (valid && bx == cellX && by == cellY) return;
    for (uint16_t& bits : known) bits = 0;
    bx = cellX;
    by = cellY;
    valid = true;
  }
  double operator()(int32_t end, int32_t k, double l2) {
    if (((known[end] >> k) & 1u) == 0) {
      root[end][k] = inData->utils->squareRoot(l2);
      known[end] = static_cast<uint16_t>(known[end] | (1u << k));
    }
    return root[end][k];
  }
};

template <class Roots>
inline double SegmentDistanceBy(Roots& roots, int32_t k, int32_t end, double x1, double y1,
                                double x2, double y2, double px, double py) {
  const double dx = x2 - x1;
  const double dy = y2 - y1;
  const double l2 = (dy * dy) + (dx * dx);
  // Only segments shorter than about a cell become tubes.
  if (l2 > 0.99) return 2.0;
  if (l2 == 0.0) return 9999999.0;
  const double t = ((y1 - y2) * (y1 - py) - (x1 - px) * dx) / l2;
  if (t <= 0.0 || t >= 1.0) return 2.0;
  const double cross = ((y1 - py) * dx - (x1 - px) * dy) / l2;
  return roots(end, k, l2) * fabs(cross);
}

}  // namespace

MOSSET_ISA_BEGIN
double SegmentDistance(const HostInData* inData, double x1, double y1, double x2, double y2,
                       double px, double py) {
  HostSegmentRoots roots{inData};
  return SegmentDistanceBy(roots, 0, 0, x1, y1, x2, y2, px, py);
}

namespace {

// The smallest of m and the distances to the segments from every other point
// to j1, and from every point but j1 and j2 to j2 (the segment j1-j2 counts
// once). A segment's tests (length, foot inside) are made for all of them
// first, without branches; SegmentDistance, with its square root, runs only
// for the segments that pass, and a rejected one stands in with its stand-off
// value. Taking the minimum does not depend on the order, so the result is
// the one of measuring every segment in turn.
template <int32_t kCount, class Roots>
inline double NearestTube(Roots roots, const double* X, const double* Y, int32_t j1, int32_t j2,
                          double px, double py, double m) {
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
      double s;
      if constexpr (std::is_same_v<Roots, HostSegmentRoots>) {
        // The pixel shader calls the shared function, which measured faster
        // than the inlined body. (SegmentDistance) in parentheses: this
        // build's own; argument lookup would add the other build's.
        s = (SegmentDistance)(roots.inData, X[k], Y[k], X[end], Y[end], px, py);
      } else {
        s = SegmentDistanceBy(roots, static_cast<int32_t>(k), end, X[k], Y[k], X[end], Y[end], px,
                              py);
      }
      if (s < m) m = s;
    }
  }
  if (standOff && 2.0 < m) m = 2.0;
  if (coincident && 9999999.0 < m) m = 9999999.0;
  return m;
}

}  // namespace

template <class Roots>
__attribute__((always_inline)) static inline void TubularPixel(const CellRenderContext* ctx,
                                                               int32_t x, int32_t y, Pixel8* out,
                                                               Roots& roots) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  // The neighbourhood measure forms the frame and the squared distances
  // exactly as this pattern needs them; the two nearest follow the slot-order
  // rule of the nearest-two search.
  Neighborhood nb;
  const int32_t count = MeasureNeighborhood(sx, sy, nb, ctx);
  if constexpr (requires { roots.enterCell(nb.bx, nb.by); }) roots.enterCell(nb.bx, nb.by);
  const double* X = nb.x;
  const double* Y = nb.y;
  double d1, d2;
  int32_t j1, j2;
  if (count == 16) {
    SelectNearestTwo<16>(nb.d, d1, d2, j1, j2);
  } else {
    SelectNearestTwo<9>(nb.d, d1, d2, j1, j2);
  }

  const double m0 = ctx->inData->utils->squareRoot(d1);
  // The host's roots by value (a pointer), a table by reference.
  using Pass = std::conditional_t<std::is_same_v<Roots, HostSegmentRoots>, Roots, Roots&>;
  const double m = count == 16 ? NearestTube<16, Pass>(roots, X, Y, j1, j2, nb.fx, nb.fy, m0)
                               : NearestTube<9, Pass>(roots, X, Y, j1, j2, nb.fx, nb.fy, m0);
  const double mm = m * m;
  MapGrayToPixel(out, (1.0 < mm ? 1.0 : mm) * ctx->contrast, ctx->overflowMode);
}

int32_t ShadeTubular(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  HostSegmentRoots roots{ctx->inData};
  TubularPixel(ctx, x, y, out, roots);
  return 0;
}

int32_t ShadeTubularRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                        Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  SegmentRootTable roots{ctx->inData};
  for (int32_t i = 0; i < count; ++i) {
    if (BeginGrayPixel(in + i, out + i)) TubularPixel(ctx, x + i, y, out + i, roots);
  }
  return 0;
}
MOSSET_ISA_END
