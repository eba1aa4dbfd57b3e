// The moves of host pixels into RGBA bytes and back, in every form this
// processor runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mosset/imaging/image.h"

namespace mosset::imaging {
namespace {

// Each channel steps by an odd amount or counts down, so it repeats only after 256 pixels and a
// shifted or swapped pixel shows up. The casts wrap modulo 256. Pixel 2 gets 15, 28, 61 and 253,
// in field order.
std::vector<Pixel8> Pixels(std::size_t count) {
  std::vector<Pixel8> pixels(count);
  for (std::size_t i = 0; i < count; ++i) {
    pixels[i] =
        Pixel8{uint8_t(i * 7 + 1), uint8_t(i * 13 + 2), uint8_t(i * 29 + 3), uint8_t(255 - i)};
  }
  return pixels;
}

// Reads the channels by name, so it holds whatever the layout of Pixel8. A failed ASSERT leaves
// only this helper; the calling test goes on.
void ExpectRgba(const std::vector<Pixel8>& pixels, const uint8_t* rgba, std::size_t count,
                const char* form) {
  for (std::size_t i = 0; i < count; ++i) {
    const Pixel8& p = pixels[i];
    ASSERT_EQ(rgba[4 * i], p.red) << form << " pixel " << i;
    ASSERT_EQ(rgba[4 * i + 1], p.green) << form << " pixel " << i;
    ASSERT_EQ(rgba[4 * i + 2], p.blue) << form << " pixel " << i;
    ASSERT_EQ(rgba[4 * i + 3], p.alpha) << form << " pixel " << i;
  }
}

// Lengths about each form's block (4, 8 and 16 pixels), from unaligned
// starts, into a copy and where the pixels are; nothing past the end moves.
TEST(PixelsToRgba, EveryFormTurnsEachPixelAndNothingElse) {
  for (const RgbaForm& form : RgbaForms()) {
    for (const std::size_t count : {0, 1, 3, 4, 7, 9, 15, 17, 31, 33, 63, 65, 1366}) {
      for (const std::size_t start : {0, 1, 3}) {
        // The extra pixel becomes source[count], a sentinel: with start 3 and count 4, eight
        // pixels are made, source holds five and the fifth must not be converted.
        const std::vector<Pixel8> pixels = Pixels(start + count + 1);
        const std::vector<Pixel8> source(pixels.begin() + start, pixels.end());
        std::vector<uint8_t> out(4 * (count + 1), 0xA5);
        form.toRgba(reinterpret_cast<const uint8_t*>(source.data()), out.data(), count);
        ExpectRgba(source, out.data(), count, form.name);
        EXPECT_EQ(out[4 * count], 0xA5) << form.name << " wrote past " << count;

        std::vector<Pixel8> inPlace = source;
        auto* bytes = reinterpret_cast<uint8_t*>(inPlace.data());
        // Input and output are the same memory, so a form must load a block before storing over
        // it. The expected values come from source, which stays untouched.
        form.toRgba(bytes, bytes, count);
        ExpectRgba(source, bytes, count, form.name);
        EXPECT_TRUE(SamePixel(inPlace[count], source[count])) << form.name;

        // And back, from the RGBA bytes to the pixels.
        std::vector<Pixel8> back(count + 1, Pixel8{9, 9, 9, 9});
        form.toPixels(out.data(), reinterpret_cast<uint8_t*>(back.data()), count);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_TRUE(SamePixel(back[i], source[i])) << form.name << " pixel " << i;
        }
        EXPECT_TRUE(SamePixel(back[count], Pixel8{9, 9, 9, 9})) << form.name;
        // bytes still holds the RGBA from the in-place call above, so this must restore the
        // original pixels.
        form.toPixels(bytes, bytes, count);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_TRUE(SamePixel(inPlace[i], source[i])) << form.name << " pixel " << i;
        }
      }
    }
  }
}

TEST(PixelsToRgba, TheMoveLeavesThePixelsCleared) {
  std::vector<Pixel8> pixels = Pixels(37);
  const std::vector<Pixel8> before = pixels;
  std::vector<uint8_t> out(4 * 37);
  // 37 leaves a remainder for blocks of 4, 8 and 16 pixels alike.
  MovePixelsToRgba(pixels.data(), out.data(), 37);
  ExpectRgba(before, out.data(), 37, "move");
  for (const Pixel8& p : pixels) EXPECT_TRUE(SamePixel(p, Pixel8{}));
  // The move cleared the pixels, so they are refilled before the in-place variant is tried.
  pixels = before;
  PixelsToRgbaInPlace(pixels.data(), 37);
  ExpectRgba(before, reinterpret_cast<const uint8_t*>(pixels.data()), 37, "in place");
}

}  // namespace
}  // namespace mosset::imaging
