// Writing PNG: the bytes in the file are each pixel's red, green, blue and
// alpha exactly, and reading them back gives the same image.
#include <gtest/gtest.h>

#include "mosset/imaging/image_io.h"
#include "test_support.h"

namespace mosset::imaging {
namespace {

using testing::SameImage;
using testing::TempDir;

// 300x500 is deflated in several strips of rows, which must join into one
// valid zlib stream (plain libpng checks its CRCs and Adler-32).
TEST(EncodePng, StoresEveryByteAsRgbaAtEveryLevel) {
  const Image image = testing::MakeTestImage(300, 500, 9);
  for (const int level : {0, 1, 3, 9}) {
    SCOPED_TRACE(level);
    const std::vector<uint8_t> png = EncodePng(image, PngWriteOptions{level, 1});
    const testing::RawPng raw = testing::ReadRawPng(png);
    ASSERT_EQ(raw.width, 300u);
    ASSERT_EQ(raw.height, 500u);
    ASSERT_EQ(raw.bitDepth, 8);
    ASSERT_EQ(raw.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    ASSERT_EQ(raw.rgba.size(), image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      const Pixel8 p = image.pixels[i];
      ASSERT_EQ(raw.rgba[4 * i], p.red) << i;
      ASSERT_EQ(raw.rgba[4 * i + 1], p.green) << i;
      ASSERT_EQ(raw.rgba[4 * i + 2], p.blue) << i;
      ASSERT_EQ(raw.rgba[4 * i + 3], p.alpha) << i;
    }
    EXPECT_TRUE(SameImage(DecodeImage(png, "round trip"), image));
    // The same bytes whatever the number of threads.
    for (const int threads : {3, 0}) {
      EXPECT_EQ(EncodePng(image, PngWriteOptions{level, threads}), png) << threads << " threads";
    }
  }
}

// Grey or colour, with alpha or without, is decided over the whole image:
// one pixel that differs, in any strip, keeps its samples.
TEST(EncodePng, StoresTheFewestSamplesThatKeepEveryByte) {
  constexpr int32_t kWidth = 257, kHeight = 1800;  // grey rows: three strips
  struct Case {
    const char* name;
    Pixel8 (*change)(Pixel8);
    int32_t oddX, oddY;  // a pixel set to an opaque colour, or -1
    uint8_t oddAlpha;
    int colourType;
  };
  const Case cases[] = {
      {"grey, opaque", [](Pixel8 p) { return MakePixel(p.red, p.red, p.red, 255); }, -1, -1, 0,
       PNG_COLOR_TYPE_GRAY},
      {"grey with alpha", [](Pixel8 p) { return MakePixel(p.red, p.red, p.red, p.alpha); }, -1, -1,
       0, PNG_COLOR_TYPE_GRAY_ALPHA},
      {"colour, opaque", [](Pixel8 p) { return MakePixel(p.red, p.green, p.blue, 255); }, -1, -1, 0,
       PNG_COLOR_TYPE_RGB},
      {"grey but the last pixel", [](Pixel8 p) { return MakePixel(p.red, p.red, p.red, 255); },
       kWidth - 1, kHeight - 1, 255, PNG_COLOR_TYPE_RGB},
      {"opaque grey but one pixel", [](Pixel8 p) { return MakePixel(p.red, p.red, p.red, 255); }, 0,
       kHeight / 2, 254, PNG_COLOR_TYPE_RGB_ALPHA},
  };
  const Image made = testing::MakeTestImage(kWidth, kHeight, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = made;
    for (Pixel8& p : image.pixels) p = c.change(p);
    if (c.oddX >= 0) image.at(c.oddX, c.oddY) = MakePixel(10, 20, 30, c.oddAlpha);
    const std::vector<uint8_t> png = EncodePng(image, PngWriteOptions{4, 1});
    const testing::RawPng raw = testing::ReadRawPng(png);
    EXPECT_EQ(raw.colourType, c.colourType);
    ASSERT_EQ(raw.rgba.size(), image.pixels.size() * 4);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      const Pixel8 p = image.pixels[i];
      ASSERT_EQ(raw.rgba[4 * i], p.red) << i;
      ASSERT_EQ(raw.rgba[4 * i + 1], p.green) << i;
      ASSERT_EQ(raw.rgba[4 * i + 2], p.blue) << i;
      ASSERT_EQ(raw.rgba[4 * i + 3], p.alpha) << i;
    }
    EXPECT_TRUE(SameImage(DecodeImage(png, "round trip"), image));
    EXPECT_EQ(EncodePng(image, PngWriteOptions{4, 0}), png);
  }
}

TEST(SavePng, RoundTripsThroughAFileIncludingTransparentColour) {
  TempDir dir;
  // All 256 alpha values, each over colours that a premultiplying writer
  // would lose.
  Image image(256, 3);
  for (int32_t x = 0; x < 256; ++x) {
    for (int32_t y = 0; y < 3; ++y) {
      image.at(x, y) = MakePixel(static_cast<uint8_t>(255 - x), static_cast<uint8_t>(x * 7 + y),
                                 static_cast<uint8_t>(200 + y), static_cast<uint8_t>(x));
    }
  }
  const std::filesystem::path path = dir.path() / "frame.png";
  SavePng(path, image);
  EXPECT_TRUE(SameImage(LoadImage(path), image));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"frame.png"});
  // One pixel is a valid image too.
  const Image one(1, 1, MakePixel(9, 8, 7, 0));
  SavePng(path, one);
  EXPECT_TRUE(SameImage(LoadImage(path), one));
}

TEST(EncodePng, RefusesInconsistentImages) {
  Image wrongCount(4, 4);
  wrongCount.pixels.pop_back();
  EXPECT_THROW(EncodePng(wrongCount), std::invalid_argument);
  EXPECT_THROW(EncodePng(Image()), std::invalid_argument);
  EXPECT_THROW(EncodePng(Image(2, 2), PngWriteOptions{10}), std::invalid_argument);
  EXPECT_THROW(EncodePng(Image(2, 2), PngWriteOptions{-1}), std::invalid_argument);
}

TEST(SavePng, FailureIsAnIoErrorNamingThePath) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "no-such-folder" / "frame.png";
  try {
    SavePng(path, Image(2, 2));
    ADD_FAILURE() << "saved";
  } catch (const ImageError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kIo);
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
  }
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace mosset::imaging
