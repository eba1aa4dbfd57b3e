/*
 * Computes two gray patterns from a lattice of feature points, each with a single-pixel entry and
 * a row entry. Bubbles hands its value rule, BubblesValue, to the shared nearest-two search.
 * Pillow measures the borders around a sample, adds one bump per close border and maps the sum,
 * times contrast, to gray. The row forms take the same context and apply the same contrast and
 * overflow mode.
 */
#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/row_borders.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
// Bubbles: the distance to the nearest feature point.
struct BubblesValue {
  // True because Of ignores its second argument; the two must change together.
  static constexpr bool kFirstOnly = true;
  template <class T>
  static T Of(T f1, T) {
    return f1;
  }
};

int32_t ShadeBubbles(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return ShadeNearestTwo<BubblesValue>(refcon, x, y, in, out);
}

int32_t ShadeBubblesRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                        Pixel8* out) {
  return ShadeNearestTwoRow<BubblesValue>(refcon, x, y, count, in, out);
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
__attribute__((noinline)) static int32_t ShadePillowAlone(void* refcon, int32_t x, int32_t y,
                                                          Pixel8* in, Pixel8* out) {
  // A false result ends the pixel with status 0, before any search is done.
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, 0.25, candidates, ctx);
  const int32_t n = nb.nearest;
  HostRoots roots;
  double sum = 0.0;
  MOSSET_FOR_EACH_SLOT(k, candidates) {
    const double t = BorderMeasureBy(roots, ctx, nb, n, static_cast<int32_t>(k));
    // Borders within a quarter cell add a smooth bump, 1.0 on the border; a
    // NaN measure (coincident points) fails the test and adds nothing.
    if (t <= 0.5) {
      const double tp = t + 0.1;
      // Falls from 1 at t = 0 (0.12 / 0.1 - 0.2) to 0 at t = 0.5 (0.12 / 0.6 - 0.2), so the cutoff
      // above leaves no step.
      const double u = 0.12 / tp - 0.2;
      double bump;
      if (u < 0.0) {
        bump = 0.0;
      } else if (u > 1.0) {
        bump = 1.0;
      } else {
        // Smoothstep: t = 0.2 gives u = 0.2 and a bump of 2.6 * 0.04 = 0.104.
        bump = (3.0 - (u + u)) * (u * u);
      }
      // Bumps add up, so the sum passes 1.0 where borders meet; overflowMode goes to the mapping
      // for that.
      sum = sum + bump;
    }
  }
  MapGrayToPixel(out, sum * ctx->contrast, ctx->overflowMode);
  return 0;
}

template <bool kWide>
static inline void PillowAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                                  const Pixel8* in, Pixel8* out) {
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  BorderBumpsAlongRow<kWide>(
      ctx, x, y,
      count, [&](int32_t i, int32_t lanes, const RowPart* sum) __attribute__((always_inline)) {
        RowPart gray[kRowParts];
        // Same scaling as in ShadePillowAlone; change both together.
        for (int32_t p = 0; p < kRowParts; ++p) gray[p] = sum[p] * contrast;
        PutGrayLanes(in + i, out + i, gray, lanes, mode);
      });
}

int32_t ShadePillowRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                       Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  if (ctx->wideSearch) {
    PillowAlongRow<true>(ctx, x, y, count, in, out);
  } else {
    PillowAlongRow<false>(ctx, x, y, count, in, out);
  }
  return 0;
}

MOSSET_GRAY_RUN_SHADER(ShadePillow)
MOSSET_ISA_END
