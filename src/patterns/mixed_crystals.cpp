/*
 * Shades a pixel grey by its measure to the nearest cell border, scaled by the contrast and by the
 * signed jitter of the nearest slot. One path measures a single pixel, the other a run of a row in
 * vector lanes, and both form the level with the same operations so that their bits agree. The row
 * entry picks the 16-slot or 9-slot search from wideSearch, and the overflow mode governs how a
 * level becomes a byte.
 */
#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "patterns/isa.h"
#include "patterns/row_borders.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

MOSSET_ISA_BEGIN
__attribute__((noinline)) static int32_t ShadeMixedCrystalsAlone(void* refcon, int32_t x, int32_t y,
                                                                 Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, -1.0, candidates, ctx);
  int32_t slot = 0;
  const double best = NearestBorder<false>(ctx, nb, candidates, slot);
  // The region ramps away from mid grey with its own cell's signed jitter as
  // slope, so neighbouring regions meet at 127.5.
  const double j = CellJitterValue(nb.bx, nb.by, nb.nearest, ctx);
  // With j = -0.5 and best * contrast = 100 the level is 77.5. The bracketed product comes first
  // here and in the row form; regrouping only one of them could change the last bit.
  MapGrayToPixel(out, j * (best * ctx->contrast) + 127.5, ctx->overflowMode);
  return 0;
}

template <bool kWide>
static inline void MixedCrystalsAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y,
                                         int32_t count, const Pixel8* in, Pixel8* out) {
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  // Indexed by slot and refilled whenever the run enters another base cell; the narrow search sets
  // only entries 0 to 8.
  double jitter[16];
  NearestBorderAlongRow<kWide, false, false, false>(
      ctx, x, y, count,
      [&](int32_t bx, int32_t by) {
        for (int32_t k = 0; k < (kWide ? 16 : 9); ++k) {
          jitter[k] = CellJitterValue(bx, by, k, ctx);
        }
      },
      [&](int32_t i, int32_t lanes, const RowPart* best, const PartSlots*, const PartSlots* nearest)
          __attribute__((always_inline)) {
            RowPart gray[kRowParts];
            for (int32_t p = 0; p < kRowParts; ++p) {
              RowPart j;
              for (int32_t l = 0; l < kPartLanes; ++l) j[l] = jitter[nearest[p][l]];
              gray[p] = j * (best[p] * contrast) + 127.5;
            }
            PutGrayLanes(in + i, out + i, gray, lanes, mode);
            return 0;
          });
}

int32_t ShadeMixedCrystalsRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                              Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  if (ctx->wideSearch) {
    MixedCrystalsAlongRow<true>(ctx, x, y, count, in, out);
  } else {
    MixedCrystalsAlongRow<false>(ctx, x, y, count, in, out);
  }
  return 0;
}

MOSSET_GRAY_RUN_SHADER(ShadeMixedCrystals)
MOSSET_ISA_END
