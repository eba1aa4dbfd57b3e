#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
// One pixel searched on its own (a context without a frame identity).
__attribute__((noinline)) static void ShadeBubblesAlone(const CellRenderContext* ctx, int32_t x,
                                                        int32_t y, Pixel8* out) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  double f1, f2;
  int32_t slot1, slot2;
  FindNearestTwo(sx, sy, f1, f2, slot1, slot2, ctx);
  MapGrayToPixel(out, f1 * ctx->contrast, ctx->overflowMode);
}

int32_t ShadeBubbles(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  if (ctx->frameIdentity == 0) {
    ShadeBubblesAlone(ctx, x, y, out);
    return 0;
  }
  // A run of pixels at a time by the row search; the calls for the rest of
  // the run find theirs in the thread's cache.
  static thread_local GrayRunCache cache;
  PutCachedGray(&cache, ctx, x, y, out,
                [ctx](int32_t x0, int32_t row, int32_t count, double* value) {
                  auto emit = [&](int32_t i, const double* f1, const double*, int32_t lanes) {
                    for (int32_t j = 0; j < lanes; ++j) value[i + j] = f1[j] * ctx->contrast;
                  };
                  if (ctx->wideSearch) {
                    NearestTwoAlongRow<true>(ctx, x0, row, count, emit);
                  } else {
                    NearestTwoAlongRow<false>(ctx, x0, row, count, emit);
                  }
                });
  return 0;
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
template <class Roots>
static inline void PillowPixel(const CellRenderContext* ctx, int32_t x, int32_t y, Pixel8* out,
                               Roots& roots) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, 0.25, candidates, ctx);
  const int32_t n = nb.nearest;
  double sum = 0.0;
  MOSSET_FOR_EACH_SLOT(k, candidates) {
    const double t = BorderMeasureBy(roots, ctx, nb, n, static_cast<int32_t>(k));
    // Borders within a quarter cell add a smooth bump, 1.0 on the border; a
    // NaN measure (coincident points) fails the test and adds nothing.
    if (t <= 0.5) {
      const double tp = t + 0.1;
      const double u = 0.12 / tp - 0.2;
      double bump;
      if (u < 0.0) {
        bump = 0.0;
      } else if (u > 1.0) {
        bump = 1.0;
      } else {
        bump = (3.0 - (u + u)) * (u * u);
      }
      sum = sum + bump;
    }
  }
  MapGrayToPixel(out, sum * ctx->contrast, ctx->overflowMode);
}
MOSSET_PIXEL_AND_ROW_WITH_ROOTS(ShadePillow, PillowPixel)
MOSSET_ISA_END

MOSSET_ISA_BEGIN
int32_t ShadeBubblesRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                        Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  auto emit = [&](int32_t i, const double* f1, const double*, int32_t lanes) {
    double gray[kRowLanes];
    for (int32_t j = 0; j < kRowLanes; ++j) gray[j] = f1[j] * contrast;
    PutGrayLanes(in + i, out + i, gray, lanes, mode);
  };
  if (ctx->wideSearch) {
    NearestTwoAlongRow<true>(ctx, x, y, count, emit);
  } else {
    NearestTwoAlongRow<false>(ctx, x, y, count, emit);
  }
  return 0;
}
MOSSET_ISA_END
