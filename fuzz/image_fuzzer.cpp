// Arbitrary bytes into the image loader of the mosset command. It must give
// a clear error (ImageError) or a valid image within the limits it was
// given; a valid image must survive a PNG round trip byte for byte, as the
// PNG writer keeps every stored byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mosset/imaging/image_io.h"

namespace {

namespace imaging = mosset::imaging;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "image_fuzzer: %s\n", what);
  std::abort();
}

// Small enough that no input can make the fuzzer run out of memory or time.
constexpr imaging::DecodeLimits kLimits{1024, 1024, 1u << 18};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imaging::Image image;
  try {
    image = imaging::DecodeImage(std::span<const uint8_t>(data, size), "fuzz input", kLimits);
  } catch (const imaging::ImageError& error) {
    if (!error.isBadInput()) Fail("decoding bytes in memory reported an I/O error");
    if (std::strlen(error.what()) == 0) Fail("an error without a message");
    return 0;
  }
  if (image.width <= 0 || image.height <= 0 || image.width > kLimits.maxWidth ||
      image.height > kLimits.maxHeight ||
      static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) > kLimits.maxPixels)
    Fail("a decoded image lies outside the limits");
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height)
    Fail("a decoded image's pixel count does not match its size");

  const std::vector<uint8_t> png = imaging::EncodePng(image);
  const imaging::Image back = imaging::DecodeImage(png, "round trip", kLimits);
  if (back.width != image.width || back.height != image.height ||
      std::memcmp(back.pixels.data(), image.pixels.data(), image.pixels.size() * sizeof(Pixel8)) !=
          0)
    Fail("the PNG round trip changed the image");
  return 0;
}
