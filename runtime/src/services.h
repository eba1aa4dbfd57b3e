// The host services that need no loaded module: text formatting, string
// tables, memory blocks, worlds, sampling, scaling and the pixel iteration.
// Runtime's callback tables wrap these; tests call them directly. They are
// defined by concern in text_services.cpp, memory_services.cpp and
// pixel_services.cpp.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/contract/host_contract.h"

namespace mosset::host::detail {

// ---- Text ------------------------------------------------------------------

// Writes format into target, replacing %d %i %u %ld %lu %x by the next value
// and %% by %. Any other % sequence is copied as it stands, so a format text
// never makes the host read memory it was not given. Never writes more than
// capacity bytes; the result is always NUL-terminated when capacity > 0.
// Returns 0, or kErrHostBadParameter for a missing target, format or value
// (a conversion without a value is then copied as it stands).
int32_t FormatText(char* target, size_t capacity, const char* format, const int32_t* values,
                   int32_t valueCount) noexcept;

// strlcpy: copies at most capacity - 1 bytes and always terminates.
// Returns 0, or kErrHostBadParameter for a missing target or source.
int32_t CopyText(char* target, size_t capacity, const char* source) noexcept;

// Expands the host's markup: "#{cr}" to a line break, "#{copy}" to the
// copyright sign (UTF-8) and "{{*CopyYear*}}" to year.
std::string ExpandMarkup(std::string_view text, int year);

int CurrentYear();

// ---- String tables ---------------------------------------------------------

// A loaded string table: the default text of every entry, markup expanded.
// The texts never move once loaded, so the pointers handed out stay valid
// until the table is released.
struct StringTable {
  static constexpr uint64_t kMagic = 0x4D53545241424C45ull;  // "MSTRABLE"
  uint64_t magic = kMagic;
  std::string name;
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  void* owner = nullptr;  // the runtime that counts it as live
};

// Parses a table the way the load service finds it. On failure returns null
// and sets error (kErrHostBadParameter) and, when given, why.
std::unique_ptr<StringTable> ParseStringTable(const StringTableDescriptor* descriptor, int year,
                                              int32_t* error, std::string* why = nullptr);

// The handle's text at index, or null for a bad handle or index.
const char* StringTableText(const void* handle, int32_t index) noexcept;

// The table behind a handle, or null when it is not one of ours.
StringTable* StringTableFromHandle(void* handle) noexcept;

// ---- Memory blocks ---------------------------------------------------------

// A movable block: the handle points at the host's pointer to size zeroed
// bytes. Returns null when size is absurd or memory runs out.
MemHandle AllocateHandle(uint64_t size, void* owner) noexcept;
// Frees a block of AllocateHandle and returns its owner through owner (if
// given). Returns false for a null or foreign handle.
bool FreeHandle(MemHandle handle, void** owner) noexcept;
uint64_t HandleSize(MemHandle handle) noexcept;

// ---- Worlds ----------------------------------------------------------------

// The largest side and pixel count a new world may have.
inline constexpr int32_t kMaxWorldSide = 1 << 16;
inline constexpr int64_t kMaxWorldPixels = int64_t{1} << 28;

// Blocks of worlds the module has disposed of, kept for the worlds of its
// next frames: a frame's scaled copy of the layer then allocates nothing.
class WorldCache {
 public:
  WorldCache() = default;
  ~WorldCache();
  WorldCache(const WorldCache&) = delete;
  WorldCache& operator=(const WorldCache&) = delete;
  // A kept block of that many bytes, zero-filled; null when none is kept.
  void* take(std::size_t bytes) noexcept;
  // Keeps the block; false (the caller frees it) when the cache is full.
  bool keep(void* block, std::size_t bytes) noexcept;

 private:
  static constexpr std::size_t kBlocks = 4;
  struct Block {
    void* memory = nullptr;
    std::size_t bytes = 0;
  };
  std::mutex mutex_;
  std::array<Block, kBlocks> blocks_{};
};

// Fills world with a new zeroed world of width x height, from cache (may be
// null) when it keeps a block of that size. Returns 0, kErrHostBadParameter
// for a size <= 0, an absurd size or non-zero flags, or kErrOutOfMemory.
int32_t AllocateWorld(int32_t width, int32_t height, int32_t flags, LayerWorld* world, void* owner,
                      WorldCache* cache = nullptr) noexcept;
// Frees a world of AllocateWorld (into its cache, when there is room) and
// zeroes the record. Returns kErrHostBadParameter for a world the host did
// not make this way.
int32_t FreeWorld(LayerWorld* world, void** owner) noexcept;

// A world whose pixels can be read or written: data, positive size, rows at
// least as long as the width.
bool IsUsableWorld(const LayerWorld* world) noexcept;

// ---- Sampling and scaling --------------------------------------------------

// Bilinear sample of params->sourceWorld at (x, y) in 16.16 pixel units,
// positions clamped to the world. Integer weights from the 16-bit
// fractions, rounded to nearest, so a world of one colour samples back
// exactly that colour. Returns kErrHostBadParameter for a missing record,
// world or output, or a mode other than 0.
int32_t SubpixelSample(int32_t x, int32_t y, const SampleRecord* params, Pixel8* out) noexcept;

// Scales the source rectangle (null: whole source) into the target
// rectangle (null: whole target) with an area average: along each axis
// target pixel j covers source units [j*sw, (j+1)*sw) and source pixel i
// covers [i*dw, (i+1)*dw); the weight is the overlap. Each channel is a
// straight average of the covered pixels, rounded to nearest. Integer
// arithmetic throughout, so the result is exact and thread-independent.
// arena may be null (runs on the caller).
int32_t ScaleWorld(const LayerWorld* source, LayerWorld* target, const HostRect* sourceRect,
                   const HostRect* targetRect, tbb::task_arena* arena);

// ---- The 8-bit pixel iteration ---------------------------------------------

struct CallContext;

// Calls function once per pixel of area (null: the whole target) with the
// source pixel at the same coordinates and the target pixel, in bands of
// rows on the arena (null: on the caller). Returns the status of the failure
// lowest in raster order, or 0; once a row has failed, no band below it is
// started. The bands run with context as the calling thread's current call.
int32_t IteratePixels8(tbb::task_arena* arena, const LayerWorld* source, const HostRect* area,
                       void* refcon, PixelFunction8 function, LayerWorld* target,
                       CallContext* context) noexcept;

// The same, with function called once per row of the area.
int32_t IterateRows8(tbb::task_arena* arena, const LayerWorld* source, const HostRect* area,
                     void* refcon, RowFunction8 function, LayerWorld* target,
                     CallContext* context) noexcept;

// Rows per band for a given width: a few thousand pixels per band keeps the
// scheduling cost per pixel negligible and still gives every core work.
int32_t RowsPerBand(int32_t width) noexcept;

// ---- The current call ------------------------------------------------------

// The call the calling thread is serving. Set around every command and in
// every band of the pixel iteration, so that services without an effect
// reference find their runtime.
CallContext* CurrentCall() noexcept;

class CurrentCallScope {
 public:
  explicit CurrentCallScope(CallContext* context) noexcept;
  ~CurrentCallScope();
  CurrentCallScope(const CurrentCallScope&) = delete;
  CurrentCallScope& operator=(const CurrentCallScope&) = delete;

 private:
  CallContext* previous_;
};

}  // namespace mosset::host::detail
