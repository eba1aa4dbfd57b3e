#include "lattice/feature_search.h"
#include "patterns/isa.h"
#include "patterns/row_borders.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

namespace {

// Truncation toward zero that saturates instead of overflowing: a cell corner
// far outside the layer clamps to the same sample position as one just
// outside it.
int32_t TruncSaturated(double v) {
  if (v >= 2147483647.0) return INT32_MAX;
  if (!(v > -2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t ClampSamplePosition(int32_t a, int32_t lowest, double highest) {
  if (a <= lowest) return lowest;
  return static_cast<double>(a) < highest ? a : static_cast<int32_t>(highest);
}

// Samples the colour at the top-left corner of the cell at slot k, where it
// lies on the layer (no tiling wrap: the colours come from the layer itself).
int32_t SampleCellColor(const CellRenderContext* ctx, int32_t bx, int32_t by, int32_t k,
                        int32_t lowest, Pixel8* color) {
  int32_t cx = bx, cy = by;
  NeighborOffset(cx, cy, k, ctx);
  const double cornerX = static_cast<double>(cx) * ctx->cellSize + ctx->offsetX;
  const double cornerY = static_cast<double>(cy) * ctx->cellSize + ctx->offsetY;
  const int32_t qx =
      ClampSamplePosition(TruncSaturated(cornerX * ctx->sampleScaleX), lowest, ctx->sampleMaxX);
  const int32_t qy =
      ClampSamplePosition(TruncSaturated(cornerY * ctx->sampleScaleY), lowest, ctx->sampleMaxY);
  const HostInData* inData = ctx->inData;
  return inData->utils->subpixelSample(inData->effectRef, qx, qy, &ctx->sampleParams, color);
}

uint8_t TruncByte(float v) {
  return static_cast<uint8_t>(static_cast<int32_t>(v));
}

}  // namespace

MOSSET_ISA_BEGIN
int32_t ShadeCrystallize(void* refcon, int32_t x, int32_t y, Pixel8* /*in*/, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  double f1, f2;
  int32_t slot1, slot2;
  int32_t bx, by;
  FindNearestTwo(sx, sy, f1, f2, slot1, slot2, bx, by, ctx);

  // Both samples are always taken, in this order; the first failure counts.
  Pixel8 c1 = {0, 0, 0, 0}, c2 = {0, 0, 0, 0};
  const int32_t status1 = SampleCellColor(ctx, bx, by, slot1, 32768, &c1);
  const int32_t status2 = SampleCellColor(ctx, bx, by, slot2, 32768, &c2);
  if (status1 != 0) return status1;
  if (status2 != 0) return status2;

  const double w = (f2 - f1) * ctx->contrast + 0.5;
  const double t = w <= 0.0 ? 0.0 : (w < 1.0 ? w : 1.0);
  const float tf = static_cast<float>(t);
  if (tf <= 0.0f) {
    *out = c2;
    return 0;
  }
  if (tf >= 1.0f) {
    *out = c1;
    return 0;
  }
  // Alpha-weighted blend in single precision.
  const float u = static_cast<float>(1.0 - static_cast<double>(tf));
  const float a = static_cast<float>(c1.alpha) * tf + static_cast<float>(c2.alpha) * u;
  const float k1 = static_cast<float>(c1.alpha) * tf / 255.0f;
  const float k2 = static_cast<float>(c2.alpha) * u / 255.0f;
  float r = static_cast<float>(c2.red) * k2 + static_cast<float>(c1.red) * k1;
  float g = static_cast<float>(c2.green) * k2 + static_cast<float>(c1.green) * k1;
  float b = static_cast<float>(c2.blue) * k2 + static_cast<float>(c1.blue) * k1;
  if (a <= 0.0f) {
    *out = Pixel8{0, 0, 0, 0};
    return 0;
  }
  const int32_t alpha = static_cast<int32_t>(a);
  if (alpha != 255) {
    const float m = static_cast<float>(255.0 / static_cast<double>(a));
    r = r * m;
    g = g * m;
    b = b * m;
  }
  out->alpha = static_cast<uint8_t>(alpha);
  out->red = TruncByte(r);
  out->green = TruncByte(g);
  out->blue = TruncByte(b);
  return 0;
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
// The output of Crystallize HQ from the border distance and the two cells'
// colours; c2 is asked for only when the pixel blends. Returns the status of
// the first sample that failed.
template <class Sample>
static inline int32_t CrystallizeHQColor(const CellRenderContext* ctx, double best, int32_t n,
                                         int32_t s, Pixel8* out, Sample&& sample) {
  const double w = best * ctx->contrast + 0.5;
  Pixel8 c1 = {0, 0, 0, 0};
  int32_t status = sample(n, c1);
  if (status != 0) return status;
  if (w >= 1.0) {
    *out = c1;
    return 0;
  }
  Pixel8 c2 = {0, 0, 0, 0};
  status = sample(s, c2);
  if (status != 0) return status;
  const float tf = static_cast<float>(w);
  if (tf <= 0.0f) {
    *out = c2;
    return 0;
  }
  if (tf >= 1.0f) {
    *out = c1;
    return 0;
  }
  // Each byte blends by itself, alpha included.
  const float u = static_cast<float>(1.0 - static_cast<double>(tf));
  out->alpha = TruncByte(static_cast<float>(c2.alpha) * u + static_cast<float>(c1.alpha) * tf);
  out->red = TruncByte(static_cast<float>(c2.red) * u + static_cast<float>(c1.red) * tf);
  out->green = TruncByte(static_cast<float>(c2.green) * u + static_cast<float>(c1.green) * tf);
  out->blue = TruncByte(static_cast<float>(c2.blue) * u + static_cast<float>(c1.blue) * tf);
  return 0;
}

int32_t ShadeCrystallizeHQ(void* refcon, int32_t x, int32_t y, Pixel8* /*in*/, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, -1.0, candidates, ctx);
  int32_t s = nb.nearest;
  const double best = NearestBorder<true>(ctx, nb, candidates, s);
  return CrystallizeHQColor(ctx, best, nb.nearest, s, out, [&](int32_t k, Pixel8& color) {
    return SampleCellColor(ctx, nb.bx, nb.by, k, 0, &color);
  });
}

// The colours of a base cell's slots as the row form asks for them: the
// sampling callback is a pure function of its arguments while the frame
// renders, so each slot's cell is sampled once per run in the cell, when a
// pixel first needs it, and a failed call's status is kept with it.
struct SampledSlots {
  uint32_t known;
  int32_t status[16];
  Pixel8 color[16];
};

template <bool kWide>
static inline int32_t CrystallizeHQAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y,
                                            int32_t count, Pixel8* out) {
  SampledSlots sampled;
  int32_t bx = 0, by = 0;
  auto sample = [&](int32_t k, Pixel8& color) {
    if (((sampled.known >> k) & 1u) == 0) {
      sampled.color[k] = Pixel8{0, 0, 0, 0};
      sampled.status[k] = SampleCellColor(ctx, bx, by, k, 0, &sampled.color[k]);
      sampled.known |= 1u << k;
    }
    color = sampled.color[k];
    return sampled.status[k];
  };
  return NearestBorderAlongRow<kWide, true, true, true>(
      ctx, x, y, count,
      [&](const RowCell& nb) {
        sampled.known = 0;
        bx = nb.bx;
        by = nb.by;
      },
      [&](int32_t i, int32_t lanes, const RowPart* best, const PartSlots* slot,
          const PartSlots* nearest) {
        // Pixel by pixel, stopping at the first that fails, as the pixel
        // shader along the row would.
        for (int32_t j = 0; j < lanes; ++j) {
          const int32_t p = j / kPartLanes, l = j % kPartLanes;
          const int32_t status =
              CrystallizeHQColor(ctx, best[p][l], static_cast<int32_t>(nearest[p][l]),
                                 static_cast<int32_t>(slot[p][l]), out + i + j, sample);
          if (status != 0) return status;
        }
        return 0;
      });
}

int32_t ShadeCrystallizeHQRow(void* refcon, int32_t x, int32_t y, int32_t count,
                              const Pixel8* /*in*/, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  return ctx->wideSearch ? CrystallizeHQAlongRow<true>(ctx, x, y, count, out)
                         : CrystallizeHQAlongRow<false>(ctx, x, y, count, out);
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
MOSSET_ROW_BY_PIXELS(ShadeCrystallize)
MOSSET_ISA_END
