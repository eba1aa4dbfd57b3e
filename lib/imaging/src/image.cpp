#include "mosset/imaging/image.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mosset::imaging {

void CopyPixelsToRgba(const Pixel8* pixels, uint8_t* out, std::size_t count) {
  static_assert(sizeof(Pixel8) == 4 && std::endian::native == std::endian::little);
  // Local restrict pointers: without them every store may alias the source
  // and the loop is not vectorised (ten times slower). A pixel {alpha, red,
  // green, blue} read as a little-endian word, turned by one byte, is red,
  // green, blue, alpha.
  const uint8_t* __restrict from = reinterpret_cast<const uint8_t*>(pixels);
  uint8_t* __restrict to = out;
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, from + 4 * i, 4);
    word = std::rotr(word, 8);
    std::memcpy(to + 4 * i, &word, 4);
  }
}

void MovePixelsToRgba(Pixel8* pixels, uint8_t* out, std::size_t count) {
  CopyPixelsToRgba(pixels, out, count);
  std::memset(static_cast<void*>(pixels), 0, count * sizeof(Pixel8));
}

void CheckImage(const Image& image, const char* what) {
  if (image.width <= 0 || image.height <= 0) {
    throw std::invalid_argument(std::string(what) + ": the image has no pixels (" +
                                std::to_string(image.width) + "x" + std::to_string(image.height) +
                                ")");
  }
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    throw std::invalid_argument(std::string(what) + ": the image holds " +
                                std::to_string(image.pixels.size()) + " pixels, not " +
                                std::to_string(image.width) + "x" + std::to_string(image.height));
  }
}

}  // namespace mosset::imaging
