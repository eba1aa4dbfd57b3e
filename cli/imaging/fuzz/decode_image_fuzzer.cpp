// Arbitrary bytes into the PNG/JPEG decoder: it must return a valid image or
// throw ImageError, and never crash, hang or allocate beyond the data.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mosset/imaging/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const mosset::imaging::Image image =
        mosset::imaging::DecodeImage(std::span<const uint8_t>(data, size), "fuzz input");
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height) {
      std::abort();
    }
  } catch (const mosset::imaging::ImageError&) {
  }
  return 0;
}
