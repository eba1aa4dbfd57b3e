// The image type the library works on: the host's 8-bit image, whose pixels
// hold alpha, red, green and blue bytes, straight (not premultiplied).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::imaging {

using Image = mosset::host::Image;

// Width and height of decoded, created and composed images are at most this.
inline constexpr int32_t kMaxImageDimension = 30000;

// A pixel from red, green, blue and alpha, in that (usual) order, so that a
// caller does not have to remember Pixel8's alpha-first layout.
constexpr Pixel8 MakePixel(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 255) {
  return Pixel8{alpha, red, green, blue};
}

constexpr bool SamePixel(const Pixel8& a, const Pixel8& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// `count` pixels written as the bytes R, G, B, A (the hosts' RGBA8888) into
// `out`, which must not overlap them unless it is `pixels` itself.
void CopyPixelsToRgba(const Pixel8* pixels, uint8_t* out, std::size_t count);
// The same, each pixel turned into those bytes where it is.
void PixelsToRgbaInPlace(Pixel8* pixels, std::size_t count);
// The same, and each pixel is then cleared, so a frame turned out band by
// band is ready to render into again.
void MovePixelsToRgba(Pixel8* pixels, uint8_t* out, std::size_t count);

// Whether one of `count` pixels has alpha 0: over such a layer the grey
// kinds leave that pixel's colour bytes as the output held them.
bool HasClearPixel(const Pixel8* pixels, std::size_t count);

// `count` RGBA pixels (bytes R, G, B, A) as the host's pixels, into `pixels`,
// which must not overlap them unless it is `rgba` itself.
void RgbaToPixels(const uint8_t* rgba, Pixel8* pixels, std::size_t count);

// The forms of those conversions this processor runs (the best is used),
// for the tests: each takes the bytes of `count` pixels and their
// destination.
struct RgbaForm {
  using Convert = void (*)(const uint8_t* from, uint8_t* to, std::size_t count);
  const char* name;
  Convert toRgba;
  Convert toPixels;
};
std::vector<RgbaForm> RgbaForms();

// Throws std::invalid_argument unless width and height are positive and the
// pixel vector holds exactly width * height pixels. `what` names the caller.
void CheckImage(const Image& image, const char* what);

}  // namespace mosset::imaging
