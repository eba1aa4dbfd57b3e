#include "bgra.h"

#include <bit>
#include <cstring>

namespace mosset::obs {

void ToBgraInPlace(Pixel8* pixels, std::size_t count) {
  static_assert(sizeof(Pixel8) == 4 && std::endian::native == std::endian::little);
  // A pixel read as a little-endian word, its bytes reversed, is B, G, R, A;
  // each word is read before it is written, so the loop vectorises.
  auto* bytes = reinterpret_cast<uint8_t*>(pixels);
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, bytes + 4 * i, 4);
    word = __builtin_bswap32(word);
    std::memcpy(bytes + 4 * i, &word, 4);
  }
}

}  // namespace mosset::obs
