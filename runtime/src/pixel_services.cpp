// Host services over pixels: the current call, row bands, sampling, scaling
// and the 8-bit pixel iteration.
#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "mosset/runtime/parallel.h"
#include "runtime_impl.h"

namespace mosset::host::detail {

// ---- The current call ------------------------------------------------------

namespace {
thread_local CallContext* tCurrentCall = nullptr;
}  // namespace

CallContext* CurrentCall() noexcept {
  return tCurrentCall;
}

CurrentCallScope::CurrentCallScope(CallContext* context) noexcept : previous_(tCurrentCall) {
  tCurrentCall = context;
}
CurrentCallScope::~CurrentCallScope() {
  tCurrentCall = previous_;
}

// ---- Bands of rows ---------------------------------------------------------

namespace {

// Runs body(rowBegin, rowEnd) over [begin, end) in bands of at most grain
// rows: on the caller when arena is null, else on the arena's threads. May
// throw what thread creation throws.
template <class Body>
void RunBands(tbb::task_arena* arena, int32_t begin, int32_t end, int32_t grain, const Body& body) {
  if (arena == nullptr) {
    for (int32_t row = begin; row < end; row += grain) body(row, std::min(row + grain, end));
    return;
  }
  parallel::ForEachBand(begin, end, grain, body, arena);
}

}  // namespace

// ---- Sampling --------------------------------------------------------------

int32_t SubpixelSample(int32_t x, int32_t y, const SampleRecord* params, Pixel8* out) noexcept {
  if (params == nullptr || out == nullptr) return kErrHostBadParameter;
  const LayerWorld* world = params->sourceWorld;
  if (!IsUsableWorld(world) || params->edgeMode != 0 || params->filterMode != 0)
    return kErrHostBadParameter;
  // Pixel centres sit on whole numbers; clamp to the first and last centre.
  // A world may be wider than 16.16 can address (32768 px and more), so the
  // last centre is computed in 64 bits; such columns are simply out of reach.
  const int64_t maxX = (int64_t{world->width} - 1) * 65536;
  const int64_t maxY = (int64_t{world->height} - 1) * 65536;
  const int64_t cx = std::clamp(int64_t{x}, int64_t{0}, maxX);
  const int64_t cy = std::clamp(int64_t{y}, int64_t{0}, maxY);
  const int32_t x0 = int32_t(cx >> 16), y0 = int32_t(cy >> 16);
  const uint32_t fx = uint32_t(cx) & 0xFFFFu, fy = uint32_t(cy) & 0xFFFFu;
  const int32_t x1 = std::min(x0 + 1, world->width - 1);
  const int32_t y1 = std::min(y0 + 1, world->height - 1);
  const Pixel8* row0 = world->data + size_t(y0) * size_t(world->rowPixels);
  const Pixel8* row1 = world->data + size_t(y1) * size_t(world->rowPixels);
  const Pixel8 p00 = row0[x0], p10 = row0[x1], p01 = row1[x0], p11 = row1[x1];
  // Weights sum to 2^16 per axis, so each blend below sums to 2^32 times a
  // byte: exact for a world of one colour, and at most 255 * 2^32 (uint64).
  auto blend = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d) -> uint8_t {
    const uint64_t top = uint64_t(a) * (65536u - fx) + uint64_t(b) * fx;
    const uint64_t bottom = uint64_t(c) * (65536u - fx) + uint64_t(d) * fx;
    const uint64_t sum = top * (65536u - fy) + bottom * fy;
    return uint8_t((sum + (uint64_t{1} << 31)) >> 32);
  };
  out->alpha = blend(p00.alpha, p10.alpha, p01.alpha, p11.alpha);
  out->red = blend(p00.red, p10.red, p01.red, p11.red);
  out->green = blend(p00.green, p10.green, p01.green, p11.green);
  out->blue = blend(p00.blue, p10.blue, p01.blue, p11.blue);
  return kErrNone;
}

// ---- Scaling ---------------------------------------------------------------

namespace {

bool ResolveRect(const LayerWorld& world, const HostRect* rect, HostRect* resolved) {
  if (rect == nullptr) {
    *resolved = HostRect{0, 0, world.width, world.height};
    return true;
  }
  if (rect->left < 0 || rect->top < 0 || rect->right > world.width || rect->bottom > world.height ||
      rect->left >= rect->right || rect->top >= rect->bottom)
    return false;
  *resolved = *rect;
  return true;
}

// The source pixels that cover one target pixel along one axis: target
// pixel j covers units [j*sourceSize, (j+1)*sourceSize), source pixel i
// covers [i*targetSize, (i+1)*targetSize).
struct Span {
  int32_t first = 0;
  int32_t last = 0;  // inclusive
};

Span SpanOf(int64_t j, int64_t sourceSize, int64_t targetSize) {
  const int64_t begin = j * sourceSize;
  const int64_t end = begin + sourceSize;
  return Span{int32_t(begin / targetSize), int32_t((end - 1) / targetSize)};
}

uint64_t Overlap(int64_t j, int64_t i, int64_t sourceSize, int64_t targetSize) {
  const int64_t begin = std::max(j * sourceSize, i * targetSize);
  const int64_t end = std::min((j + 1) * sourceSize, (i + 1) * targetSize);
  return uint64_t(end - begin);
}

}  // namespace

int32_t ScaleWorld(const LayerWorld* source, LayerWorld* target, const HostRect* sourceRect,
                   const HostRect* targetRect, tbb::task_arena* arena) {
  if (!IsUsableWorld(source) || !IsUsableWorld(target)) return kErrHostBadParameter;
  HostRect from, to;
  if (!ResolveRect(*source, sourceRect, &from) || !ResolveRect(*target, targetRect, &to))
    return kErrHostBadParameter;
  if (source->data == target->data) {
    // A world onto itself is only a copy when nothing moves or scales.
    const bool identity = from.left == to.left && from.top == to.top && from.right == to.right &&
                          from.bottom == to.bottom;
    return identity ? kErrNone : kErrHostBadParameter;
  }
  const int64_t sw = from.right - from.left, sh = from.bottom - from.top;
  const int64_t dw = to.right - to.left, dh = to.bottom - to.top;
  // Every target pixel's weights add up to sw * sh.
  const uint64_t total = uint64_t(sw) * uint64_t(sh);
  const uint64_t half = total / 2;

  // Each target column's source columns, the same for every row: the first
  // and last with their weights, and between them columns that lie wholly
  // inside it, each of weight dw, summed before they are weighted.
  struct Column {
    Span span;
    uint64_t firstWeight, lastWeight;
  };
  // A sample world's rows fit in the stack buffers (a frame allocates
  // nothing); wider targets take the heap.
  constexpr int64_t kStackColumns = 256;
  std::array<Column, kStackColumns> stackColumns;
  std::vector<Column> heapColumns(dw > kStackColumns ? static_cast<size_t>(dw) : 0);
  Column* const columns = dw > kStackColumns ? heapColumns.data() : stackColumns.data();
  for (int64_t j = 0; j < dw; ++j) {
    Column& column = columns[size_t(j)];
    column.span = SpanOf(j, sw, dw);
    column.firstWeight = Overlap(j, column.span.first, sw, dw);
    column.lastWeight = Overlap(j, column.span.last, sw, dw);
  }

  auto scaleRows = [&](int32_t rowBegin, int32_t rowEnd) {
    std::array<uint64_t, kStackColumns * 4> stackSums;
    std::vector<uint64_t> heapSums(dw > kStackColumns ? size_t(dw) * 4 : 0);
    uint64_t* const sums = dw > kStackColumns ? heapSums.data() : stackSums.data();
    for (int32_t k = rowBegin; k < rowEnd; ++k) {
      std::fill(sums, sums + size_t(dw) * 4, uint64_t{0});
      const Span rows = SpanOf(k, sh, dh);
      for (int32_t i = rows.first; i <= rows.last; ++i) {
        const uint64_t wy = Overlap(k, i, sh, dh);
        const Pixel8* in =
            source->data + size_t(from.top + i) * size_t(source->rowPixels) + from.left;
        for (int64_t j = 0; j < dw; ++j) {
          const Column& column = columns[size_t(j)];
          const Pixel8& first = in[column.span.first];
          uint64_t a = column.firstWeight * first.alpha, r = column.firstWeight * first.red,
                   g = column.firstWeight * first.green, b = column.firstWeight * first.blue;
          if (column.span.last > column.span.first) {
            uint64_t innerA = 0, innerR = 0, innerG = 0, innerB = 0;
            for (int32_t c = column.span.first + 1; c < column.span.last;) {
              // Sums of 2^24 bytes fit in 32 bits, which vectorise.
              const int32_t end =
                  int32_t(std::min<int64_t>(column.span.last, int64_t(c) + (int64_t{1} << 24)));
              uint32_t partA = 0, partR = 0, partG = 0, partB = 0;
              for (; c < end; ++c) {
                partA += in[c].alpha;
                partR += in[c].red;
                partG += in[c].green;
                partB += in[c].blue;
              }
              innerA += partA;
              innerR += partR;
              innerG += partG;
              innerB += partB;
            }
            const Pixel8& last = in[column.span.last];
            const uint64_t inner = uint64_t(dw);
            a += inner * innerA + column.lastWeight * last.alpha;
            r += inner * innerR + column.lastWeight * last.red;
            g += inner * innerG + column.lastWeight * last.green;
            b += inner * innerB + column.lastWeight * last.blue;
          }
          uint64_t* sum = &sums[size_t(j) * 4];
          sum[0] += wy * a;
          sum[1] += wy * r;
          sum[2] += wy * g;
          sum[3] += wy * b;
        }
      }
      Pixel8* out = target->data + size_t(to.top + k) * size_t(target->rowPixels) + to.left;
      for (int64_t j = 0; j < dw; ++j) {
        const uint64_t* sum = &sums[size_t(j) * 4];
        out[j].alpha = uint8_t((sum[0] + half) / total);
        out[j].red = uint8_t((sum[1] + half) / total);
        out[j].green = uint8_t((sum[2] + half) / total);
        out[j].blue = uint8_t((sum[3] + half) / total);
      }
    }
  };

  RunBands(arena, 0, int32_t(dh), 4, scaleRows);
  return kErrNone;
}

// ---- The 8-bit pixel iteration ---------------------------------------------

int32_t RowsPerBand(int32_t width) noexcept {
  constexpr int32_t kPixelsPerBand = 8192;
  constexpr int32_t kMaxRows = 64;
  if (width <= 0) return 1;
  return std::clamp((kPixelsPerBand + width - 1) / width, 1, kMaxRows);
}

namespace {

// The iteration both forms share. visitRow(y, first, last, in, out) fills one
// row and returns 0 or the status that ends the iteration.
template <class VisitRow>
int32_t IterateRegion(tbb::task_arena* arena, const LayerWorld* source, const HostRect* area,
                      LayerWorld* target, CallContext* context, VisitRow&& visitRow) noexcept {
  if (!IsUsableWorld(target) || !IsUsableWorld(source)) return kErrHostBadParameter;
  HostRect region;
  if (!ResolveRect(*target, area, &region)) return kErrHostBadParameter;
  // The input pixel at the output's coordinates must exist.
  if (region.right > source->width || region.bottom > source->height) return kErrHostBadParameter;

  // The first failure in raster order, packed as (row << 32) | status. Each
  // row belongs to one band and a band stops at its first failure, so the
  // smallest key is the lowest failure in raster order, whatever the
  // schedule. No failure: all ones, which compares above every row.
  std::atomic<uint64_t> firstFailure{~uint64_t{0}};
  auto failedRow = [&]() -> int64_t {
    return int64_t(firstFailure.load(std::memory_order_relaxed) >> 32);
  };
  auto recordFailure = [&](int32_t row, int32_t status) {
    const uint64_t key = (uint64_t(uint32_t(row)) << 32) | uint32_t(status);
    uint64_t seen = firstFailure.load(std::memory_order_relaxed);
    while (key < seen &&
           !firstFailure.compare_exchange_weak(seen, key, std::memory_order_relaxed)) {
    }
  };

  const int32_t left = region.left, right = region.right;
  // Whole rows of the render's output are told as soon as a band is done.
  const bool tell = context != nullptr && context->rowsDone.call != nullptr &&
                    context->output != nullptr && target->data == context->output->data &&
                    left == 0 && right == target->width;
  auto runBand = [&](int32_t rowBegin, int32_t rowEnd) {
    // Rows below a known failure cannot change the answer: skip them.
    if (rowBegin > failedRow()) return;
    CurrentCallScope scope(context);
    const int32_t first = left, last = right;
    Pixel8* const sourceData = source->data;
    Pixel8* const targetData = target->data;
    const size_t sourceStride = size_t(source->rowPixels);
    const size_t targetStride = size_t(target->rowPixels);
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
      if (y > failedRow()) return;
      Pixel8* in = sourceData + size_t(y) * sourceStride + first;
      Pixel8* out = targetData + size_t(y) * targetStride + first;
      const int32_t status = visitRow(y, first, last, in, out);
      if (status != 0) {
        recordFailure(y, status);
        return;
      }
    }
    if (tell) {
      context->rowsDone.call(context->rowsDone.context, rowBegin, rowEnd);
      context->rowsTold.fetch_add(rowEnd - rowBegin, std::memory_order_relaxed);
    }
  };

  try {
    RunBands(arena, region.top, region.bottom, RowsPerBand(right - left), runBand);
  } catch (...) {
    return kErrHostInternal;
  }
  const uint64_t failure = firstFailure.load(std::memory_order_relaxed);
  return failure == ~uint64_t{0} ? kErrNone : int32_t(uint32_t(failure));
}

}  // namespace

namespace {

// One row of the pixel iteration: the pixel function once per pixel, in
// order, up to the first failure. Out of line, so that the loop has the
// registers of a function of its own: only the row's end lives on the stack.
__attribute__((noinline)) int32_t PixelRow(PixelFunction8 pixel, void* refcon, int32_t y,
                                           int32_t first, int32_t last, Pixel8* in,
                                           Pixel8* out) noexcept {
  for (int32_t x = first; x < last; ++x, ++in, ++out) {
    const int32_t status = pixel(refcon, x, y, in, out);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

int32_t IteratePixels8(tbb::task_arena* arena, const LayerWorld* source, const HostRect* area,
                       void* refcon, PixelFunction8 function, LayerWorld* target,
                       CallContext* context) noexcept {
  if (function == nullptr) return kErrHostBadParameter;
  return IterateRegion(
      arena, source, area, target, context,
      [function, refcon](int32_t y, int32_t first, int32_t last, Pixel8* in, Pixel8* out) {
        return PixelRow(function, refcon, y, first, last, in, out);
      });
}

int32_t IterateRows8(tbb::task_arena* arena, const LayerWorld* source, const HostRect* area,
                     void* refcon, RowFunction8 function, LayerWorld* target,
                     CallContext* context) noexcept {
  if (function == nullptr) return kErrHostBadParameter;
  return IterateRegion(
      arena, source, area, target, context,
      [function, refcon](int32_t y, int32_t first, int32_t last, Pixel8* in, Pixel8* out) {
        return last > first ? function(refcon, first, y, last - first, in, out) : 0;
      });
}

}  // namespace mosset::host::detail
