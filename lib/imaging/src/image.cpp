/*
 * Converts pixels between alpha-first Pixel8 and RGBA bytes by rotating each 32-bit word, and
 * checks an image's dimensions and alpha. The rotation exists as a plain loop and, on x86-64, as
 * SSE2, AVX2 and AVX-512 versions, each passing the pixels that do not fill a block to the next
 * narrower one. The conversion functions pick the widest version the processor supports on first
 * use and keep it.
 */
#include "mosset/imaging/image.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mosset::imaging {

namespace {

// A pixel {alpha, red, green, blue} read as a little-endian word, turned
// right by one byte, is red, green, blue, alpha; RGBA bytes turned left by
// one byte are a pixel. Each form loads a block before it stores it, so `to`
// may be `from` itself. Bits: the right turn, 8 or 24.
template <int Bits>
void RotateWords(const uint8_t* from, uint8_t* to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t word;
    // Copied through memcpy because the byte pointers need not be aligned for a uint32_t.
    std::memcpy(&word, from + 4 * i, 4);
    word = std::rotr(word, Bits);
    std::memcpy(to + 4 * i, &word, 4);
  }
}

#if defined(__x86_64__)
// The byte shuffle of that turn, for 64 bytes.
template <int Bits>
struct alignas(64) Shuffle {
  uint8_t order[64];
  constexpr Shuffle() : order() {
    // Bits = 8 gives 1, 2, 3, 0, then 5, 6, 7, 4; Bits = 24 gives 3, 0, 1, 2. Masking with 12
    // restarts the indices every 16 bytes, because the wide shuffles pick bytes only within their
    // own 16-byte lane.
    for (int k = 0; k < 64; ++k) order[k] = uint8_t((k & 12) + ((k + Bits / 8) & 3));
  }
};
template <int Bits>
constexpr Shuffle<Bits> kShuffle{};

template <int Bits>
void RotateSse2(const uint8_t* from, uint8_t* to, std::size_t count) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * i));
    // SSE2 has neither a byte shuffle nor a rotate, so the turn is two shifts joined by an OR.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * i),
                     _mm_or_si128(_mm_srli_epi32(v, Bits), _mm_slli_epi32(v, 32 - Bits)));
  }
  RotateWords<Bits>(from + 4 * i, to + 4 * i, count - i);
}

// The target attribute compiles this for AVX2 whatever the build flags, so it may be called only
// after a processor check. The aligned load relies on Shuffle's alignas(64) and takes the first 32
// bytes of the table.
template <int Bits>
__attribute__((target("avx2"))) void RotateAvx2(const uint8_t* from, uint8_t* to,
                                                std::size_t count) {
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffle<Bits>.order));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * i), _mm256_shuffle_epi8(v, order));
  }
  RotateSse2<Bits>(from + 4 * i, to + 4 * i, count - i);
}

template <int Bits>
__attribute__((target("avx512f,avx512bw"))) void RotateAvx512(const uint8_t* from, uint8_t* to,
                                                              std::size_t count) {
  const __m512i order = _mm512_load_si512(kShuffle<Bits>.order);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i v = _mm512_loadu_si512(from + 4 * i);
    _mm512_storeu_si512(to + 4 * i, _mm512_shuffle_epi8(v, order));
  }
  // For 37 pixels, 32 are done here, AVX2 finds no full block in the other 5, SSE2 does 4 and
  // RotateWords the last.
  RotateAvx2<Bits>(from + 4 * i, to + 4 * i, count - i);
}
#endif

template <int Bits>
RgbaForm::Convert BestRotate() {
#if defined(__x86_64__)
  // Widest first, since the first match wins. Both features are needed: the 64-byte shuffle
  // belongs to avx512bw, the loads and stores to avx512f.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    return RotateAvx512<Bits>;
  if (__builtin_cpu_supports("avx2")) return RotateAvx2<Bits>;
  return RotateSse2<Bits>;
#else
  return RotateWords<Bits>;
#endif
}

}  // namespace

std::vector<RgbaForm> RgbaForms() {
#if defined(__x86_64__)
  // SSE2 is part of x86-64, so this entry needs no check. Each entry holds the turn to RGBA, then
  // the turn back.
  std::vector<RgbaForm> forms{{"baseline", RotateSse2<8>, RotateSse2<24>}};
  if (__builtin_cpu_supports("avx2")) forms.push_back({"avx2", RotateAvx2<8>, RotateAvx2<24>});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    forms.push_back({"avx512", RotateAvx512<8>, RotateAvx512<24>});
  return forms;
#else
  return {{"baseline", RotateWords<8>, RotateWords<24>}};
#endif
}

void CopyPixelsToRgba(const Pixel8* pixels, uint8_t* out, std::size_t count) {
  static_assert(sizeof(Pixel8) == 4 && std::endian::native == std::endian::little);
  // Initialised once, even when several threads make the first call together.
  static const RgbaForm::Convert rotate = BestRotate<8>();
  rotate(reinterpret_cast<const uint8_t*>(pixels), out, count);
}

// Afterwards the memory holds RGBA bytes, so the Pixel8 field names no longer match: alpha holds
// the red value.
void PixelsToRgbaInPlace(Pixel8* pixels, std::size_t count) {
  CopyPixelsToRgba(pixels, reinterpret_cast<uint8_t*>(pixels), count);
}

// The source is zeroed once it is converted, so out must not overlap pixels or the result would be
// wiped too.
void MovePixelsToRgba(Pixel8* pixels, uint8_t* out, std::size_t count) {
  CopyPixelsToRgba(pixels, out, count);
  std::memset(static_cast<void*>(pixels), 0, count * sizeof(Pixel8));
}

void RgbaToPixels(const uint8_t* rgba, Pixel8* pixels, std::size_t count) {
  // A right turn by 24 bits is a left turn by 8, which undoes CopyPixelsToRgba.
  static const RgbaForm::Convert rotate = BestRotate<24>();
  rotate(rgba, reinterpret_cast<uint8_t*>(pixels), count);
}

void CheckImage(const Image& image, const char* what) {
  if (image.width <= 0 || image.height <= 0) {
    throw std::invalid_argument(std::string(what) + ": the image has no pixels (" +
                                std::to_string(image.width) + "x" + std::to_string(image.height) +
                                ")");
  }
  // Relies on the sign check above, as a negative width would turn into a huge size_t. The cast
  // also makes the multiplication run in size_t rather than int32_t.
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    throw std::invalid_argument(std::string(what) + ": the image holds " +
                                std::to_string(image.pixels.size()) + " pixels, not " +
                                std::to_string(image.width) + "x" + std::to_string(image.height));
  }
}

// True only for an alpha of exactly 0; an alpha of 1 does not count, and an empty range gives
// false.
bool HasClearPixel(const Pixel8* pixels, std::size_t count) {
  // The smallest alpha, with no early exit, so that the loop stays one
  // vector minimum.
  uint8_t smallest = 0xFF;
  for (std::size_t i = 0; i < count; ++i) smallest = std::min(smallest, pixels[i].alpha);
  return smallest == 0;
}

}  // namespace mosset::imaging
