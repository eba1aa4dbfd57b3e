#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "patterns/isa.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
template <class Roots>
static inline void MixedCrystalsPixel(const CellRenderContext* ctx, int32_t x, int32_t y,
                                      Pixel8* out, Roots& roots) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, -1.0, candidates, ctx);
  int32_t slot = 0;
  const double best = NearestBorder<false>(ctx, nb, candidates, slot, roots);
  // The region ramps away from mid grey with its own cell's signed jitter as
  // slope, so neighbouring regions meet at 127.5.
  const double j = CellJitterValue(nb.bx, nb.by, nb.nearest, ctx);
  MapGrayToPixel(out, j * (best * ctx->contrast) + 127.5, ctx->overflowMode);
}
MOSSET_PIXEL_AND_ROW_WITH_ROOTS(ShadeMixedCrystals, MixedCrystalsPixel)
MOSSET_ISA_END
