// Reading PNG and JPEG: the variants that must decode, and the inputs that
// must be refused with a clear message and without a large allocation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "mosset/imaging/image_io.h"
#include "test_support.h"

// The largest single operator new request while tracking is on: shows that a
// decoder refused an image before allocating its pixels.
namespace {
std::atomic<bool> trackAllocations{false};
std::atomic<size_t> largestAllocation{0};
}  // namespace

// GCC cannot see that this malloc and free are the replacement's own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (trackAllocations.load(std::memory_order_relaxed)) {
    size_t seen = largestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, size_t) noexcept {
  std::free(memory);
}
#pragma GCC diagnostic pop

namespace mosset::imaging {
namespace {

using testing::MakeJpeg;
using testing::MakePng;
using testing::PngLayout;
using testing::SameImage;
using testing::TempDir;

// ---- PNG variants --------------------------------------------------------

PngLayout Layout(uint32_t width, uint32_t height, int bitDepth, int colourType, bool interlaced,
                 std::vector<std::vector<uint8_t>> rows) {
  PngLayout layout;
  layout.width = width;
  layout.height = height;
  layout.bitDepth = bitDepth;
  layout.colourType = colourType;
  layout.interlaced = interlaced;
  layout.rows = std::move(rows);
  return layout;
}

struct PngVariant {
  const char* name;
  PngLayout layout;
  std::vector<Pixel8> expected;  // row-major
};

std::vector<PngVariant> PngVariants() {
  const auto grey = [](uint8_t v, uint8_t a = 255) { return MakePixel(v, v, v, a); };
  std::vector<PngVariant> cases;
  cases.push_back({"grey 1-bit",
                   Layout(3, 1, 1, PNG_COLOR_TYPE_GRAY, false, {{0xA0}}),
                   {grey(255), grey(0), grey(255)}});
  cases.push_back(
      {"grey 4-bit", Layout(2, 1, 4, PNG_COLOR_TYPE_GRAY, false, {{0x3C}}), {grey(51), grey(204)}});
  cases.push_back({"grey 8-bit over two rows",
                   Layout(1, 2, 8, PNG_COLOR_TYPE_GRAY, false, {{0x10}, {0xF0}}),
                   {grey(0x10), grey(0xF0)}});
  // 0x12FF and 0xFF00 scale to 19 and 254 but keep 0x12 and 0xFF as high bytes.
  cases.push_back({"grey 16-bit keeps the high byte",
                   Layout(2, 1, 16, PNG_COLOR_TYPE_GRAY, false, {{0x12, 0xFF, 0xFF, 0x00}}),
                   {grey(0x12), grey(0xFF)}});
  cases.push_back({"grey+alpha 8-bit",
                   Layout(2, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {{0x40, 0x00, 0xC0, 0x80}}),
                   {grey(0x40, 0), grey(0xC0, 0x80)}});
  cases.push_back({"grey+alpha 16-bit",
                   Layout(2, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, false,
                          {{0x12, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xFF}}),
                   {grey(0x12, 0x00), grey(0xFF, 0x80)}});
  {
    PngVariant keyed{"grey with a transparent key",
                     Layout(2, 1, 8, PNG_COLOR_TYPE_GRAY, false, {{0x10, 0x20}}),
                     {grey(0x10, 0), grey(0x20)}};
    keyed.layout.hasColourKey = true;
    keyed.layout.colourKey.gray = 0x10;
    cases.push_back(keyed);
  }
  cases.push_back({"RGB 8-bit without alpha",
                   Layout(2, 1, 8, PNG_COLOR_TYPE_RGB, false, {{1, 2, 3, 250, 251, 252}}),
                   {MakePixel(1, 2, 3), MakePixel(250, 251, 252)}});
  cases.push_back(
      {"RGB 16-bit",
       Layout(1, 1, 16, PNG_COLOR_TYPE_RGB, false, {{0x12, 0xFF, 0x34, 0xFF, 0xFF, 0x00}}),
       {MakePixel(0x12, 0x34, 0xFF)}});
  {
    PngVariant keyed{"RGB with a transparent key",
                     Layout(2, 1, 8, PNG_COLOR_TYPE_RGB, false, {{1, 2, 3, 1, 2, 4}}),
                     {MakePixel(1, 2, 3, 0), MakePixel(1, 2, 4)}};
    keyed.layout.hasColourKey = true;
    keyed.layout.colourKey.red = 1;
    keyed.layout.colourKey.green = 2;
    keyed.layout.colourKey.blue = 3;
    cases.push_back(keyed);
  }
  cases.push_back(
      {"RGBA 8-bit keeps colour under alpha 0",
       Layout(2, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, {{10, 20, 30, 0, 40, 50, 60, 128}}),
       {MakePixel(10, 20, 30, 0), MakePixel(40, 50, 60, 128)}});
  cases.push_back({"RGBA 16-bit",
                   Layout(1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, false,
                          {{0x12, 0xFF, 0x34, 0xFF, 0x56, 0xFF, 0x00, 0xFF}}),
                   {MakePixel(0x12, 0x34, 0x56, 0x00)}});
  {
    PngVariant palette{
        "palette 2-bit with transparency",
        Layout(3, 1, 2, PNG_COLOR_TYPE_PALETTE, false, {{0x18}}),
        {MakePixel(200, 10, 20, 0), MakePixel(30, 40, 50, 128), MakePixel(60, 70, 80)}};
    palette.layout.palette = {{200, 10, 20}, {30, 40, 50}, {60, 70, 80}};
    palette.layout.paletteAlpha = {0, 128};
    cases.push_back(palette);
  }
  {
    PngVariant palette{"palette 8-bit opaque",
                       Layout(2, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {{1, 0}}),
                       {MakePixel(4, 5, 6), MakePixel(1, 2, 3)}};
    palette.layout.palette = {{1, 2, 3}, {4, 5, 6}};
    cases.push_back(palette);
  }
  {
    // Gamma is ignored: the samples come out as stored.
    PngVariant gamma{"RGB with a gAMA chunk",
                     Layout(1, 1, 8, PNG_COLOR_TYPE_RGB, false, {{100, 150, 200}}),
                     {MakePixel(100, 150, 200)}};
    gamma.layout.withGamma = true;
    cases.push_back(gamma);
  }
  {
    PngVariant interlaced{
        "interlaced RGBA", Layout(5, 3, 8, PNG_COLOR_TYPE_RGB_ALPHA, true, {}), {}};
    for (uint8_t y = 0; y < 3; ++y) {
      std::vector<uint8_t> row;
      for (uint8_t x = 0; x < 5; ++x) {
        const uint8_t v = static_cast<uint8_t>(y * 5 + x);
        row.insert(row.end(), {v, static_cast<uint8_t>(v + 100), static_cast<uint8_t>(255 - v),
                               static_cast<uint8_t>(v * 10)});
        interlaced.expected.push_back(MakePixel(v, static_cast<uint8_t>(v + 100),
                                                static_cast<uint8_t>(255 - v),
                                                static_cast<uint8_t>(v * 10)));
      }
      interlaced.layout.rows.push_back(row);
    }
    cases.push_back(interlaced);
  }
  return cases;
}

TEST(DecodePng, VariantsBecomeStoredSamplesAsRgba) {
  for (const PngVariant& variant : PngVariants()) {
    SCOPED_TRACE(variant.name);
    const std::vector<uint8_t> bytes = MakePng(variant.layout);
    const Image image = DecodeImage(bytes, variant.name);
    ASSERT_EQ(image.width, static_cast<int32_t>(variant.layout.width));
    ASSERT_EQ(image.height, static_cast<int32_t>(variant.layout.height));
    ASSERT_EQ(image.pixels.size(), variant.expected.size());
    for (size_t i = 0; i < variant.expected.size(); ++i) {
      const Pixel8 got = image.pixels[i];
      const Pixel8 want = variant.expected[i];
      EXPECT_TRUE(SamePixel(got, want))
          << "pixel " << i << ": got argb " << int(got.alpha) << "," << int(got.red) << ","
          << int(got.green) << "," << int(got.blue) << " want " << int(want.alpha) << ","
          << int(want.red) << "," << int(want.green) << "," << int(want.blue);
    }
  }
}

// ---- JPEG ----------------------------------------------------------------

TEST(DecodeJpeg, ColourGreyAndProgressiveComeOutOpaqueAndClose) {
  const Image source = testing::MakeTestImage(37, 29, 5);
  struct Case {
    const char* name;
    int components;
    bool progressive;
  } cases[] = {{"baseline colour", 3, false}, {"progressive colour", 3, true}, {"grey", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = DecodeImage(MakeJpeg(source, c.components, c.progressive), c.name);
    ASSERT_EQ(image.width, source.width);
    ASSERT_EQ(image.height, source.height);
    int worst = 0;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      const Pixel8 got = image.pixels[i];
      const Pixel8 want = source.pixels[i];
      ASSERT_EQ(got.alpha, 255) << "pixel " << i;
      if (c.components == 1) {
        ASSERT_TRUE(got.red == got.green && got.green == got.blue) << "pixel " << i;
        worst = std::max(worst, std::abs(got.green - want.green));
      } else {
        worst = std::max({worst, std::abs(got.red - want.red), std::abs(got.green - want.green),
                          std::abs(got.blue - want.blue)});
      }
    }
    // Quality 95 on a smooth image: far closer than a channel swap would be.
    EXPECT_LE(worst, 24);
  }
}

TEST(DecodeJpeg, ExifOrientationTurnsThePixelsUprightWhenAsked) {
  // Quadrants of clearly different colours, so corners survive compression.
  Image source(32, 16);
  for (int32_t y = 0; y < source.height; ++y) {
    for (int32_t x = 0; x < source.width; ++x) {
      source.at(x, y) = Pixel8{255, uint8_t(x < 16 ? 250 : 10), uint8_t(y < 8 ? 250 : 10), 128};
    }
  }
  const std::vector<uint8_t> plain = MakeJpeg(source, 3, false);
  const Image stored = DecodeImage(plain, "plain");
  const int32_t w = stored.width, h = stored.height;
  struct Corner {
    int32_t x, y;
  };
  // Where the stored top-left and top-right pixels are to be seen.
  struct Case {
    uint16_t orientation;
    int32_t width, height;
    Corner topLeft, topRight;
  } cases[] = {
      {1, w, h, {0, 0}, {w - 1, 0}},         {2, w, h, {w - 1, 0}, {0, 0}},
      {3, w, h, {w - 1, h - 1}, {0, h - 1}}, {4, w, h, {0, h - 1}, {w - 1, h - 1}},
      {5, h, w, {0, 0}, {0, w - 1}},         {6, h, w, {h - 1, 0}, {h - 1, w - 1}},
      {7, h, w, {h - 1, w - 1}, {h - 1, 0}}, {8, h, w, {0, w - 1}, {0, 0}},
      {9, w, h, {0, 0}, {w - 1, 0}},  // not an orientation: left as stored
  };
  for (const Case& c : cases) {
    for (const bool bigEndian : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "orientation " << c.orientation << " big-endian " << bigEndian);
      const std::vector<uint8_t> jpeg =
          testing::WithExifOrientation(plain, c.orientation, bigEndian);
      EXPECT_TRUE(SameImage(DecodeImage(jpeg, "raw"), stored)) << "stored order by default";
      const Image upright = DecodeImage(jpeg, "upright", {}, Orientation::kUpright);
      ASSERT_EQ(upright.width, c.width);
      ASSERT_EQ(upright.height, c.height);
      const auto same = [](Pixel8 a, Pixel8 b) {
        return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
      };
      EXPECT_TRUE(same(upright.at(c.topLeft.x, c.topLeft.y), stored.at(0, 0)));
      EXPECT_TRUE(same(upright.at(c.topRight.x, c.topRight.y), stored.at(w - 1, 0)));
    }
  }
}

TEST(DecodeImage, RefusesADecodeThatNeedsMoreMemoryThanAllowed) {
  const Image source = testing::MakeTestImage(200, 150, 8);
  const uint64_t pixels = 200 * 150 * sizeof(Pixel8);
  // A progressive JPEG keeps every DCT coefficient (about 100 kB here)
  // besides the pixels; a baseline one only a few rows.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t limit;
    bool decodes;
  } cases[] = {
      {"PNG within the limit", EncodePng(source), pixels + 65536, true},
      {"PNG past the limit", EncodePng(source), pixels, false},
      {"baseline JPEG", MakeJpeg(source, 3, false), pixels + 60000, true},
      {"progressive JPEG with the same limit", MakeJpeg(source, 3, true), pixels + 60000, false},
      {"progressive JPEG within the limit", MakeJpeg(source, 3, true), pixels * 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeLimits limits;
    limits.maxMemoryBytes = c.limit;
    if (c.decodes) {
      EXPECT_EQ(DecodeImage(c.bytes, "in", limits).width, 200);
      continue;
    }
    try {
      DecodeImage(c.bytes, "in", limits);
      ADD_FAILURE() << "decoded";
    } catch (const ImageError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kBadInput);
      EXPECT_NE(std::string(error.what()).find("of memory, more than"), std::string::npos)
          << error.what();
    }
  }
}

// ---- Files -----------------------------------------------------------------

TEST(LoadImage, ReadsNoFurtherThanTheImage) {
  // A valid image at the start of a 17 GiB file (sparse, so it takes no
  // disk): reading it whole would take all memory or be refused.
  TempDir dir;
  const Image picture = testing::MakeTestImage(24, 16, 2);
  const std::vector<uint8_t> png = EncodePng(picture);
  const std::vector<uint8_t> jpeg = MakeJpeg(picture, 3, true);
  for (const auto* bytes : {&png, &jpeg}) {
    const std::filesystem::path path = dir.path() / "long";
    testing::WriteFileBytes(path, *bytes);
    std::error_code error;
    std::filesystem::resize_file(path, uint64_t{17} << 30, error);
    if (error) GTEST_SKIP() << "no sparse files here: " << error.message();
    EXPECT_TRUE(SameImage(LoadImage(path), DecodeImage(*bytes, "in memory")));
    std::filesystem::remove(path);
  }
}

TEST(LoadImage, TellsTheFormatByContentNotByName) {
  TempDir dir;
  const Image picture = testing::MakeTestImage(8, 6, 1);
  const std::filesystem::path pngNamedJpeg = dir.path() / "really-a-png.jpg";
  const std::filesystem::path jpegNamedPng = dir.path() / "really-a-jpeg.png";
  testing::WriteFileBytes(pngNamedJpeg, EncodePng(picture));
  testing::WriteFileBytes(jpegNamedPng, MakeJpeg(picture, 3, false));
  EXPECT_TRUE(SameImage(LoadImage(pngNamedJpeg), picture));
  const Image fromJpeg = LoadImage(jpegNamedPng);
  EXPECT_EQ(fromJpeg.width, 8);
  EXPECT_EQ(fromJpeg.pixels[0].alpha, 255);
}

// ---- Bad input ---------------------------------------------------------------

std::vector<uint8_t> SmallPng() {
  return EncodePng(testing::MakeTestImage(64, 64, 2));
}

// A valid PNG whose IHDR claims another size (CRC recomputed, so that only
// the size is wrong).
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes = SmallPng();
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    bytes[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  const uint32_t crc = static_cast<uint32_t>(crc32(0, bytes.data() + 12, 17));
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return bytes;
}

std::vector<uint8_t> SmallJpeg() {
  return MakeJpeg(testing::MakeTestImage(48, 40, 3), 3, false);
}

// A valid JPEG whose SOF0 claims another size.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height) {
  std::vector<uint8_t> bytes = SmallJpeg();
  for (size_t i = 2; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = static_cast<uint8_t>(height >> 8);
      bytes[i + 6] = static_cast<uint8_t>(height);
      bytes[i + 7] = static_cast<uint8_t>(width >> 8);
      bytes[i + 8] = static_cast<uint8_t>(width);
      return bytes;
    }
  }
  ADD_FAILURE() << "no SOF0 marker";
  return bytes;
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t keep) {
  bytes.resize(std::min(keep, bytes.size()));
  return bytes;
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed, std::vector<uint8_t> prefix = {}) {
  std::mt19937 random(seed);
  while (prefix.size() < count) prefix.push_back(static_cast<uint8_t>(random()));
  return prefix;
}

struct BadInput {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* expected;  // part of the message
};

std::vector<BadInput> BadInputs() {
  const std::vector<uint8_t> png = SmallPng();
  const std::vector<uint8_t> jpeg = SmallJpeg();
  std::vector<uint8_t> corruptPng = png;
  corruptPng[png.size() / 2] ^= 0x5A;  // inside IDAT: its CRC fails
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
  return {
      {"empty", {}, "empty"},
      {"random bytes", RandomBytes(4096, 7), "not PNG or JPEG"},
      {"GIF", gif, "GIF"},
      {"PNG signature and noise", RandomBytes(4096, 8, Cut(png, 8)), "PNG"},
      {"JPEG start and noise", RandomBytes(4096, 9, {0xFF, 0xD8, 0xFF}), "JPEG"},
      {"PNG signature only", Cut(png, 8), "truncated"},
      {"PNG cut inside its signature", Cut(png, 5), "PNG data is truncated"},
      {"JPEG start marker only", {0xFF, 0xD8}, "JPEG data is truncated"},
      {"PNG cut inside IHDR", Cut(png, 20), "truncated"},
      {"PNG cut after IHDR", Cut(png, 33), "truncated"},
      {"PNG cut inside the image data", Cut(png, png.size() / 2), "truncated"},
      {"PNG without IEND", Cut(png, png.size() - 12), "truncated"},
      {"PNG with a damaged byte", corruptPng, "corrupt"},
      {"PNG of zero width", PngClaiming(0, 10), "zero size"},
      {"PNG claiming 40000x10", PngClaiming(40000, 10), "larger than the limit"},
      {"PNG claiming 10x40000", PngClaiming(10, 40000), "larger than the limit"},
      {"PNG claiming 30000x30000 in a few bytes", PngClaiming(30000, 30000), "truncated"},
      {"JPEG cut in half", Cut(jpeg, jpeg.size() / 2), "truncated"},
      {"JPEG without its end marker", Cut(jpeg, jpeg.size() - 2), "truncated"},
      {"JPEG header only", Cut(jpeg, 200), "truncated"},
      {"JPEG of zero height", JpegClaiming(48, 0), "zero size"},
      {"JPEG claiming 40000x10", JpegClaiming(40000, 10), "larger than the limit"},
      {"JPEG claiming 30000x30000 in a few bytes", JpegClaiming(30000, 30000), "truncated"},
  };
}

TEST(DecodeImage, RefusesBadInputWithOneLineNamingTheData) {
  for (const BadInput& bad : BadInputs()) {
    SCOPED_TRACE(bad.name);
    largestAllocation = 0;
    trackAllocations = true;
    try {
      DecodeImage(bad.bytes, "input.bin");
      trackAllocations = false;
      ADD_FAILURE() << "decoded";
    } catch (const ImageError& error) {
      trackAllocations = false;
      const std::string message = error.what();
      EXPECT_EQ(error.kind(), ErrorKind::kBadInput);
      EXPECT_NE(message.find("'input.bin'"), std::string::npos) << message;
      EXPECT_NE(message.find(bad.expected), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // Refused before the pixels were allocated: the inputs are at most 64x64,
    // the claimed sizes far more.
    EXPECT_LT(largestAllocation.load(), size_t{2} << 20);
  }
}

TEST(DecodeImage, LimitsCanBeTightened) {
  const std::vector<uint8_t> png = SmallPng();  // 64x64
  const DecodeLimits limits{64, 63, 64 * 64};
  EXPECT_THROW(DecodeImage(png, "tight", limits), ImageError);
  EXPECT_EQ(DecodeImage(png, "exact", DecodeLimits{64, 64, 64 * 64}).width, 64);
}

// Damaged copies of valid files: each must decode to a consistent image or be
// refused; memory errors show under the sanitizers.
TEST(DecodeImage, SurvivesDamagedFiles) {
  const std::vector<std::vector<uint8_t>> originals = {
      SmallPng(), SmallJpeg(), MakeJpeg(testing::MakeTestImage(33, 17, 4), 3, true),
      MakePng(PngVariants().back().layout)};
  std::mt19937 random(11);
  int refused = 0;
  for (const auto& original : originals) {
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> bytes = original;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) {
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      }
      if (random() % 3 == 0) bytes.resize(random() % bytes.size());
      try {
        const Image image = DecodeImage(bytes, "damaged");
        ASSERT_GT(image.width, 0);
        ASSERT_GT(image.height, 0);
        ASSERT_EQ(image.pixels.size(), static_cast<size_t>(image.width) * image.height);
      } catch (const ImageError& error) {
        ASSERT_EQ(error.kind(), ErrorKind::kBadInput);
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(LoadImage, RefusesMissingAndUnreadablePaths) {
  TempDir dir;
  const std::filesystem::path missing = dir.path() / "missing.png";
  const std::filesystem::path empty = dir.path() / "empty.png";
  testing::WriteFileBytes(empty, {});
  // Streams without an end: a pipe with no writer must not block either.
  const std::filesystem::path fifo = dir.path() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    const char* expected;
  } cases[] = {{missing, "No such file"},
               {dir.path(), "folder"},
               {empty, "empty"},
               {fifo, "not a regular file"},
               {"/dev/zero", "not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      LoadImage(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const ImageError& error) {
      const std::string message = error.what();
      EXPECT_EQ(error.kind(), ErrorKind::kBadInput);
      EXPECT_NE(message.find(c.path.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace mosset::imaging
