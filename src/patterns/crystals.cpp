#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
// Crystals: how much nearer the nearest feature point is than the second.
struct CrystalsValue {
  static double Of(double f1, double f2) { return f2 - f1; }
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
