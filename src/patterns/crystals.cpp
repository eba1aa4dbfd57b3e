#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
// One pixel searched on its own (a context without a frame identity).
__attribute__((noinline)) static void ShadeCrystalsAlone(const CellRenderContext* ctx, int32_t x,
                                                         int32_t y, Pixel8* out) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  double f1, f2;
  int32_t slot1, slot2;
  FindNearestTwo(sx, sy, f1, f2, slot1, slot2, ctx);
  MapGrayToPixel(out, (f2 - f1) * ctx->contrast, ctx->overflowMode);
}

int32_t ShadeCrystals(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  if (ctx->frameIdentity == 0) {
    ShadeCrystalsAlone(ctx, x, y, out);
    return 0;
  }
  // A run of pixels at a time by the row search; the calls for the rest of
  // the run find theirs in the thread's cache.
  static thread_local GrayRunCache cache;
  PutCachedGray(&cache, ctx, x, y, out,
                [ctx](int32_t x0, int32_t row, int32_t count, double* value) {
                  auto emit = [&](int32_t i, const double* f1, const double* f2, int32_t lanes) {
                    for (int32_t j = 0; j < lanes; ++j)
                      value[i + j] = (f2[j] - f1[j]) * ctx->contrast;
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
static inline void CrystalsHQPixel(const CellRenderContext* ctx, int32_t x, int32_t y, Pixel8* out,
                                   Roots& roots) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, -1.0, candidates, ctx);
  int32_t slot = 0;
  const double m = NearestBorder<false>(ctx, nb, candidates, slot, roots);
  MapGrayToPixel(out, m * ctx->contrast, ctx->overflowMode);
}
MOSSET_PIXEL_AND_ROW_WITH_ROOTS(ShadeCrystalsHQ, CrystalsHQPixel)
MOSSET_ISA_END

MOSSET_ISA_BEGIN
int32_t ShadeCrystalsRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                         Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  auto emit = [&](int32_t i, const double* f1, const double* f2, int32_t lanes) {
    double gray[kRowLanes];
    for (int32_t j = 0; j < kRowLanes; ++j) gray[j] = (f2[j] - f1[j]) * contrast;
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
