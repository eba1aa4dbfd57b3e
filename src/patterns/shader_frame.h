// What the grey shaders share: the alpha rule and the sample point.
#pragma once

#include <math.h>

#include "lattice/border_filter.h"
#include "lattice/feature_search.h"
#include "lattice/gray_mapping.h"
#include "lattice/row_measure.h"
#include "lattice/row_search.h"
#include "mosset/contract/host_contract.h"
#include "render/render_context.h"

static inline const CellRenderContext* ContextOf(void* refcon) {
  return static_cast<const CellRenderContext*>(refcon);
}

// Copies the input alpha; returns false for a transparent pixel, whose colour
// bytes the shader must leave as they are.
static inline bool BeginGrayPixel(const Pixel8* in, Pixel8* out) {
  out->alpha = in->alpha;
  return in->alpha != 0;
}

// The sample point in cell units.
static inline void SamplePoint(const CellRenderContext* ctx, int32_t x, int32_t y, double& sx,
                               double& sy) {
  sx = (static_cast<double>(x) - ctx->offsetX) * ctx->invCellSize;
  sy = (static_cast<double>(y) - ctx->offsetY) * ctx->invCellSize;
}

static inline double HostSqrt(const CellRenderContext* ctx, double v) {
  return ctx->inData->utils->squareRoot(v);
}

// MeasureNeighborhood and BorderCandidates in one step; the AVX2 build keeps
// the neighbourhood in registers between the two.
__attribute__((always_inline)) static inline int32_t MeasureBorders(double sx, double sy,
                                                                    Neighborhood& nb,
                                                                    double limitSquared,
                                                                    uint32_t& candidates,
                                                                    const CellRenderContext* ctx) {
  const SearchFrame f = MeasureFrame(sx, sy, ctx->wideSearch);
  nb.bx = f.bx;
  nb.by = f.by;
  nb.fx = f.fx;
  nb.fy = f.fy;
  const int32_t count = SlotCount(ctx);
#ifdef __AVX2__
  const bool inGrid =
      ctx->wideSearch ? MeasureNeighborhoodAvx2<true>(ctx, f.bx, f.by, f.fx, f.fy, nb.x, nb.y, nb.d,
                                                      nb.nearest, limitSquared, &candidates)
                      : MeasureNeighborhoodAvx2<false>(ctx, f.bx, f.by, f.fx, f.fy, nb.x, nb.y,
                                                       nb.d, nb.nearest, limitSquared, &candidates);
  if (inGrid) return count;
#endif
  if (ctx->wideSearch) {
    MeasureNeighborhoodIn<true>(f, nb.x, nb.y, nb.d, nb.nearest, ctx);
  } else {
    MeasureNeighborhoodIn<false>(f, nb.x, nb.y, nb.d, nb.nearest, ctx);
  }
  candidates = BorderCandidates(nb.x, nb.y, nb.d, count, nb.nearest, limitSquared);
  return count;
}

// The host's square root of q = |Pk - Pn|², the squared distance between
// the feature points of slots k and n, asked for at every use.
struct HostRoots {
  double operator()(const CellRenderContext* ctx, const Neighborhood& nb, int32_t n, int32_t k) {
    const double dy = nb.y[k] - nb.y[n];
    const double dx = nb.x[k] - nb.x[n];
    return HostSqrt(ctx, dy * dy + dx * dx);
  }
};

// Border measure of slot k against the nearest slot n: twice the distance
// from the sample point to the bisector of their feature points,
// (D[k] - D[n]) / sqrt(q), the root from roots.
template <class Roots>
static inline double BorderMeasureBy(Roots& roots, const CellRenderContext* ctx,
                                     const Neighborhood& nb, int32_t n, int32_t k) {
  return (nb.d[k] - nb.d[n]) / roots(ctx, nb, n, k);
}

// Visits the set bits of a slot mask in increasing slot order.
#define MOSSET_FOR_EACH_SLOT(k, mask)                                                    \
  for (uint32_t bits_ = (mask), k = 0; bits_ != 0 && ((k = __builtin_ctz(bits_)), true); \
       bits_ &= bits_ - 1)

// The smallest border measure of the neighbourhood against its nearest slot
// (over the candidates that MeasureBorders found with limit -1),
// twice the distance to the nearest border of the pixel's region, and in slot
// the slot that gave it (unchanged when none is below kSearchStart). Ties go
// to the lower slot, or with kHighestWins to the higher one; a NaN measure
// changes nothing.
template <bool kHighestWins, class Roots = HostRoots>
static inline double NearestBorder(const CellRenderContext* ctx, const Neighborhood& nb,
                                   uint32_t candidates, int32_t& slot, Roots&& roots = Roots{}) {
  double best = kSearchStart;
  MOSSET_FOR_EACH_SLOT(k, candidates) {
    const double r = BorderMeasureBy(roots, ctx, nb, nb.nearest, static_cast<int32_t>(k));
    if (kHighestWins ? r <= best : r < best) {
      best = r;
      slot = static_cast<int32_t>(k);
    }
  }
  return best;
}

// One pixel of a row form: the alpha rule, then the grey value.
static inline void PutGrayPixel(const Pixel8* in, Pixel8* out, double value, int32_t mode) {
  out->alpha = in->alpha;
  if (in->alpha != 0) MapGrayToPixel(out, value, mode);
}

typedef uint32_t RowWords __attribute__((vector_size(32)));
typedef int32_t PartInts __attribute__((vector_size(sizeof(RowPart) / 2)));

// The words of the row's parts side by side, joined in registers: storing
// the parts one by one and loading them as one vector would stall.
static inline RowWords JoinParts(const PartInts* n) {
#if defined(__AVX512F__)
  static_assert(kRowParts == 1, "one part of eight lanes");
  return reinterpret_cast<RowWords>(n[0]);
#elif defined(__AVX2__)
  static_assert(kRowParts == 2, "two parts of four lanes");
  return reinterpret_cast<RowWords>(__builtin_shufflevector(n[0], n[1], 0, 1, 2, 3, 4, 5, 6, 7));
#else
  static_assert(kRowParts == 4, "four parts of two lanes");
  typedef int32_t Quad __attribute__((vector_size(16)));
  const Quad low = __builtin_shufflevector(n[0], n[1], 0, 1, 2, 3);
  const Quad high = __builtin_shufflevector(n[2], n[3], 0, 1, 2, 3);
  return reinterpret_cast<RowWords>(__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7));
#endif
}

// Whether every lane of a comparison result is true.
static inline bool AllLanes(PartSlots mask) {
  return LaneBits(mask) == (1u << kPartLanes) - 1;
}

// Eight grey values mapped exactly as MapGrayToPixel maps them, lane by
// lane, into grey bytes (as words); false when a value needs the one-by-one
// mapping. The wrap truncates to int32, whose low bits are those of the
// int64 truncation while every value lies within int32. A NaN clips to 0 as
// ClipByte has it.
template <int32_t kMode>
static inline bool GrayWordsAs(const RowPart* value, RowWords& grey) {
  typedef int64_t PartMask __attribute__((vector_size(sizeof(RowPart))));
  constexpr bool kInverted = kMode == kModeClipInverted || kMode == kModeSoftClampInverted ||
                             kMode == kModeWrapBackInverted;
  constexpr int32_t kPlain = kInverted ? kMode - kModeInvertOffset : kMode;
  PartInts g[kRowParts];
  if (kPlain == kModeWrapBack) {
    PartMask inside = PartMask{} - 1;
#pragma GCC unroll 4
    for (int32_t p = 0; p < kRowParts; ++p) {
      inside &= (value[p] > -2147483648.0) & (value[p] < 2147483648.0);
    }
    if (!AllLanes(inside)) return false;
#pragma GCC unroll 4
    for (int32_t p = 0; p < kRowParts; ++p) {
      const PartInts n = __builtin_convertvector(value[p], PartInts);
      const PartInts low = n & 0xFF;
      g[p] = (n & 0x100) != 0 ? 255 - low : low;
    }
  } else if (kPlain == kModeClip || kPlain == kModeSoftClamp) {
#pragma GCC unroll 4
    for (int32_t p = 0; p < kRowParts; ++p) {
      RowPart v = value[p];
      if (kPlain == kModeSoftClamp) {
        const RowPart y = v * 0.00392156862745;
        v = (y - (y * y) / (y + 1.0)) * 255.0;
      }
      const RowPart top = RowPart{} + 255.0;
      v = v > 255.0 ? top : v;
      v = v >= 0.0 ? v : RowPart{};
      g[p] = __builtin_convertvector(v, PartInts);
    }
  } else {
    return false;
  }
  grey = JoinParts(g);
  if (kInverted) grey = 255 - grey;
  return true;
}

// The same from an array of eight values.
template <int32_t kMode>
static inline bool GrayWordsAs(const double* value, RowWords& grey) {
  RowPart parts[kRowParts];
  for (int32_t p = 0; p < kRowParts; ++p) parts[p] = LoadPart(value + p * kPartLanes);
  return GrayWordsAs<kMode>(static_cast<const RowPart*>(parts), grey);
}

template <class Values>
static inline bool GrayWords(const Values* value, RowWords& grey, int32_t mode) {
  switch (mode) {
    case kModeClip:
      return GrayWordsAs<kModeClip>(value, grey);
    case kModeSoftClamp:
      return GrayWordsAs<kModeSoftClamp>(value, grey);
    case kModeWrapBack:
      return GrayWordsAs<kModeWrapBack>(value, grey);
    case kModeClipInverted:
      return GrayWordsAs<kModeClipInverted>(value, grey);
    case kModeSoftClampInverted:
      return GrayWordsAs<kModeSoftClampInverted>(value, grey);
    case kModeWrapBackInverted:
      return GrayWordsAs<kModeWrapBackInverted>(value, grey);
    default:
      return false;
  }
}

// Up to eight grey bytes (as words) into their pixels, with the alpha rule:
// a transparent pixel keeps its colour bytes.
__attribute__((always_inline)) static inline void PutGrayWords(const Pixel8* in, Pixel8* out,
                                                               const RowWords& grey,
                                                               int32_t lanes) {
  // Pixels as little-endian words: alpha in the low byte.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are little-endian");
  static_assert(sizeof(Pixel8) == 4, "a pixel is one word");
  if (lanes == kRowLanes) {
    RowWords source, target;
    __builtin_memcpy(&source, in, sizeof source);
    __builtin_memcpy(&target, out, sizeof target);
    const RowWords alpha = source & 0xFF;
    const RowWords word = alpha != 0 ? alpha | grey * 0x01010100u : target & 0xFFFFFF00u;
    __builtin_memcpy(out, &word, sizeof word);
    return;
  }
  for (int32_t j = 0; j < lanes; ++j) {
    out[j].alpha = in[j].alpha;
    if (in[j].alpha != 0) {
      const uint8_t byte = static_cast<uint8_t>(grey[j]);
      out[j].red = byte;
      out[j].green = byte;
      out[j].blue = byte;
    }
  }
}

// Lane j of eight values, held as an array or as the parts of a row form's
// lanes.
static inline double LaneOf(const double* value, int32_t j) {
  return value[j];
}
static inline double LaneOf(const RowPart* value, int32_t j) {
  return value[j / kPartLanes][j % kPartLanes];
}

// Up to eight grey values of a row form into their pixels, with the alpha
// rule. Always inlined, as a call once per group would cost the row forms
// more than its body.
template <class Values>
__attribute__((always_inline)) static inline void PutGrayLanes(const Pixel8* in, Pixel8* out,
                                                               const Values* value, int32_t lanes,
                                                               int32_t mode) {
  RowWords grey;
  if (!GrayWords(value, grey, mode)) {
    for (int32_t j = 0; j < lanes; ++j) PutGrayPixel(in + j, out + j, LaneOf(value, j), mode);
    return;
  }
  PutGrayWords(in, out, grey, lanes);
}

// The same for a mode known at compile time, all inlined.
template <int32_t kMode, class Values>
__attribute__((always_inline)) static inline void PutGrayLanesAs(const Pixel8* in, Pixel8* out,
                                                                 const Values* value,
                                                                 int32_t lanes) {
  RowWords grey;
  if (!GrayWordsAs<kMode>(value, grey)) {
    for (int32_t j = 0; j < lanes; ++j) PutGrayPixel(in + j, out + j, LaneOf(value, j), kMode);
    return;
  }
  PutGrayWords(in, out, grey, lanes);
}

// The run caches (render/run_cache.h): whole groups of lanes, and room for a
// whole group stored past the last pixel.
static_assert(int32_t{kCachedRun} % int32_t{kRowLanes} == 0, "a run is whole groups of lanes");
static_assert(int32_t{kCachedRunSpare} >= int32_t{kRowLanes}, "room for a whole group at the end");

// How many pixels from x a run should hold: up to the start of the cell of
// its last pixel, when that leaves at least a group of lanes, so that runs
// after the first of a row begin and end at cell borders and the row search
// meets whole cells only. Any count gives the same bytes; this only spares
// the search the partial groups of lanes at a cell border. Long runs cut
// the misses, each of which costs a mispredicted branch, this set-up and the
// search's per-cell start (Crystallize's colours, sampled once per run,
// most): a run that goes on where the thread's last one (before) ended
// holds up to kCachedRun pixels (four cells of the default size), the first
// of a row up to kFirstRun, so that a host that visits a row in short pieces
// has little computed that it does not ask for.
// A run never passes the frame's last column (when the context knows it),
// so it asks the host for nothing on behalf of pixels the frame lacks.
template <bool kWide>
static inline int32_t CellAlignedRun(const CellRenderContext* ctx, const GrayRunCache& before,
                                     int32_t x, int32_t y) {
  const bool goesOn = before.frame == ctx->frameIdentity && before.y == y &&
                      static_cast<uint32_t>(x) - static_cast<uint32_t>(before.x0) == before.count;
  int32_t limit = goesOn ? kCachedRun : kFirstRun;
  if (ctx->rowEnd > x && ctx->rowEnd - x < limit) limit = ctx->rowEnd - x;
  // Columns as doubles: whole numbers, exact, and x + j cannot overflow.
  auto baseAt = [ctx, x](int32_t j) {
    const double column = static_cast<double>(x) + static_cast<double>(j);
    return SearchBaseCell<kWide>((column - ctx->offsetX) * ctx->invCellSize);
  };
  const int32_t last = baseAt(limit - 1);
  if (limit < kRowLanes || last == baseAt(0)) return limit;
  // The cell's first column, estimated, then settled by the exact rule.
  const double start =
      ctx->offsetX + (static_cast<double>(last) + (kWide ? 0.5 : 0.0)) * ctx->cellSize;
  int32_t n = limit - 1;
  if (start > static_cast<double>(x) && start < static_cast<double>(x + limit - 1))
    n = static_cast<int32_t>(start - static_cast<double>(x));
  while (n > 1 && baseAt(n - 1) == last) --n;
  while (n < limit - 1 && baseAt(n) != last) ++n;
  return n >= kRowLanes ? n : limit;
}

// Eight grey values of a run into the cache's bytes at i (lanes of them are
// pixels). All eight bytes are stored: the cache has room past its last
// pixel, and a later group overwrites the lanes that are its pixels.
// kMode is the overflow mode, or kModeAny for the context's mode (mode),
// chosen at every group.
enum { kModeAny = 0 };
template <int32_t kMode, class Values>
__attribute__((always_inline)) static inline void PutGrayRunLanesAs(GrayRunCache& cache, int32_t i,
                                                                    const Values* value,
                                                                    int32_t lanes, int32_t mode) {
  typedef uint8_t RowBytes __attribute__((vector_size(kRowLanes)));
  RowWords grey;
  if (kMode == kModeAny ? GrayWords(value, grey, mode) : GrayWordsAs<kMode>(value, grey)) {
    const RowBytes bytes = __builtin_convertvector(grey, RowBytes);
    __builtin_memcpy(cache.gray + i, &bytes, sizeof bytes);
    return;
  }
  for (int32_t j = 0; j < lanes; ++j) {
    Pixel8 pixel{};
    MapGrayToPixel(&pixel, LaneOf(value, j), mode);
    cache.gray[i + j] = pixel.red;
  }
}

// Calls fill.template operator()<kMode>() with the context's overflow mode
// as kMode where it is one of the two a frame mostly has (Clip, or Clip
// Inverted), else with kModeAny: the run's groups then map their grey
// values without choosing the mode each time.
template <class Fill>
__attribute__((always_inline)) static inline void WithRunMode(int32_t mode, Fill&& fill) {
  switch (mode) {
    case kModeClip:
      fill.template operator()<kModeClip>();
      break;
    case kModeClipInverted:
      fill.template operator()<kModeClipInverted>();
      break;
    default:
      fill.template operator()<kModeAny>();
      break;
  }
}

// Eight grey values Value::Of(f1, f2) * contrast of a row search's lanes,
// formed in parts: the same operations per lane, as vectors.
template <class Value>
static inline void RowValueParts(const double* f1, const double* f2, double contrast,
                                 RowPart* value) {
#pragma GCC unroll 4
  for (int32_t p = 0; p < kRowParts; ++p) {
    value[p] = Value::Of(LoadPart(f1 + p * kPartLanes), LoadPart(f2 + p * kPartLanes)) * contrast;
  }
}

// An opaque pixel of grey g with the input's alpha, as one word.
static inline void PutGrayWord(Pixel8* out, uint32_t alpha, uint32_t g) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are little-endian");
  static_assert(sizeof(Pixel8) == 4, "a pixel is one word");
  const uint32_t word = alpha | g * 0x01010100u;
  __builtin_memcpy(out, &word, sizeof word);
}

// Whether a kind's value reads F2 (a kind that reads F1 alone says
// kFirstOnly).
template <class Value>
constexpr bool kReadsSecond = !requires {
  Value::kFirstOnly;
};

// NearestTwoAlongRow with the context's block of slots.
template <class Value, class Emit>
static inline void NearestTwoAlongRowOf(const CellRenderContext* ctx, int32_t x, int32_t y,
                                        int32_t count, const Emit& emit) {
  if (ctx->wideSearch) {
    NearestTwoAlongRow<true, kReadsSecond<Value>>(ctx, x, y, count, emit);
  } else {
    NearestTwoAlongRow<false, kReadsSecond<Value>>(ctx, x, y, count, emit);
  }
}

// The shaders of a kind whose grey value is Value::Of(f1, f2) * contrast,
// from the distances to the nearest two feature points. The pixel shader
// searches a run of the row at a time into the thread's cache, so the calls
// for the rest of the run only read it. A context without a frame identity
// (0) searches its pixel alone.
template <class Value>
__attribute__((noinline)) static void ShadeNearestTwoAlone(const CellRenderContext* ctx, int32_t x,
                                                           int32_t y, Pixel8* out) {
  double sx, sy;
  SamplePoint(ctx, x, y, sx, sy);
  double f1, f2;
  int32_t slot1, slot2;
  FindNearestTwo(sx, sy, f1, f2, slot1, slot2, ctx);
  MapGrayToPixel(out, Value::Of(f1, f2) * ctx->contrast, ctx->overflowMode);
}

// The thread's own cache, one for every kind and instruction set: an entry
// is keyed by its frame, and a frame has one kind. It serves only a thread
// that finds no slot of the frame's table free (more threads than slots, or
// a cluster of them), so the loader may place it in its static room or
// allocate it per thread: the look-up's cost matters little.
extern __thread GrayRunCache tGrayRunCache;

// What tells this thread from every other live thread, as a number that is
// never 0: the thread pointer, one load where the processor keeps it.
static inline uintptr_t ThreadKey() {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
  return reinterpret_cast<uintptr_t>(&tGrayRunCache);
#endif
}

// The slot a thread's calls look in first. Threads' pointers lie about a
// stack apart, which their low 32 bits tell; Fibonacci hashing of those
// spreads such a progression over the table (32 threads 8 MiB apart take
// 32 home slots) in one multiply by an immediate.
static inline uint32_t HomeSlot(uintptr_t key) {
  return (static_cast<uint32_t>(key) * 0x9E3779B9u) >> (32 - kRunSlotBits);
}

static inline uintptr_t SlotOwner(const RunCacheSlot& slot) {
  return __atomic_load_n(&slot.owner, __ATOMIC_RELAXED);
}

// This thread's run cache for the frame of ctx: the first slot from its home
// slot that it owns or claims, within a few probes, or else its thread's own.
static inline GrayRunCache* ClaimRunCache(const CellRenderContext* ctx) {
  const uintptr_t key = ThreadKey();
  RunCacheSlot* const slots = const_cast<RunCacheSlot*>(ctx->runs.slot);
  const uint32_t home = HomeSlot(key);
  for (uint32_t p = 0; p < kRunSlotProbes; ++p) {
    RunCacheSlot& slot = slots[home + p];
    uintptr_t seen = SlotOwner(slot);
    if (seen == key) return &slot.run;
    // Only the owner touches a slot's run: the claim orders nothing else.
    if (seen == 0 && __atomic_compare_exchange_n(&slot.owner, &seen, key, false, __ATOMIC_RELAXED,
                                                 __ATOMIC_RELAXED)) {
      // The frame left the run as it found it: an empty run holds no pixel.
      slot.run.frame = 0;
      slot.run.y = 0;
      slot.run.x0 = 0;
      slot.run.count = 0;
      slot.run.status = 0;
      return &slot.run;
    }
  }
  return &tGrayRunCache;
}

// Whether run holds pixel (x, y) of the frame of ctx, at index i.
static inline bool RunHolds(const GrayRunCache& run, const CellRenderContext* ctx, int32_t x,
                            int32_t y, uint32_t& i) {
  i = static_cast<uint32_t>(x) - static_cast<uint32_t>(run.x0);
  return run.frame == ctx->frameIdentity && run.y == y && i < run.count;
}

// The run that serves a call without a search: the one in this thread's
// home slot or the next (where a thread whose home another holds mostly
// lands), when the thread owns it and it holds (x, y). No call, no stack
// frame: a thread whose run is elsewhere (a later slot, its own cache) goes
// to the search, which looks there.
__attribute__((always_inline)) static inline const GrayRunCache* ServingRun(
    const CellRenderContext* ctx, int32_t x, int32_t y, uint32_t& i) {
  const uintptr_t key = ThreadKey();
  const RunCacheSlot* slot = ctx->runs.slot + HomeSlot(key);
  if (__builtin_expect(SlotOwner(*slot) != key, 0)) {
    ++slot;
    if (SlotOwner(*slot) != key) return nullptr;
  }
  const GrayRunCache* const run = &slot->run;
  if (__builtin_expect(run->frame != ctx->frameIdentity, 0)) return nullptr;
  if (__builtin_expect(run->y != y, 0)) return nullptr;
  i = static_cast<uint32_t>(x) - static_cast<uint32_t>(run->x0);
  if (__builtin_expect(i >= run->count, 0)) return nullptr;
  return run;
}

// A call the home slot does not serve: serves it from the thread's run when
// that is elsewhere, or searches the run that starts at x into it (or the
// pixel alone) and writes the pixel. It takes the pixel function's
// arguments, so the shader reaches it by a plain jump.
template <class Value>
__attribute__((noinline)) static int32_t ShadeNearestTwoMiss(void* refcon, int32_t x, int32_t y,
                                                             Pixel8* in, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  out->alpha = in->alpha;
  if (ctx->frameIdentity == 0) {
    ShadeNearestTwoAlone<Value>(ctx, x, y, out);
    return 0;
  }
  GrayRunCache* const cache = ClaimRunCache(ctx);
  uint32_t at;
  if (RunHolds(*cache, ctx, x, y, at)) {
    PutGrayWord(out, in->alpha, cache->gray[at]);
    return 0;
  }
  const int32_t count = ctx->wideSearch ? CellAlignedRun<true>(ctx, *cache, x, y)
                                        : CellAlignedRun<false>(ctx, *cache, x, y);
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  WithRunMode(mode, [&]<int32_t kMode>() {
    auto emit = [&](int32_t i, const double* f1, const double* f2, int32_t lanes) {
      RowPart value[kRowParts];
      RowValueParts<Value>(f1, f2, contrast, value);
      PutGrayRunLanesAs<kMode>(*cache, i, static_cast<const RowPart*>(value), lanes, mode);
    };
    NearestTwoAlongRowOf<Value>(ctx, x, y, count, emit);
  });
  cache->frame = ctx->frameIdentity;
  cache->y = y;
  cache->x0 = x;
  cache->count = static_cast<uint32_t>(count);
  const uint8_t g = cache->gray[0];
  out->red = g;
  out->green = g;
  out->blue = g;
  return 0;
}

// Writes the pixel from the thread's home slot when its run holds it (same
// frame, same row, inside the run); false sends the call to the search.
__attribute__((always_inline)) static inline bool ServeFromRunCache(const CellRenderContext* ctx,
                                                                    int32_t x, int32_t y,
                                                                    uint32_t alpha, Pixel8* out) {
  uint32_t i;
  const GrayRunCache* const run = ServingRun(ctx, x, y, i);
  if (run == nullptr) return false;
  PutGrayWord(out, alpha, run->gray[i]);
  return true;
}

// The pixel shader. A call the home slot serves is a leaf: no call, no stack
// frame, one word stored; everything else is the jump.
template <class Value>
static inline int32_t ShadeNearestTwo(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  const uint32_t alpha = in->alpha;
  if (__builtin_expect(alpha == 0, 0)) {
    out->alpha = 0;
    return 0;
  }
  if (ServeFromRunCache(ContextOf(refcon), x, y, alpha, out)) return 0;
  return ShadeNearestTwoMiss<Value>(refcon, x, y, in, out);
}

// The row form: eight pixels per step of the row search, the mode chosen
// once per row (kModeAny: at every step).
template <class Value, int32_t kMode>
static inline void NearestTwoRowAs(const CellRenderContext* ctx, int32_t x, int32_t y,
                                   int32_t count, const Pixel8* in, Pixel8* out) {
  const double contrast = ctx->contrast;
  const int32_t mode = ctx->overflowMode;
  auto emit = [&](int32_t i, const double* f1, const double* f2, int32_t lanes) {
    RowPart gray[kRowParts];
    RowValueParts<Value>(f1, f2, contrast, gray);
    if (kMode == kModeAny) {
      PutGrayLanes(in + i, out + i, gray, lanes, mode);
    } else {
      PutGrayLanesAs<kMode>(in + i, out + i, gray, lanes);
    }
  };
  NearestTwoAlongRowOf<Value>(ctx, x, y, count, emit);
}

template <class Value>
static inline int32_t ShadeNearestTwoRow(void* refcon, int32_t x, int32_t y, int32_t count,
                                         const Pixel8* in, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  switch (ctx->overflowMode) {
    case kModeClip:
      NearestTwoRowAs<Value, kModeClip>(ctx, x, y, count, in, out);
      break;
    case kModeClipInverted:
      NearestTwoRowAs<Value, kModeClipInverted>(ctx, x, y, count, in, out);
      break;
    default:
      NearestTwoRowAs<Value, kModeAny>(ctx, x, y, count, in, out);
      break;
  }
  return 0;
}

// The pixel shaders of the other kinds serve their calls from a run of the
// row that their row form computed into the thread's cache. Kind gives
// Alone(refcon, x, y, in, out), the pixel searched by itself (for a context
// without a frame identity), and Fill(ctx, x, y, count, out, done), which
// writes the run's pixels, sets done to the number written and returns their
// row form's status: 0, or the status of pixel x + done, where it stopped.
// Kind::kGray: the pixels are grey over the input's alpha, and the run is
// computed over opaque pixels; otherwise the pixels are the run's words.

// Opaque input for the grey kinds' runs: their colour does not depend on
// the input, only whether it is written.
struct OpaqueRun {
  Pixel8 pixel[kCachedRun];
};
static constexpr OpaqueRun MakeOpaqueRun() {
  OpaqueRun run{};
  for (Pixel8& p : run.pixel) p = Pixel8{255, 0, 0, 0};
  return run;
}
alignas(32) static constexpr OpaqueRun kOpaqueRun = MakeOpaqueRun();

// A grey kind's run: its row form over opaque pixels, which writes them all.
template <RowFunction8 kRow>
static inline int32_t FillGrayRun(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count,
                                  Pixel8* out, int32_t& done) {
  done = count;
  return kRow(const_cast<CellRenderContext*>(ctx), x, y, count, kOpaqueRun.pixel, out);
}

// Pixel i of a run into out: a grey kind's word with the input's alpha
// (alpha in the low byte of the little-endian word), another kind's as it
// is.
template <bool kGray>
static inline void PutRunWord(const GrayRunCache& run, uint32_t i, uint32_t alpha, Pixel8* out) {
  uint32_t word;
  __builtin_memcpy(&word, &run.pixel[i], sizeof word);
  if (kGray) word = (word & 0xFFFFFF00u) | alpha;
  __builtin_memcpy(out, &word, sizeof word);
}

template <class Kind>
__attribute__((noinline)) static int32_t ShadeRunMiss(void* refcon, int32_t x, int32_t y,
                                                      Pixel8* in, Pixel8* out) {
  const CellRenderContext* ctx = ContextOf(refcon);
  if (ctx->frameIdentity == 0) return Kind::Alone(refcon, x, y, in, out);
  GrayRunCache* const run = ClaimRunCache(ctx);
  uint32_t at;
  if (RunHolds(*run, ctx, x, y, at)) {
    PutRunWord<Kind::kGray>(*run, at, in->alpha, out);
    return 0;
  }
  // The pixel the last run stopped at fails again, as it would by itself.
  if (run->frame == ctx->frameIdentity && run->y == y && run->status != 0 &&
      static_cast<uint32_t>(x) - static_cast<uint32_t>(run->x0) == run->count) {
    return run->status;
  }
  const int32_t count = ctx->wideSearch ? CellAlignedRun<true>(ctx, *run, x, y)
                                        : CellAlignedRun<false>(ctx, *run, x, y);
  int32_t done = 0;
  const int32_t status = Kind::Fill(ctx, x, y, count, run->pixel, done);
  run->frame = ctx->frameIdentity;
  run->y = y;
  run->x0 = x;
  run->count = static_cast<uint32_t>(done);
  run->status = status;
  if (done == 0) return status;
  if (Kind::kGray) {
    out->alpha = in->alpha;
    out->red = run->pixel[0].red;
    out->green = run->pixel[0].green;
    out->blue = run->pixel[0].blue;
  } else {
    *out = run->pixel[0];
  }
  return 0;
}

template <class Kind>
static inline int32_t ShadeFromRun(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  uint32_t alpha = 0;
  if (Kind::kGray) {
    alpha = in->alpha;
    if (__builtin_expect(alpha == 0, 0)) {
      out->alpha = 0;
      return 0;
    }
  }
  uint32_t i;
  const GrayRunCache* const run = ServingRun(ContextOf(refcon), x, y, i);
  if (run == nullptr) return ShadeRunMiss<Kind>(refcon, x, y, in, out);
  PutRunWord<Kind::kGray>(*run, i, alpha, out);
  return 0;
}

// The pixel shader Shade of a grey kind, served from runs of its row form
// Shade##Row, with Shade##Alone for a pixel searched by itself.
#define MOSSET_GRAY_RUN_SHADER(Shade)                                                      \
  struct Shade##Run {                                                                      \
    static constexpr bool kGray = true;                                                    \
    static int32_t Alone(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {    \
      return Shade##Alone(refcon, x, y, in, out);                                          \
    }                                                                                      \
    static int32_t Fill(const CellRenderContext* ctx, int32_t x, int32_t y, int32_t count, \
                        Pixel8* out, int32_t& done) {                                      \
      return FillGrayRun<Shade##Row>(ctx, x, y, count, out, done);                         \
    }                                                                                      \
  };                                                                                       \
  int32_t Shade(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {             \
    return ShadeFromRun<Shade##Run>(refcon, x, y, in, out);                                \
  }

// The row form of a kind without a vector form: its pixel shader along the
// row, inlined, stopping at the first pixel that fails. (The parentheses
// keep argument-dependent lookup from finding the other build's shader.)
#define MOSSET_ROW_BY_PIXELS(Shade)                                                              \
  __attribute__((flatten)) int32_t Shade##Row(void* refcon, int32_t x, int32_t y, int32_t count, \
                                              const Pixel8* in, Pixel8* out) {                   \
    for (int32_t i = 0; i < count; ++i) {                                                        \
      const int32_t status = (Shade)(refcon, x + i, y, const_cast<Pixel8*>(in + i), out + i);    \
      if (status != 0) return status;                                                            \
    }                                                                                            \
    return 0;                                                                                    \
  }
