#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "patterns/isa.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

namespace {

// Plates clip their level to a byte themselves (no rounding) and honour only
// the invert half of the overflow mode.
void WritePlateLevel(const CellRenderContext* ctx, double v, bool scaleJitter, Pixel8* out) {
  if (scaleJitter) v = v * 122.0 + 127.5;
  int32_t g;
  if (v > 255.0) {
    g = 255;
  } else if (!(v >= 0.0)) {
    g = 0;
  } else {
    g = static_cast<int32_t>(v);
  }
  if (ctx->overflowMode >= kModeClipInverted) g = 255 - g;
  out->red = out->green = out->blue = static_cast<uint8_t>(g);
}

// The cell value (jitter or grey) is a template parameter so it inlines.
template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
inline int32_t ShadeNearestTwoPlates(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  double f1, f2;
  int32_t slot1, slot2;
  int32_t bx, by;
  FindNearestTwo(sx, sy, f1, f2, slot1, slot2, bx, by, ctx);
  const double v1 = cellValue(bx, by, slot1, ctx);
  const double v2 = cellValue(bx, by, slot2, ctx);
  const double w = (f2 - f1) * ctx->contrast + 0.5;
  const double t = w <= 0.0 ? 0.0 : (w < 1.0 ? w : 1.0);
  WritePlateLevel(ctx, (v1 - v2) * t + v2, scaleJitter, out);
  return 0;
}

// The square roots come from roots (see HostRoots and PairRoots).
template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter, class Roots>
inline void BorderPlatesPixel(const CellRenderContext* ctx, int32_t x, int32_t y, Pixel8* out,
                              Roots& roots) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, -1.0, candidates, ctx);
  const int32_t n = nb.nearest;
  int32_t s = 0;
  const double best = NearestBorder<false>(ctx, nb, candidates, s, roots);
  const double vn = cellValue(nb.bx, nb.by, n, ctx);
  const double vs = cellValue(nb.bx, nb.by, s, ctx);
  const double w = best * ctx->contrast + 0.5;
  const double v = w >= 1.0 ? vn : (vn - vs) * w + vs;
  WritePlateLevel(ctx, v, scaleJitter, out);
}

template <class Roots>
inline void PlatesHQPixel(const CellRenderContext* ctx, int32_t x, int32_t y, Pixel8* out,
                          Roots& roots) {
  BorderPlatesPixel<CellJitterValue, true>(ctx, x, y, out, roots);
}

template <class Roots>
inline void StaticPlatesHQPixel(const CellRenderContext* ctx, int32_t x, int32_t y, Pixel8* out,
                                Roots& roots) {
  BorderPlatesPixel<CellGrayValue, false>(ctx, x, y, out, roots);
}

}  // namespace

MOSSET_ISA_BEGIN
int32_t ShadePlates(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return ShadeNearestTwoPlates<CellJitterValue, true>(refcon, x, y, in, out);
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
int32_t ShadeStaticPlates(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return ShadeNearestTwoPlates<CellGrayValue, false>(refcon, x, y, in, out);
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
MOSSET_PIXEL_AND_ROW_WITH_ROOTS(ShadePlatesHQ, PlatesHQPixel)
MOSSET_PIXEL_AND_ROW_WITH_ROOTS(ShadeStaticPlatesHQ, StaticPlatesHQPixel)
MOSSET_ISA_END

MOSSET_ISA_BEGIN
MOSSET_ROW_BY_PIXELS(ShadePlates)
MOSSET_ROW_BY_PIXELS(ShadeStaticPlates)
MOSSET_ISA_END
