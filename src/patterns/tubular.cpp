#include <math.h>

#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "patterns/isa.h"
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
MOSSET_ISA_END

MOSSET_ISA_BEGIN
int32_t ShadeTubular(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  const SearchFrame f = MeasureFrame(sx, sy, ctx->wideSearch);
  const int32_t count = SlotCount(ctx);
  double X[16], Y[16];
  for (int32_t k = 0; k < count; ++k) FeaturePoint(f.bx, f.by, k, X[k], Y[k], ctx);

  double d1 = kSearchStart, d2 = kSearchStart;
  int32_t j1 = 0, j2 = 0;
  for (int32_t k = 0; k < count; ++k) {
    const double d = (Y[k] - f.fy) * (Y[k] - f.fy) + (X[k] - f.fx) * (X[k] - f.fx);
    if (d < d1) {
      d2 = d1;
      j2 = j1;
      d1 = d;
      j1 = k;
    } else if (d < d2) {
      d2 = d;
      j2 = k;
    }
  }

  // (SegmentDistance) in parentheses: this build's own, not found by argument
  // lookup in the other instruction set's namespace.
  const HostInData* inData = ctx->inData;
  double m = inData->utils->squareRoot(d1);
  for (int32_t k = 0; k < count; ++k) {
    if (k == j1) continue;
    const double s = (SegmentDistance)(inData, X[k], Y[k], X[j1], Y[j1], f.fx, f.fy);
    if (s < m) m = s;
  }
  // The segment j1-j2 was measured above.
  for (int32_t k = 0; k < count; ++k) {
    if (k == j1 || k == j2) continue;
    const double s = (SegmentDistance)(inData, X[k], Y[k], X[j2], Y[j2], f.fx, f.fy);
    if (s < m) m = s;
  }
  const double mm = m * m;
  MapGrayToPixel(out, (1.0 < mm ? 1.0 : mm) * ctx->contrast, ctx->overflowMode);
  return 0;
}
MOSSET_ISA_END
