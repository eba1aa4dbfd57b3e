/*
 * Computes two gray patterns that are dark where a sample is about equally far from two feature
 * points and brighter away from there. The plain form takes the difference of the two nearest
 * distances through the shared nearest-two search. The HQ form measures the neighbouring borders
 * and keeps the nearest one's distance. Both have single-pixel and row entries, and HQ multiplies
 * by contrast before the gray mapping.
 */
#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/row_borders.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
// Crystals: how much nearer the nearest feature point is than the second.
struct CrystalsValue {
  template <class T>
  static T Of(T f1, T f2) {
    // Zero where both points are equally near; f1 = 0.3 and f2 = 0.5 give 0.2.
    return f2 - f1;
  }
};

int32_t ShadeCrystals(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return ShadeNearestTwo<CrystalsValue>(refcon, x, y, in, out);
}

int32_t ShadeCrystalsRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                         Pixel8* out) {
  return ShadeNearestTwoRow<CrystalsValue>(refcon, x, y, count, in, out);
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
__attribute__((noinline)) static int32_t ShadeCrystalsHQAlone(void* refcon, int32_t x, int32_t y,
                                                              Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, -1.0, candidates, ctx);
  // NearestBorder needs a slot argument, but only the distance it returns is used here.
  int32_t slot = 0;
  const double m = NearestBorder<false>(ctx, nb, candidates, slot);
  MapGrayToPixel(out, m * ctx->contrast, ctx->overflowMode);
  return 0;
}

template <bool kWide>
static inline void CrystalsHQAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y,
                                      int32_t count, const Pixel8* in, Pixel8* out) {
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  // Gray needs no cell colours, so the callback for a new base cell is empty and the slot
  // arguments stay unnamed.
  NearestBorderAlongRow<kWide, false, false, false>(
      ctx, x, y, count, [](int32_t, int32_t) {},
      [&](int32_t i, int32_t lanes, const RowPart* best, const PartSlots*, const PartSlots*)
          __attribute__((always_inline)) {
            RowPart gray[kRowParts];
            for (int32_t p = 0; p < kRowParts; ++p) gray[p] = best[p] * contrast;
            PutGrayLanes(in + i, out + i, gray, lanes, mode);
            // The callback returns a status, as in Crystallize HQ; nothing is sampled here, so it
            // is 0 for each group.
            return 0;
          });
}

int32_t ShadeCrystalsHQRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                           Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  // Picks the template instance once per row, so the search size is a compile-time constant
  // inside.
  if (ctx->wideSearch) {
    CrystalsHQAlongRow<true>(ctx, x, y, count, in, out);
  } else {
    CrystalsHQAlongRow<false>(ctx, x, y, count, in, out);
  }
  return 0;
}

MOSSET_GRAY_RUN_SHADER(ShadeCrystalsHQ)
MOSSET_ISA_END
