/*
 * Blends the values of two neighbouring cells into flat plates with a soft seam and clips the
 * result to a grey byte. One family works from the two nearest points and the gap between their
 * distances, the other from the nearest point and the measure to its closest border; both take
 * either a scaled jitter or an unscaled grey as the cell value. The row forms compute levels in
 * lanes and leave the clip to the store. The two-nearest pixel entry answers from a cached run
 * and, on a miss, normally fills it through the same level kernel as the row form.
 */
#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/row_borders.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"

namespace {

// Plates clip their level to a byte themselves (no rounding) and honour only
// the invert half of the overflow mode.
void WritePlateLevel(const CellRenderContext* ctx, double v, bool scaleJitter, Pixel8* out) {
  // A jitter of 0.5 becomes 188.5, stored as 188, or as 67 when inverted. Jitters of -1 and 1
  // become 5.5 and 249.5, so values in that range stay clear of both clips.
  if (scaleJitter) v = v * 122.0 + 127.5;
  int32_t g;
  if (v > 255.0) {
    g = 255;
  } else if (!(v >= 0.0)) {
    // The negated test also sends NaN here, which keeps it away from the cast below, where it
    // would be undefined.
    g = 0;
  } else {
    g = static_cast<int32_t>(v);
  }
  // The test goes by order: kModeClipInverted and any mode numbered above it invert, lower modes
  // do not. The row entries and FillPlatesRun repeat this test, so all of them have to change
  // together.
  if (ctx->overflowMode >= kModeClipInverted) g = 255 - g;
  out->red = out->green = out->blue = static_cast<uint8_t>(g);
}

// One pixel searched by itself. The cell value (jitter or grey) is a
// template parameter so it inlines.
template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
__attribute__((noinline)) void ShadeNearestTwoPlatesAlone(const CellRenderContext* ctx, int32_t x,
                                                          int32_t y, Pixel8* out) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  double f1, f2;
  int32_t slot1, slot2;
  int32_t bx, by;
  FindNearestTwo(sx, sy, f1, f2, slot1, slot2, bx, by, ctx);
  const double v1 = cellValue(bx, by, slot1, ctx);
  const double v2 = cellValue(bx, by, slot2, ctx);
  // Where f1 equals f2, w is 0.5 and the level is the mean of v1 and v2, so it stays continuous
  // when the two points swap ranks. With a gap of 0.1 and a contrast of 3, w is 0.8, and values of
  // 200 and 100 blend to 180.
  const double w = (f2 - f1) * ctx->contrast + 0.5;
  // A NaN w fails both compares and gives 1; the row form chains its selects in the same order to
  // match.
  const double t = w <= 0.0 ? 0.0 : (w < 1.0 ? w : 1.0);
  WritePlateLevel(ctx, (v1 - v2) * t + v2, scaleJitter, out);
}

// The row form: the search eight pixels at a time with the slots, the cell
// values of the base cell's slots once per cell, and the blend, level and
// clip in lanes with the pixel shader's operations. The clip (and invert)
// is the grey mapping's Clip mode, byte for byte.
template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter, bool kWide, class Put>
inline void PlateLevelsAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                                Put&& put) {
  const double contrast = ctx->contrast;
  // Indexed by slot. The narrow search fills only the first 9 entries, so its slots must stay
  // below 9.
  double value[16];
  auto cell = [&](int32_t bx, int32_t by) {
#pragma GCC unroll 16
    for (int32_t k = 0; k < (kWide ? 16 : 9); ++k) value[k] = cellValue(bx, by, k, ctx);
  };
  auto emit = [&](int32_t i, const double* f1, const double* f2, const int32_t* slot1,
                  const int32_t* slot2, int32_t lanes) {
    alignas(64) double v1[kRowLanes], v2[kRowLanes], level[kRowLanes];
    // Gathers all kRowLanes lanes even when fewer are in use, so slot1 and slot2 need valid
    // indices in every lane.
    for (int32_t j = 0; j < kRowLanes; ++j) {
      v1[j] = value[slot1[j]];
      v2[j] = value[slot2[j]];
    }
#pragma GCC unroll 4
    for (int32_t p = 0; p < kRowParts; ++p) {
      const int32_t at = p * kPartLanes;
      const RowPart w = (LoadPart(f2 + at) - LoadPart(f1 + at)) * contrast + 0.5;
      const RowPart t = w <= 0.0 ? RowPart{} : (w < 1.0 ? w : RowPart{} + 1.0);
      const RowPart b = LoadPart(v2 + at);
      // The blend runs through b even where t is 1, as in the pixel shader; taking v1 directly
      // there could differ in the last bit.
      RowPart v = (LoadPart(v1 + at) - b) * t + b;
      if (scaleJitter) v = v * 122.0 + 127.5;
      StorePart(level + at, v);
    }
    // The level goes out unclipped, which lets one kernel serve both the output row and the run
    // cache; put does the clip and the invert.
    put(i, level, lanes);
  };
  NearestTwoSlotsAlongRow<kWide>(ctx, x, y, count, cell, emit);
}

template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter, bool kWide, int32_t kMode>
inline void PlatesAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                           const Pixel8* in, Pixel8* out) {
  PlateLevelsAlongRow<cellValue, scaleJitter, kWide>(
      ctx, x, y, count, [&](int32_t i, const double* level, int32_t lanes) {
        PutGrayLanesAs<kMode>(in + i, out + i, level, lanes);
      });
}

template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
inline int32_t ShadeNearestTwoPlatesRow(void* refcon, int32_t x, int32_t y, int32_t count,
                                        const Pixel8* in, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  // Folds the overflow mode into the two cases plates know. It is settled once per call and passed
  // on as a template argument, so the lanes never branch on it.
  const bool inverted = ctx->overflowMode >= kModeClipInverted;
  if (ctx->wideSearch) {
    if (inverted) {
      PlatesAlongRow<cellValue, scaleJitter, true, kModeClipInverted>(ctx, x, y, count, in, out);
    } else {
      PlatesAlongRow<cellValue, scaleJitter, true, kModeClip>(ctx, x, y, count, in, out);
    }
  } else if (inverted) {
    PlatesAlongRow<cellValue, scaleJitter, false, kModeClipInverted>(ctx, x, y, count, in, out);
  } else {
    PlatesAlongRow<cellValue, scaleJitter, false, kModeClip>(ctx, x, y, count, in, out);
  }
  return 0;
}

// The per-pixel path keeps a run of the row in the thread's cache, as the
// Bubbles and Crystals pixel shaders do; the cache's kind is the shader's.
template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
struct PlatesRun {};

template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter, bool kWide>
void FillPlatesRun(const CellRenderContext* ctx, int32_t x, int32_t y, GrayRunCache* cache) {
  // The cache is handed over before its fields change at the end of this function; keep that
  // order.
  const int32_t count = CellAlignedRun<kWide>(ctx, *cache, x, y);
  auto fill = [&]<int32_t kMode>() {
    PlateLevelsAlongRow<cellValue, scaleJitter, kWide>(
        ctx, x, y, count, [&](int32_t i, const double* level, int32_t lanes) {
          PutGrayRunLanesAs<kMode>(*cache, i, level, lanes, kMode);
        });
  };
  if (ctx->overflowMode >= kModeClipInverted) {
    fill.template operator()<kModeClipInverted>();
  } else {
    fill.template operator()<kModeClip>();
  }
  // These fields say which pixels gray holds: entry i is pixel x + i of row y in this frame. They
  // are set only once the grey values are in place.
  cache->frame = ctx->frameIdentity;
  cache->y = y;
  cache->x0 = x;
  cache->count = static_cast<uint32_t>(count);
}

// A call the cache does not serve: fills the run that starts at x (or
// searches the pixel alone, for a context without a frame identity).
template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
__attribute__((noinline)) int32_t ShadeNearestTwoPlatesMiss(void* refcon, int32_t x, int32_t y,
                                                            Pixel8* in, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  // Set up front because neither the lone search nor the copy from gray[0] at the end writes
  // alpha.
  out->alpha = in->alpha;
  // Without an identity a stored run could not be told apart from one of another frame, so nothing
  // is cached.
  if (ctx->frameIdentity == 0) {
    ShadeNearestTwoPlatesAlone<cellValue, scaleJitter>(ctx, x, y, out);
    return 0;
  }
  GrayRunCache* const cache = ClaimRunCache(ctx);
  uint32_t at;
  // The claimed cache is asked once more before the costly fill, since it may hold the pixel
  // although the caller's lookup failed; at then gives its index.
  if (RunHolds(*cache, ctx, x, y, at)) {
    PutGrayWord(out, in->alpha, cache->gray[at]);
    return 0;
  }
  if (ctx->wideSearch) {
    FillPlatesRun<cellValue, scaleJitter, true>(ctx, x, y, cache);
  } else {
    FillPlatesRun<cellValue, scaleJitter, false>(ctx, x, y, cache);
  }
  // The run was filled from x onwards, so entry 0 is this pixel.
  const uint8_t g = cache->gray[0];
  out->red = g;
  out->green = g;
  out->blue = g;
  return 0;
}

template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
inline int32_t ShadeNearestTwoPlates(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  const uint32_t alpha = in->alpha;
  // A fully transparent pixel gets only its alpha: the colour bytes of out stay as they were, and
  // no search or cache fill is spent on it.
  if (__builtin_expect(alpha == 0, 0)) {
    out->alpha = 0;
    return 0;
  }
  // A hit ends here, so the large search code stays behind the noinline miss function and out of
  // the short path.
  if (ServeFromRunCache(ContextOf(refcon), x, y, alpha, out)) return 0;
  return ShadeNearestTwoPlatesMiss<cellValue, scaleJitter>(refcon, x, y, in, out);
}

template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
inline int32_t ShadeBorderPlates(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  if (!BeginGrayPixel(in, out)) return 0;
  const CellRenderContext* ctx = ContextOf(refcon);
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  Neighborhood nb;
  uint32_t candidates;
  MeasureBorders(sx, sy, nb, -1.0, candidates, ctx);
  const int32_t n = nb.nearest;
  // Starts at 0, as the row form's tracked slot does with kSlotFromNearest false, so both begin
  // from the same slot.
  int32_t s = 0;
  const double best = NearestBorder<false>(ctx, nb, candidates, s);
  const double vn = cellValue(nb.bx, nb.by, n, ctx);
  const double vs = cellValue(nb.bx, nb.by, s, ctx);
  const double w = best * ctx->contrast + 0.5;
  // On a border best is 0 and w is 0.5, so both sides meet at the mean of vn and vs. With a
  // contrast of 2, w reaches 1 at best = 0.25, and from there vn is taken as it is, without the
  // rounding of the blend.
  const double v = w >= 1.0 ? vn : (vn - vs) * w + vs;
  WritePlateLevel(ctx, v, scaleJitter, out);
  return 0;
}

// The row form: the cell values of the base cell's slots once per run, the
// blend and level in lanes, and the clip (and invert) as the grey mapping's
// Clip mode, byte for byte.
template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter, bool kWide, int32_t kMode>
inline void BorderPlatesAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                                 const Pixel8* in, Pixel8* out) {
  const double contrast = ctx->contrast;
  double value[16];
  // Slot tracking is on because the blend needs the value of the cell across the border; on equal
  // measures the lower slot wins.
  NearestBorderAlongRow<kWide, false, true, false>(
      ctx, x, y, count,
      [&](int32_t bx, int32_t by) {
        for (int32_t k = 0; k < (kWide ? 16 : 9); ++k) value[k] = cellValue(bx, by, k, ctx);
      },
      [&](int32_t i, int32_t lanes, const RowPart* best, const PartSlots* slot,
          const PartSlots* nearest) __attribute__((always_inline)) {
        alignas(64) double level[kRowLanes];
#pragma GCC unroll 4
        for (int32_t p = 0; p < kRowParts; ++p) {
          RowPart vn, vs;
          // Both gathers cover the whole part, including lanes beyond the pixels in use, so each
          // slot there must be a valid index into value.
          for (int32_t l = 0; l < kPartLanes; ++l) {
            vn[l] = value[nearest[p][l]];
            vs[l] = value[slot[p][l]];
          }
          const RowPart w = best[p] * contrast + 0.5;
          // The select works lane by lane with the pixel form's compare, so a NaN w takes the
          // blend in both.
          RowPart v = w >= 1.0 ? vn : (vn - vs) * w + vs;
          if (scaleJitter) v = v * 122.0 + 127.5;
          StorePart(level + p * kPartLanes, v);
        }
        PutGrayLanesAs<kMode>(in + i, out + i, level, lanes);
        // Zero lets the row go on; any other status would end it early.
        return 0;
      });
}

template <double (*cellValue)(int32_t, int32_t, int32_t, const CellRenderContext*),
          bool scaleJitter>
inline int32_t ShadeBorderPlatesRow(void* refcon, int32_t x, int32_t y, int32_t count,
                                    const Pixel8* in, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  // The same two-way fold as in ShadeNearestTwoPlatesRow, again made outside the pixel loop.
  const bool inverted = ctx->overflowMode >= kModeClipInverted;
  if (ctx->wideSearch) {
    if (inverted) {
      BorderPlatesAlongRow<cellValue, scaleJitter, true, kModeClipInverted>(ctx, x, y, count, in,
                                                                            out);
    } else {
      BorderPlatesAlongRow<cellValue, scaleJitter, true, kModeClip>(ctx, x, y, count, in, out);
    }
  } else if (inverted) {
    BorderPlatesAlongRow<cellValue, scaleJitter, false, kModeClipInverted>(ctx, x, y, count, in,
                                                                           out);
  } else {
    BorderPlatesAlongRow<cellValue, scaleJitter, false, kModeClip>(ctx, x, y, count, in, out);
  }
  return 0;
}

}  // namespace

// Only the entry points need the instruction set's namespace: the templates above sit in an
// unnamed one, so each build already keeps its own copies.
MOSSET_ISA_BEGIN
int32_t ShadePlates(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return ShadeNearestTwoPlates<CellJitterValue, true>(refcon, x, y, in, out);
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
int32_t ShadeStaticPlates(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  // The cell's grey is used as a level directly, so the jitter scaling is off.
  return ShadeNearestTwoPlates<CellGrayValue, false>(refcon, x, y, in, out);
}
MOSSET_ISA_END

MOSSET_ISA_BEGIN
__attribute__((noinline)) static int32_t ShadePlatesHQAlone(void* refcon, int32_t x, int32_t y,
                                                            Pixel8* in, Pixel8* out) {
  return ShadeBorderPlates<CellJitterValue, true>(refcon, x, y, in, out);
}

int32_t ShadePlatesHQRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                         Pixel8* out) {
  // The cell value and scaling must equal those of ShadePlatesHQAlone, or a pixel would change
  // with the path that drew it.
  return ShadeBorderPlatesRow<CellJitterValue, true>(refcon, x, y, count, in, out);
}

__attribute__((noinline)) static int32_t ShadeStaticPlatesHQAlone(void* refcon, int32_t x,
                                                                  int32_t y, Pixel8* in,
                                                                  Pixel8* out) {
  return ShadeBorderPlates<CellGrayValue, false>(refcon, x, y, in, out);
}

int32_t ShadeStaticPlatesHQRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                               Pixel8* out) {
  return ShadeBorderPlatesRow<CellGrayValue, false>(refcon, x, y, count, in, out);
}

MOSSET_GRAY_RUN_SHADER(ShadePlatesHQ)
MOSSET_GRAY_RUN_SHADER(ShadeStaticPlatesHQ)
MOSSET_ISA_END

MOSSET_ISA_BEGIN
int32_t ShadePlatesRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                       Pixel8* out) {
  // Takes the same template arguments as ShadePlates, whose cached runs come from this row kernel
  // too; changing one alone would make row and pixel calls disagree.
  return ShadeNearestTwoPlatesRow<CellJitterValue, true>(refcon, x, y, count, in, out);
}

int32_t ShadeStaticPlatesRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,
                             Pixel8* out) {
  return ShadeNearestTwoPlatesRow<CellGrayValue, false>(refcon, x, y, count, in, out);
}
MOSSET_ISA_END
