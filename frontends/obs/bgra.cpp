#include "bgra.h"

#include <bit>
#include <cstring>

namespace mosset::obs {

void ToBgra(const Pixel8* pixels, uint8_t* out, std::size_t count) {
  static_assert(sizeof(Pixel8) == 4 && std::endian::native == std::endian::little);
  // Restrict pointers let the loop vectorise: a pixel read as a
  // little-endian word, its bytes reversed, is B, G, R, A.
  const auto* __restrict from = reinterpret_cast<const uint8_t*>(pixels);
  uint8_t* __restrict to = out;
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, from + 4 * i, 4);
    word = __builtin_bswap32(word);
    std::memcpy(to + 4 * i, &word, 4);
  }
}

}  // namespace mosset::obs
