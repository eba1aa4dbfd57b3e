#include "services.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <thread>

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
#if MOSSET_RUNTIME_STD_THREADS
  // Thread-sanitizer builds: the sanitizer cannot follow the synchronisation
  // inside the (uninstrumented) TBB library and would report every band, so
  // the same bands run on plain threads that it can follow.
  const int workers = std::max(1, arena->max_concurrency());
  std::atomic<int64_t> next{begin};
  auto work = [&] {
    for (int64_t row; (row = next.fetch_add(grain, std::memory_order_relaxed)) < end;)
      body(int32_t(row), int32_t(std::min<int64_t>(row + grain, end)));
  };
  std::vector<std::thread> threads;
  threads.reserve(size_t(workers - 1));
  for (int i = 1; i < workers; ++i) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
#else
  arena->execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<int32_t>(begin, end, size_t(grain)),
        [&](const tbb::blocked_range<int32_t>& band) { body(band.begin(), band.end()); },
        tbb::simple_partitioner());
  });
#endif
}

}  // namespace

// ---- Text ------------------------------------------------------------------

namespace {

// Writes a number in decimal or lowercase hex into buffer (at least 12
// bytes) and returns its length. No printf: the format text is the module's.
size_t RenderNumber(char* buffer, int64_t value, bool hex) {
  char digits[24];
  size_t count = 0;
  const bool negative = value < 0;
  uint64_t magnitude = negative ? uint64_t(-(value + 1)) + 1 : uint64_t(value);
  const unsigned base = hex ? 16 : 10;
  do {
    digits[count++] = "0123456789abcdef"[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  size_t length = 0;
  if (negative) buffer[length++] = '-';
  while (count > 0) buffer[length++] = digits[--count];
  return length;
}

}  // namespace

int32_t FormatText(char* target, size_t capacity, const char* format, const int32_t* values,
                   int32_t valueCount) noexcept {
  if (target == nullptr || capacity == 0) return kErrHostBadParameter;
  if (format == nullptr || valueCount < 0 || (valueCount > 0 && values == nullptr)) {
    target[0] = '\0';
    return kErrHostBadParameter;
  }
  int32_t status = kErrNone;
  size_t length = 0;
  const size_t limit = capacity - 1;  // room for the NUL
  auto put = [&](const char* text, size_t count) {
    const size_t n = std::min(count, limit - length);
    std::memcpy(target + length, text, n);
    length += n;
  };
  int32_t next = 0;
  const char* p = format;
  while (*p != '\0' && length < limit) {
    if (*p != '%') {
      const char* end = std::strchr(p, '%');
      const size_t run = end ? size_t(end - p) : std::strlen(p);
      put(p, run);
      p += run;
      continue;
    }
    if (p[1] == '%') {
      put("%", 1);
      p += 2;
      continue;
    }
    const char* conversion = p + 1;
    if (*conversion == 'l' && (conversion[1] == 'd' || conversion[1] == 'u')) ++conversion;
    const char kind = *conversion;
    const bool known =
        kind == 'd' || kind == 'u' || (conversion == p + 1 && (kind == 'i' || kind == 'x'));
    if (!known) {  // not ours to interpret: keep the '%' and go on after it
      put("%", 1);
      ++p;
      continue;
    }
    const size_t sequence = size_t(conversion - p) + 1;
    if (next >= valueCount) {
      status = kErrHostBadParameter;
      put(p, sequence);
    } else {
      const int32_t value = values[next++];
      char number[24];
      const size_t n = kind == 'd' || kind == 'i'
                           ? RenderNumber(number, value, false)
                           : RenderNumber(number, static_cast<uint32_t>(value), kind == 'x');
      put(number, n);
    }
    p += sequence;
  }
  target[length] = '\0';
  return status;
}

int32_t CopyText(char* target, size_t capacity, const char* source) noexcept {
  if (target == nullptr || capacity == 0) return kErrHostBadParameter;
  if (source == nullptr) {
    target[0] = '\0';
    return kErrHostBadParameter;
  }
  const size_t length = strnlen(source, capacity - 1);
  std::memcpy(target, source, length);
  target[length] = '\0';
  return kErrNone;
}

std::string ExpandMarkup(std::string_view text, int year) {
  struct Token {
    std::string_view markup;
    std::string replacement;
  };
  const Token tokens[] = {
      {"#{cr}", "\n"}, {"#{copy}", "\xC2\xA9"}, {"{{*CopyYear*}}", std::to_string(year)}};
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '#' || text[i] == '{') {
      for (const Token& token : tokens) {
        if (text.substr(i, token.markup.size()) == token.markup) {
          result += token.replacement;
          i += token.markup.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) result += text[i++];
  }
  return result;
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 1970;
  return local.tm_year + 1900;
}

// ---- String tables ---------------------------------------------------------

namespace {

// An entry ends the table when its text is null and the first 16 bytes of
// its fill are 0xFF.
bool IsTerminator(const StringTableEntry& entry) {
  if (entry.text != nullptr) return false;
  for (int i = 0; i < 16; ++i)
    if (entry.fill[i] != 0xFF) return false;
  return true;
}

// A sanity limit on entry counts, so a corrupt descriptor fails cleanly
// instead of walking through memory.
constexpr uint64_t kMaxStringTableEntries = 1u << 16;
constexpr size_t kMaxStringTableText = 1u << 16;

}  // namespace

std::unique_ptr<StringTable> ParseStringTable(const StringTableDescriptor* descriptor, int year,
                                              int32_t* error, std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<StringTable> {
    if (error) *error = kErrHostBadParameter;
    if (why) *why = std::move(reason);
    return nullptr;
  };
  if (descriptor == nullptr) return fail("the slot holds no table descriptor");
  if (descriptor->entries == nullptr) return fail("the descriptor has no entries");
  if (descriptor->entryCount == 0 || descriptor->entryCount > kMaxStringTableEntries)
    return fail("the entry count " + std::to_string(descriptor->entryCount) + " is not plausible");
  auto table = std::make_unique<StringTable>();
  if (descriptor->name != nullptr)
    table->name.assign(descriptor->name, strnlen(descriptor->name, 256));
  bool terminated = false;
  for (uint64_t i = 0; i < descriptor->entryCount; ++i) {
    const StringTableEntry& entry = descriptor->entries[i];
    if (IsTerminator(entry)) {
      terminated = true;
      break;
    }
    if (entry.text == nullptr)
      return fail("entry " + std::to_string(i) + " has no text and does not end the table");
    const std::string_view text(entry.text, strnlen(entry.text, kMaxStringTableText));
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos)
      return fail("entry " + std::to_string(i) + " is not of the form key=text");
    table->keys.emplace_back(text.substr(0, equals));
    table->texts.push_back(ExpandMarkup(text.substr(equals + 1), year));
  }
  if (!terminated)
    return fail("no terminating entry within the " + std::to_string(descriptor->entryCount) +
                " entries");
  return table;
}

StringTable* StringTableFromHandle(void* handle) noexcept {
  auto* table = static_cast<StringTable*>(handle);
  if (table == nullptr || table->magic != StringTable::kMagic) return nullptr;
  return table;
}

const char* StringTableText(const void* handle, int32_t index) noexcept {
  const StringTable* table = StringTableFromHandle(const_cast<void*>(handle));
  if (table == nullptr || index < 0 || size_t(index) >= table->texts.size()) return nullptr;
  return table->texts[size_t(index)].c_str();
}

// ---- Memory blocks ---------------------------------------------------------

namespace {

// The header in front of every block. data comes first: the handle is its
// address, so the module's *handle is the block.
struct alignas(16) HandleHeader {
  void* data;
  uint64_t magic;
  uint64_t size;
  void* owner;
};
constexpr uint64_t kHandleMagic = 0x4D48414E444C4521ull;
constexpr uint64_t kMaxHandleSize = uint64_t{1} << 36;

HandleHeader* HeaderOf(MemHandle handle) {
  if (handle == nullptr) return nullptr;
  auto* header = reinterpret_cast<HandleHeader*>(handle);
  return header->magic == kHandleMagic ? header : nullptr;
}

}  // namespace

MemHandle AllocateHandle(uint64_t size, void* owner) noexcept {
  if (size > kMaxHandleSize) return nullptr;
  void* memory = std::calloc(1, sizeof(HandleHeader) + size);
  if (memory == nullptr) return nullptr;
  auto* header = static_cast<HandleHeader*>(memory);
  header->data = header + 1;
  header->magic = kHandleMagic;
  header->size = size;
  header->owner = owner;
  return &header->data;
}

bool FreeHandle(MemHandle handle, void** owner) noexcept {
  HandleHeader* header = HeaderOf(handle);
  if (header == nullptr) return false;
  if (owner) *owner = header->owner;
  header->magic = 0;  // a second dispose of the same handle is refused, not a double free
  std::free(header);
  return true;
}

uint64_t HandleSize(MemHandle handle) noexcept {
  HandleHeader* header = HeaderOf(handle);
  return header ? header->size : 0;
}

// ---- Worlds ----------------------------------------------------------------

namespace {

// hostReserved of a world the host made points at this header, which sits in
// front of the pixels; input and output worlds carry null there.
struct alignas(16) WorldHeader {
  uint64_t magic;
  void* owner;
};
constexpr uint64_t kWorldMagic = 0x4D574F524C445321ull;

}  // namespace

int32_t AllocateWorld(int32_t width, int32_t height, int32_t flags, LayerWorld* world,
                      void* owner) noexcept {
  if (world == nullptr) return kErrHostBadParameter;
  if (width <= 0 || height <= 0 || width > kMaxWorldSide || height > kMaxWorldSide ||
      int64_t{width} * height > kMaxWorldPixels || flags != 0)
    return kErrHostBadParameter;
  const size_t bytes = sizeof(WorldHeader) + size_t(width) * size_t(height) * sizeof(Pixel8);
  void* memory = std::calloc(1, bytes);
  if (memory == nullptr) return kErrOutOfMemory;
  auto* header = static_cast<WorldHeader*>(memory);
  header->magic = kWorldMagic;
  header->owner = owner;
  *world = LayerWorld{};
  world->width = width;
  world->height = height;
  world->rowPixels = width;
  world->data = reinterpret_cast<Pixel8*>(header + 1);
  world->hostReserved = header;
  return kErrNone;
}

int32_t FreeWorld(LayerWorld* world, void** owner) noexcept {
  if (world == nullptr || world->hostReserved == nullptr) return kErrHostBadParameter;
  auto* header = static_cast<WorldHeader*>(world->hostReserved);
  if (header->magic != kWorldMagic || world->data != reinterpret_cast<Pixel8*>(header + 1))
    return kErrHostBadParameter;
  if (owner) *owner = header->owner;
  header->magic = 0;
  std::free(header);
  *world = LayerWorld{};
  return kErrNone;
}

bool IsUsableWorld(const LayerWorld* world) noexcept {
  return world != nullptr && world->data != nullptr && world->width > 0 && world->height > 0 &&
         world->rowPixels >= world->width;
}

// ---- Sampling --------------------------------------------------------------

int32_t SubpixelSample(int32_t x, int32_t y, const SampleRecord* params, Pixel8* out) noexcept {
  if (params == nullptr || out == nullptr) return kErrHostBadParameter;
  const LayerWorld* world = params->sourceWorld;
  if (!IsUsableWorld(world) || params->edgeMode != 0 || params->filterMode != 0)
    return kErrHostBadParameter;
  // Pixel centres sit on whole numbers; clamp to the first and last centre.
  const int32_t maxX = (world->width - 1) * 65536;
  const int32_t maxY = (world->height - 1) * 65536;
  x = std::clamp(x, 0, maxX);
  y = std::clamp(y, 0, maxY);
  const int32_t x0 = x >> 16, y0 = y >> 16;
  const uint32_t fx = uint32_t(x) & 0xFFFFu, fy = uint32_t(y) & 0xFFFFu;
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

  std::vector<Span> columns(static_cast<size_t>(dw));
  for (int64_t j = 0; j < dw; ++j) columns[size_t(j)] = SpanOf(j, sw, dw);

  auto scaleRows = [&](int32_t rowBegin, int32_t rowEnd) {
    std::vector<uint64_t> sums(size_t(dw) * 4);
    for (int32_t k = rowBegin; k < rowEnd; ++k) {
      std::fill(sums.begin(), sums.end(), 0);
      const Span rows = SpanOf(k, sh, dh);
      for (int32_t i = rows.first; i <= rows.last; ++i) {
        const uint64_t wy = Overlap(k, i, sh, dh);
        const Pixel8* in =
            source->data + size_t(from.top + i) * size_t(source->rowPixels) + from.left;
        for (int64_t j = 0; j < dw; ++j) {
          uint64_t a = 0, r = 0, g = 0, b = 0;
          const Span span = columns[size_t(j)];
          for (int32_t c = span.first; c <= span.last; ++c) {
            const uint64_t wx = Overlap(j, c, sw, dw);
            a += wx * in[c].alpha;
            r += wx * in[c].red;
            g += wx * in[c].green;
            b += wx * in[c].blue;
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

int32_t IteratePixels8(tbb::task_arena* arena, const LayerWorld* source, const HostRect* area,
                       void* refcon, PixelFunction8 function, LayerWorld* target,
                       CallContext* context) noexcept {
  if (function == nullptr || !IsUsableWorld(target) || !IsUsableWorld(source))
    return kErrHostBadParameter;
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
  auto runBand = [&](int32_t rowBegin, int32_t rowEnd) {
    // Rows below a known failure cannot change the answer: skip them.
    if (rowBegin > failedRow()) return;
    CurrentCallScope scope(context);
    // Locals, not captures: the pixel function is opaque to the compiler,
    // which would otherwise reload every captured value after each call.
    const PixelFunction8 pixel = function;
    void* const reference = refcon;
    const int32_t first = left, last = right;
    Pixel8* const sourceData = source->data;
    Pixel8* const targetData = target->data;
    const size_t sourceStride = size_t(source->rowPixels);
    const size_t targetStride = size_t(target->rowPixels);
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
      if (y > failedRow()) return;
      Pixel8* in = sourceData + size_t(y) * sourceStride + first;
      Pixel8* out = targetData + size_t(y) * targetStride + first;
      for (int32_t x = first; x < last; ++x, ++in, ++out) {
        const int32_t status = pixel(reference, x, y, in, out);
        if (status != 0) {
          recordFailure(y, status);
          return;
        }
      }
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

}  // namespace mosset::host::detail
