#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
// Bubbles: the distance to the nearest feature point.
struct BubblesValue {
  static double Of(double f1, double) { return f1; }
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
