#include "mosset/imaging/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "mosset/imaging/error.h"
#include "test_support.h"

namespace mosset::imaging {
namespace {

uint64_t Digest(const Image& image) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over alpha, red, green, blue
  for (const Pixel8& p : image.pixels) {
    for (const uint8_t byte : {p.alpha, p.red, p.green, p.blue}) {
      hash = (hash ^ byte) * 1099511628211ull;
    }
  }
  return hash;
}

TEST(MakeDefaultPicture, IsOpaqueAndRepeatableAtAnySize) {
  const struct {
    int32_t width, height;
  } sizes[] = {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {64, 48}, {1920, 1080}, {30000, 1}, {1, 30000}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Image picture = MakeDefaultPicture(size.width, size.height);
    ASSERT_EQ(picture.width, size.width);
    ASSERT_EQ(picture.height, size.height);
    ASSERT_EQ(picture.pixels.size(), static_cast<size_t>(size.width) * size.height);
    EXPECT_TRUE(std::all_of(picture.pixels.begin(), picture.pixels.end(),
                            [](const Pixel8& p) { return p.alpha == 255; }));
    EXPECT_TRUE(testing::SameImage(picture, MakeDefaultPicture(size.width, size.height)));
  }
}

// Integer arithmetic only: these bytes are the same on every machine. A
// deliberate change of the picture changes this digest (and the renders of
// everything that uses it).
TEST(MakeDefaultPicture, BytesArePinned) {
  EXPECT_EQ(Digest(MakeDefaultPicture(64, 48)), 1643484444114112691ull);
  // Sizes that no power of two divides, portrait and landscape: each
  // column's position carries remainders along the row.
  EXPECT_EQ(Digest(MakeDefaultPicture(1366, 768)), 16559358211739395692ull);
  EXPECT_EQ(Digest(MakeDefaultPicture(77, 131)), 4240238998407505731ull);
}

// What the mosaic patterns need: many distinct colours, changing smoothly.
TEST(MakeDefaultPicture, IsColourfulAndSmooth) {
  const Image picture = MakeDefaultPicture(512, 288);
  std::set<int> coarseColours;  // 8 levels per channel
  int largestStep = 0;
  for (int32_t y = 0; y < picture.height; ++y) {
    for (int32_t x = 0; x < picture.width; ++x) {
      const Pixel8 p = picture.at(x, y);
      coarseColours.insert((p.red / 32) * 64 + (p.green / 32) * 8 + p.blue / 32);
      if (x > 0) {
        const Pixel8 q = picture.at(x - 1, y);
        largestStep = std::max({largestStep, std::abs(p.red - q.red), std::abs(p.green - q.green),
                                std::abs(p.blue - q.blue)});
      }
    }
  }
  EXPECT_GE(coarseColours.size(), 60u);
  EXPECT_LE(largestStep, 12);
}

TEST(MakeDefaultPicture, RefusesSizesOutsideTheLimits) {
  for (const auto& [width, height] :
       {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 5}, std::pair{30001, 1}}) {
    try {
      MakeDefaultPicture(width, height);
      ADD_FAILURE() << width << "x" << height;
    } catch (const ImageError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kBadInput);
    }
  }
}

}  // namespace
}  // namespace mosset::imaging
