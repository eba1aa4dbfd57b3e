#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "lattice/feature_search.h"
#include "lattice/row_search.h"
#include "patterns/isa.h"
#include "patterns/row_borders.h"
#include "patterns/run_nearest_two.h"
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

// The colour of a pixel whose nearest two cells have colours c1 and c2, with
// t the clamped weight of c1.
__attribute__((always_inline)) inline Pixel8 BlendCellColors(Pixel8 c1, Pixel8 c2, double t) {
  const float tf = static_cast<float>(t);
  if (tf <= 0.0f) return c2;
  if (tf >= 1.0f) return c1;
  // Alpha-weighted blend in single precision.
  const float u = static_cast<float>(1.0 - static_cast<double>(tf));
  const float a = static_cast<float>(c1.alpha) * tf + static_cast<float>(c2.alpha) * u;
  const float k1 = static_cast<float>(c1.alpha) * tf / 255.0f;
  const float k2 = static_cast<float>(c2.alpha) * u / 255.0f;
  float r = static_cast<float>(c2.red) * k2 + static_cast<float>(c1.red) * k1;
  float g = static_cast<float>(c2.green) * k2 + static_cast<float>(c1.green) * k1;
  float b = static_cast<float>(c2.blue) * k2 + static_cast<float>(c1.blue) * k1;
  if (a <= 0.0f) return Pixel8{0, 0, 0, 0};
  const int32_t alpha = static_cast<int32_t>(a);
  if (alpha != 255) {
    const float m = static_cast<float>(255.0 / static_cast<double>(a));
    r = r * m;
    g = g * m;
    b = b * m;
  }
  return Pixel8{static_cast<uint8_t>(alpha), TruncByte(r), TruncByte(g), TruncByte(b)};
}

// The weight of the nearest cell's colour.
double CellWeight(const CellRenderContext* ctx, double f1, double f2) {
  const double w = (f2 - f1) * ctx->contrast + 0.5;
  return w <= 0.0 ? 0.0 : (w < 1.0 ? w : 1.0);
}

// The colours of the slots of one base cell, each sampled at its first use.
// The host's sampler is a pure function of the position while the frame
// renders, so a cell's colour (and status) serves every pixel of the run.
struct SlotColors {
  int32_t bx = 0, by = 0;
  uint32_t known = 0;   // bit k: color[k] and status[k] hold slot k's sample
  uint32_t failed = 0;  // bit k: slot k's sample failed
  // Colours of slots not sampled are read for lanes past a run's end, whose
  // results are dropped; they start as defined values all the same.
  Pixel8 color[16] = {};
  int32_t status[16] = {};

  // The next base cell of a row is usually the one to the right: its slots
  // but the last column are the cells of the old slots one to their right.
  template <bool kWide>
  void Enter(int32_t cellX, int32_t cellY) {
    constexpr int32_t kSide = kWide ? 4 : 3;
    constexpr uint32_t kMoving = kWide ? 0x7777u : 0xDBu;  // slots but the last column
    if (cellY == by && cellX == bx + 1 && known != 0) {
      const uint32_t kept = (known >> 1) & kMoving;
      // All entries move; those of slots not kept are not known, so the
      // values they take are never read as samples.
      __builtin_memmove(color, color + 1, sizeof color - sizeof color[0]);
      __builtin_memmove(status, status + 1, sizeof status - sizeof status[0]);
      known = kept;
      failed = (failed >> 1) & kept;
    } else {
      known = 0;
      failed = 0;
    }
    static_assert(kSide * kSide <= 16, "slots fit the bit sets");
    bx = cellX;
    by = cellY;
  }
  // Samples the slots of need not yet sampled, in slot order, positions
  // clamped below at lowest.
  void Sample(const CellRenderContext* ctx, uint32_t need, int32_t lowest) {
    MOSSET_FOR_EACH_SLOT(k, need & ~known) {
      color[k] = Pixel8{0, 0, 0, 0};
      status[k] = SampleCellColor(ctx, bx, by, static_cast<int32_t>(k), lowest, &color[k]);
      failed |= static_cast<uint32_t>(status[k] != 0) << k;
    }
    known |= need;
  }
};

// BlendCellColors of eight pixels in lanes, the same single- and
// double-precision operations lane by lane; pixels as little-endian words,
// alpha in the low byte. Lanes whose blend is not taken may hold any value
// on the way, so their alpha is made 1 before it divides.
typedef float LaneFloats __attribute__((vector_size(kRowLanes * sizeof(float))));
typedef double LaneDoubles __attribute__((vector_size(kRowLanes * sizeof(double))));
typedef int32_t LaneInts __attribute__((vector_size(kRowLanes * sizeof(int32_t))));
typedef uint32_t LaneWords __attribute__((vector_size(kRowLanes * sizeof(uint32_t))));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are little-endian");

__attribute__((always_inline)) inline LaneFloats ByteOf(const LaneWords& w, int32_t shift) {
  return __builtin_convertvector(__builtin_convertvector((w >> shift) & 0xFFu, LaneInts),
                                 LaneFloats);
}

__attribute__((always_inline)) inline LaneWords TruncBytes(const LaneFloats& v) {
  return __builtin_convertvector(__builtin_convertvector(v, LaneInts), LaneWords) & 0xFFu;
}

__attribute__((always_inline)) inline LaneWords BlendCellColorLanes(const LaneWords& c1,
                                                                    const LaneWords& c2,
                                                                    const double* t) {
  LaneDoubles weight;
  __builtin_memcpy(&weight, t, sizeof weight);
  const LaneFloats tf = __builtin_convertvector(weight, LaneFloats);
  const LaneFloats u =
      __builtin_convertvector(1.0 - __builtin_convertvector(tf, LaneDoubles), LaneFloats);
  const LaneFloats a1 = ByteOf(c1, 0), a2 = ByteOf(c2, 0);
  const LaneFloats a = a1 * tf + a2 * u;
  const LaneFloats k1 = a1 * tf / 255.0f;
  const LaneFloats k2 = a2 * u / 255.0f;
  LaneFloats r = ByteOf(c2, 8) * k2 + ByteOf(c1, 8) * k1;
  LaneFloats g = ByteOf(c2, 16) * k2 + ByteOf(c1, 16) * k1;
  LaneFloats b = ByteOf(c2, 24) * k2 + ByteOf(c1, 24) * k1;
  const LaneInts empty = a <= 0.0f;
  const LaneFloats divisor = empty ? LaneFloats{} + 1.0f : a;
  const LaneInts alpha = __builtin_convertvector(divisor, LaneInts);
  const LaneFloats m =
      __builtin_convertvector(255.0 / __builtin_convertvector(divisor, LaneDoubles), LaneFloats);
  const LaneInts scaled = alpha != 255;
  r = scaled ? r * m : r;
  g = scaled ? g * m : g;
  b = scaled ? b * m : b;
  const LaneWords blended = (__builtin_convertvector(alpha, LaneWords) & 0xFFu) |
                            TruncBytes(r) << 8 | TruncBytes(g) << 16 | TruncBytes(b) << 24;
  const LaneWords mixed = empty ? LaneWords{} : blended;
  return tf <= 0.0f ? c2 : (tf >= 1.0f ? c1 : mixed);
}

// The per-byte blend of Crystallize HQ of eight pixels in lanes, the same
// single- and double-precision operations lane by lane. A weight of 1 or
// more rounds to a tf of at least 1, which takes c1 as the pixel shader does
// for w >= 1.
__attribute__((always_inline)) inline LaneWords BlendCellBytesLanes(LaneWords c1, LaneWords c2,
                                                                    const double* w) {
  LaneDoubles weight;
  __builtin_memcpy(&weight, w, sizeof weight);
  const LaneFloats tf = __builtin_convertvector(weight, LaneFloats);
  const LaneFloats u =
      __builtin_convertvector(1.0 - __builtin_convertvector(tf, LaneDoubles), LaneFloats);
  LaneWords blended = LaneWords{};
  for (int32_t shift = 0; shift < 32; shift += 8) {
    blended |= TruncBytes(ByteOf(c2, shift) * u + ByteOf(c1, shift) * tf) << shift;
  }
  return tf <= 0.0f ? c2 : (tf >= 1.0f ? c1 : blended);
}

// The colours of eight slots of a run's table, lane by lane.
__attribute__((always_inline)) inline LaneWords SlotColorLanes(const SlotColors& cells,
                                                               const LaneInts& slot) {
#ifdef __AVX2__
  __m256i low, high;
  __builtin_memcpy(&low, cells.color, sizeof low);
  __builtin_memcpy(&high, cells.color + 8, sizeof high);
  const __m256i index = reinterpret_cast<__m256i>(slot);
  const __m256i fromLow = _mm256_permutevar8x32_epi32(low, index);
  const __m256i fromHigh = _mm256_permutevar8x32_epi32(high, index);
  const __m256i upper = _mm256_cmpgt_epi32(index, _mm256_set1_epi32(7));
  return reinterpret_cast<LaneWords>(_mm256_blendv_epi8(fromLow, fromHigh, upper));
#else
  LaneWords words;
  for (int32_t j = 0; j < kRowLanes; ++j) {
    uint32_t word;
    __builtin_memcpy(&word, &cells.color[slot[j]], sizeof word);
    words[j] = word;
  }
  return words;
#endif
}

// The slots of a group's parts (exact doubles) as the eight lanes' integers.
__attribute__((always_inline)) inline LaneInts SlotLanes(const RowPart* slot) {
  PartInts n[kRowParts];
#pragma GCC unroll 4
  for (int32_t p = 0; p < kRowParts; ++p) n[p] = __builtin_convertvector(slot[p], PartInts);
  return reinterpret_cast<LaneInts>(JoinParts(n));
}

__attribute__((always_inline)) inline LaneInts SlotLanes(const PartSlots* slot) {
  PartInts n[kRowParts];
#pragma GCC unroll 4
  for (int32_t p = 0; p < kRowParts; ++p) n[p] = __builtin_convertvector(slot[p], PartInts);
  return reinterpret_cast<LaneInts>(JoinParts(n));
}

// The slots that the first lanes lanes use, as a bit set.
__attribute__((always_inline)) inline uint32_t SlotsUsed(const LaneInts& slot1,
                                                         const LaneInts& slot2, int32_t lanes) {
  const LaneInts lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const LaneWords one = LaneWords{} + 1u;
  LaneWords bits =
      (one << reinterpret_cast<LaneWords>(slot1)) | (one << reinterpret_cast<LaneWords>(slot2));
  bits = lane < lanes ? bits : LaneWords{};
  typedef uint32_t HalfWords __attribute__((vector_size(16)));
  HalfWords half = __builtin_shufflevector(bits, bits, 0, 1, 2, 3) |
                   __builtin_shufflevector(bits, bits, 4, 5, 6, 7);
  half |= __builtin_shufflevector(half, half, 2, 3, 0, 1);
  return half[0] | half[1];
}

// Returns the status of the first pixel that failed, written being the
// number of pixels before it (count when none failed). The row search of
// FindNearestTwo's frame, (sx - bx) - 0.5, over the slots each run keeps.
template <bool kWide>
int32_t CrystallizeAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                            Pixel8* out, int32_t& written) {
  constexpr int32_t kCount = kWide ? 16 : 9;
  SlotColors cells;
  int32_t failure = 0;
  written = count;
  const double contrast = ctx->contrast;
  BaseCellRunsAlongRow<kWide>(
      ctx, x, y, count,
      [&](int32_t i, int32_t end, int32_t bx, int32_t by, const double* X, const double* dy2) {
        // A failed pixel ends the row, as the pixel iteration would stop there.
        if (failure != 0) return;
        cells.Enter<kWide>(bx, by);
        RunSlots<kCount> kept;
        KeepNearestTwoSlots<kCount>(X, dy2, RowPartFx<kWide>(ctx, x + i, bx)[0],
                                    RowPartFx<kWide>(ctx, x + end - 1, bx)[0], kept);
        for (int32_t g = i; g < end && failure == 0; g += kRowLanes) {
          const int32_t lanes = end - g < kRowLanes ? end - g : static_cast<int32_t>(kRowLanes);
          RowPart fx[kRowParts], f1[kRowParts], f2[kRowParts], s1[kRowParts], s2[kRowParts];
#pragma GCC unroll 4
          for (int32_t p = 0; p < kRowParts; ++p) {
            fx[p] = RowPartFx<kWide>(ctx, x + g + p * kPartLanes, bx);
          }
          NearestTwoOfParts<kCount>(kept, fx, f1, f2, s1, s2);
          const LaneInts slot1 = SlotLanes(s1), slot2 = SlotLanes(s2);
          const uint32_t need = SlotsUsed(slot1, slot2, lanes);
          cells.Sample(ctx, need, 32768);
          int32_t done = lanes;
          if ((need & cells.failed) != 0) {
            for (int32_t j = 0; j < lanes; ++j) {
              const int32_t a = slot1[j], b = slot2[j];
              if (cells.status[a] != 0 || cells.status[b] != 0) {
                // The first failure of the pixel's two samples counts.
                failure = cells.status[a] != 0 ? cells.status[a] : cells.status[b];
                done = j;
                written = g + j;
                break;
              }
            }
          }
          // CellWeight in lanes.
          alignas(64) double t[kRowLanes];
          RowPart lowest = RowPart{} + 1.0;
#pragma GCC unroll 4
          for (int32_t p = 0; p < kRowParts; ++p) {
            const RowPart w = (f2[p] - f1[p]) * contrast + 0.5;
            const RowPart weight = w <= 0.0 ? RowPart{} : (w < 1.0 ? w : RowPart{} + 1.0);
            StorePart(t + p * kPartLanes, weight);
            lowest = PartMin(lowest, weight);
          }
          const LaneWords c1 = SlotColorLanes(cells, slot1);
          LaneWords result;
          // A weight of 1 is the nearest cell's colour itself; weights are at
          // most 1.
          bool allNearest = true;
          for (int32_t j = 0; j < kPartLanes; ++j) allNearest &= lowest[j] == 1.0;
          if (allNearest) {
            result = c1;
          } else {
            result = BlendCellColorLanes(c1, SlotColorLanes(cells, slot2), t);
          }
          if (done == kRowLanes) {
            __builtin_memcpy(out + g, &result, sizeof result);
          } else {
            __builtin_memcpy(out + g, &result, static_cast<size_t>(done) * sizeof(Pixel8));
          }
        }
      });
  return failure;
}

}  // namespace

MOSSET_ISA_BEGIN
__attribute__((noinline)) static int32_t ShadeCrystallizeAlone(void* refcon, int32_t x, int32_t y,
                                                               Pixel8* /*in*/, Pixel8* out) {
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
  *out = BlendCellColors(c1, c2, CellWeight(ctx, f1, f2));
  return 0;
}

// The row search with slots; each cell's colour sampled once per run of
// pixels in one base cell.
int32_t ShadeCrystallizeRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* /*in*/,
                            Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  int32_t written;
  return ctx->wideSearch ? CrystallizeAlongRow<true>(ctx, x, y, count, out, written)
                         : CrystallizeAlongRow<false>(ctx, x, y, count, out, written);
}

struct CrystallizeRun {
  static constexpr bool kGray = false;
  static int32_t Alone(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
    return ShadeCrystallizeAlone(refcon, x, y, in, out);
  }
  static int32_t Fill(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                      Pixel8* out, int32_t& done) {
    return ctx->wideSearch ? CrystallizeAlongRow<true>(ctx, x, y, count, out, done)
                           : CrystallizeAlongRow<false>(ctx, x, y, count, out, done);
  }
};

int32_t ShadeCrystallize(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return ShadeFromRun<CrystallizeRun>(refcon, x, y, in, out);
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

__attribute__((noinline)) static int32_t ShadeCrystallizeHQAlone(void* refcon, int32_t x, int32_t y,
                                                                 Pixel8* /*in*/, Pixel8* out) {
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

// The row form samples each slot's cell once per run in its base cell (the
// sampling callback is a pure function of its arguments while the frame
// renders), C2 only for pixels that blend, and stops at the first pixel
// whose C1 or else C2 failed, with that status, as the pixel shader along
// the row would.
template <bool kWide>
static inline int32_t CrystallizeHQAlongRow(const CellRenderContext* ctx, int32_t x, int32_t y,
                                            int32_t count, Pixel8* out, int32_t& written) {
  SlotColors cells;
  written = count;
  const double contrast = ctx->contrast;
  return NearestBorderAlongRow<kWide, true, true, true>(
      ctx, x, y, count, [&](int32_t bx, int32_t by) { cells.Enter<kWide>(bx, by); },
      [&](int32_t i, int32_t lanes, const RowPart* best, const PartSlots* slot,
          const PartSlots* nearest) __attribute__((always_inline)) {
        alignas(64) double w[kRowLanes];
#pragma GCC unroll 4
        for (int32_t p = 0; p < kRowParts; ++p) {
          StorePart(w + p * kPartLanes, best[p] * contrast + 0.5);
        }
        // C2 is the slot of the border where the pixel blends, otherwise C1.
        LaneDoubles weight;
        __builtin_memcpy(&weight, w, sizeof weight);
        const LaneInts blends = __builtin_convertvector(weight < 1.0, LaneInts);
        const LaneInts first = SlotLanes(nearest);
        const LaneInts second = blends != 0 ? SlotLanes(slot) : first;
        const uint32_t need = SlotsUsed(first, second, lanes);
        cells.Sample(ctx, need, 0);
        int32_t done = lanes, failure = 0;
        if ((need & cells.failed) != 0) {
          for (int32_t j = 0; j < lanes && failure == 0; ++j) {
            failure = cells.status[first[j]];
            if (failure == 0 && w[j] < 1.0) failure = cells.status[second[j]];
            if (failure != 0) {
              done = j;
              written = i + j;
            }
          }
        }
        const LaneWords c1 = SlotColorLanes(cells, first);
        const LaneWords c2 = SlotColorLanes(cells, second);
        const LaneWords result = BlendCellBytesLanes(c1, c2, w);
        if (done == kRowLanes) {
          __builtin_memcpy(out + i, &result, sizeof result);
        } else {
          __builtin_memcpy(out + i, &result, static_cast<size_t>(done) * sizeof(Pixel8));
        }
        return failure;
      });
}

int32_t ShadeCrystallizeHQRow(void* refcon, int32_t x, int32_t y, int32_t count,
                              const Pixel8* /*in*/, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  int32_t written;
  return ctx->wideSearch ? CrystallizeHQAlongRow<true>(ctx, x, y, count, out, written)
                         : CrystallizeHQAlongRow<false>(ctx, x, y, count, out, written);
}

struct CrystallizeHQRun {
  static constexpr bool kGray = false;
  static int32_t Alone(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
    return ShadeCrystallizeHQAlone(refcon, x, y, in, out);
  }
  static int32_t Fill(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                      Pixel8* out, int32_t& done) {
    return ctx->wideSearch ? CrystallizeHQAlongRow<true>(ctx, x, y, count, out, done)
                           : CrystallizeHQAlongRow<false>(ctx, x, y, count, out, done);
  }
};

int32_t ShadeCrystallizeHQ(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  return ShadeFromRun<CrystallizeHQRun>(refcon, x, y, in, out);
}
MOSSET_ISA_END
