// Host services for memory: movable blocks and worlds the host allocates.
#include <cstdlib>
#include <cstring>

#include "services.h"

namespace mosset::host::detail {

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
// Marks a live handle block: AllocateHandle writes it, HeaderOf demands it and FreeHandle clears
// it.
constexpr uint64_t kHandleMagic = 0x4D48414E444C4521ull;
// The limit is 2^36 bytes (64 GiB), which also keeps the 64-bit sum of header and size in
// AllocateHandle from wrapping.
constexpr uint64_t kMaxHandleSize = uint64_t{1} << 36;

// Works because data is the first member, so the address of data is also the address of the
// header.
HandleHeader* HeaderOf(MemHandle handle) {
  if (handle == nullptr) return nullptr;
  auto* header = reinterpret_cast<HandleHeader*>(handle);
  return header->magic == kHandleMagic ? header : nullptr;
}

}  // namespace

// The block comes back zero-filled. A size of 0 is accepted and gives a valid handle with no
// usable bytes behind it. The owner is only stored here, for FreeHandle to return.
MemHandle AllocateHandle(uint64_t size, void* owner) noexcept {
  if (size > kMaxHandleSize) return nullptr;
  void* memory = std::calloc(1, sizeof(HandleHeader) + size);
  if (memory == nullptr) return nullptr;
  auto* header = static_cast<HandleHeader*>(memory);
  // One header further on is the first payload byte; the header's size is a multiple of 16, so the
  // payload keeps 16-byte alignment when calloc provides it.
  header->data = header + 1;
  header->magic = kHandleMagic;
  header->size = size;
  header->owner = owner;
  return &header->data;
}

// Writes *owner only on success, so the caller must set it to null beforehand, as DisposeHandleCb
// does.
bool FreeHandle(MemHandle handle, void** owner) noexcept {
  HandleHeader* header = HeaderOf(handle);
  if (header == nullptr) return false;
  if (owner) *owner = header->owner;
  header->magic = 0;  // a second dispose of the same handle is refused, not a double free
  std::free(header);
  return true;
}

// A result of 0 can mean a refused handle or a genuine block of size 0.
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
  // A raw pointer, so the cache has to outlive each world that names it.
  WorldCache* cache;
  // Counts header and pixels together, because WorldCache matches blocks on the full allocation
  // size.
  std::size_t bytes;
};
constexpr uint64_t kWorldMagic = 0x4D574F524C445321ull;

}  // namespace

WorldCache::~WorldCache() {
  for (Block& block : blocks_) std::free(block.memory);
}

// Hands out a block only on an exact size match and empties its slot, so the caller becomes the
// sole owner.
void* WorldCache::take(std::size_t bytes) noexcept {
  void* memory = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (Block& block : blocks_) {
      if (block.memory != nullptr && block.bytes == bytes) {
        memory = block.memory;
        block = Block{};
        break;
      }
    }
  }
  // Zeroed like fresh calloc memory; this can happen outside the lock because the block has
  // already left its slot.
  if (memory != nullptr) std::memset(memory, 0, bytes);
  return memory;
}

// On false all slots are taken and the memory still belongs to the caller, who must free it.
bool WorldCache::keep(void* memory, std::size_t bytes) noexcept {
  std::lock_guard lock(mutex_);
  for (Block& block : blocks_) {
    if (block.memory == nullptr) {
      block = Block{memory, bytes};
      return true;
    }
  }
  return false;
}

int32_t AllocateWorld(int32_t width, int32_t height, int32_t flags, LayerWorld* world, void* owner,
                      WorldCache* cache) noexcept {
  if (world == nullptr) return kErrHostBadParameter;
  // The product is widened to 64 bits before multiplying, so two large sides cannot overflow
  // int32_t ahead of the comparison.
  if (width <= 0 || height <= 0 || width > kMaxWorldSide || height > kMaxWorldSide ||
      int64_t{width} * height > kMaxWorldPixels || flags != 0)
    return kErrHostBadParameter;
  const size_t bytes = sizeof(WorldHeader) + size_t(width) * size_t(height) * sizeof(Pixel8);
  // Only the byte count matters, not the shape: a freed 200 by 100 world can serve a request for
  // 100 by 200, both being 20000 pixels.
  void* memory = cache != nullptr ? cache->take(bytes) : nullptr;
  if (memory == nullptr) memory = std::calloc(1, bytes);
  if (memory == nullptr) return kErrOutOfMemory;
  auto* header = static_cast<WorldHeader*>(memory);
  header->magic = kWorldMagic;
  header->owner = owner;
  header->cache = cache;
  header->bytes = bytes;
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
  // The pixel pointer must still be the one AllocateWorld set, so a world whose data was
  // redirected is refused.
  if (header->magic != kWorldMagic || world->data != reinterpret_cast<Pixel8*>(header + 1))
    return kErrHostBadParameter;
  if (owner) *owner = header->owner;
  // Header fields are read and cleared before keep, since afterwards another thread may take the
  // block and write its own header.
  header->magic = 0;
  if (header->cache == nullptr || !header->cache->keep(header, header->bytes)) std::free(header);
  *world = LayerWorld{};
  return kErrNone;
}

// rowPixels may exceed width, which allows padded rows; a negative or shorter stride is rejected.
bool IsUsableWorld(const LayerWorld* world) noexcept {
  return world != nullptr && world->data != nullptr && world->width > 0 && world->height > 0 &&
         world->rowPixels >= world->width;
}

}  // namespace mosset::host::detail
