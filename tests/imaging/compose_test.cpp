/*
 * Checks image composition pixel by pixel against positions worked out independently in the tests.
 * Blit is tried at offsets inside, across and beyond the target's edges. Contact sheets are
 * checked for cell positions, gaps, centring and labels, and then for the two kinds of error that
 * impossible layouts raise. Flat tiles make a single pixel stand for the whole tile.
 */
#include "mosset/imaging/compose.h"

#include <gtest/gtest.h>

#include "mosset/imaging/error.h"
#include "test_support.h"

namespace mosset::imaging {
namespace {

Image Solid(int32_t width, int32_t height, uint8_t shade) {
  return Image(width, height, MakePixel(shade, static_cast<uint8_t>(255 - shade), 7));
}

TEST(Blit, CopiesAndClipsAtEveryEdge) {
  const Image source = testing::MakeTestImage(5, 4, 3);
  const Pixel8 back = MakePixel(1, 2, 3, 4);
  // The 5x4 source fits the 8x6 target exactly at the corner for (3,2), since 3+5=8 and 2+4=6.
  // (-2,-1) cuts it at the left and top, (6,5) leaves two columns of one row, and the last two
  // offsets miss the target entirely.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{3, 2}, std::pair{-2, -1}, std::pair{6, 5},
                             std::pair{-5, 0}, std::pair{8, 0}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    Image target(8, 6, back);
    Blit(target, source, x, y);
    for (int32_t ty = 0; ty < target.height; ++ty) {
      for (int32_t tx = 0; tx < target.width; ++tx) {
        const int32_t sx = tx - x, sy = ty - y;
        const bool covered = sx >= 0 && sy >= 0 && sx < source.width && sy < source.height;
        ASSERT_TRUE(SamePixel(target.at(tx, ty), covered ? source.at(sx, sy) : back))
            << tx << "," << ty;
      }
    }
  }
}

TEST(ComposeContactSheet, LaysTilesOutInRowsWithGaps) {
  std::vector<LabeledTile> tiles;
  for (uint8_t i = 0; i < 5; ++i) tiles.push_back({Solid(6, 4, static_cast<uint8_t>(i * 40)), ""});
  tiles[4].image = Solid(2, 2, 250);  // smaller: centred in its cell
  const Pixel8 background = MakePixel(9, 9, 9);
  const Image sheet = ComposeContactSheet(tiles, 2, 3, background);
  // Five tiles in two columns need three rows, and gaps also run along the outer edges: 21 by 24
  // pixels.
  ASSERT_EQ(sheet.width, 2 * 6 + 3 * 3);
  ASSERT_EQ(sheet.height, 3 * 4 + 4 * 3);
  for (int32_t y = 0; y < sheet.height; ++y) {
    for (int32_t x = 0; x < sheet.width; ++x) {
      Pixel8 expected = background;
      // A cell and its gap span 9 by 7 pixels. At x = 12, column is 1 and cx is 0, the left edge
      // of the second cell; x and y below 3 are the outer gap, excluded by the test below.
      const int32_t column = (x - 3) / 9, row = (y - 3) / 7;
      const int32_t cx = (x - 3) % 9, cy = (y - 3) % 7;
      if (x >= 3 && y >= 3 && cx < 6 && cy < 4) {
        const size_t index = static_cast<size_t>(row * 2 + column);
        if (index < 4) expected = tiles[index].image.pixels[0];
        // The 2x2 tile sits at (6-2)/2 = 2 and (4-2)/2 = 1 in its cell. Index 5 has no tile and
        // stays background.
        if (index == 4 && cx >= 2 && cx < 4 && cy >= 1 && cy < 3)
          expected = tiles[4].image.pixels[0];
      }
      ASSERT_TRUE(SamePixel(sheet.at(x, y), expected)) << x << "," << y;
    }
  }
  // More columns than tiles: one row.
  const Image row = ComposeContactSheet(tiles, 10, 0, background);
  EXPECT_EQ(row.width, 5 * 6);
  EXPECT_EQ(row.height, 4);
}

TEST(ComposeContactSheet, DrawsLabelsOverTheTileBottoms) {
  const std::vector<LabeledTile> tiles = {{Solid(160, 90, 100), "Crystallize"},
                                          {Solid(160, 90, 100), ""}};
  const Image sheet = ComposeContactSheet(tiles, 2, 4, MakePixel(0, 0, 0));
  const Pixel8 plain = tiles[0].image.pixels[0];
  EXPECT_TRUE(SamePixel(sheet.at(4 + 80, 4), plain));            // labelled tile, top
  EXPECT_FALSE(SamePixel(sheet.at(4 + 2, 4 + 88), plain));       // its bar
  // The second tile starts at x = 4 + 160 + 4 = 168; row 88 of its 90 is where the labelled tile
  // shows its bar.
  EXPECT_TRUE(SamePixel(sheet.at(4 + 164 + 2, 4 + 88), plain));  // unlabelled tile
}

TEST(ComposeContactSheet, RefusesImpossibleLayouts) {
  // Side by side these make a sheet 40000 pixels wide, refused as bad input. The calls further
  // down have wrong arguments instead: no tiles, no columns, a negative gap.
  const std::vector<LabeledTile> tiles = {{Solid(20000, 2, 1), ""}, {Solid(20000, 2, 1), ""}};
  try {
    ComposeContactSheet(tiles, 2, 0, MakePixel(0, 0, 0));
    ADD_FAILURE() << "composed";
  } catch (const ImageError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kBadInput);
  }
  EXPECT_THROW(ComposeContactSheet({}, 2, 0, MakePixel(0, 0, 0)), std::invalid_argument);
  EXPECT_THROW(ComposeContactSheet(tiles, 0, 0, MakePixel(0, 0, 0)), std::invalid_argument);
  EXPECT_THROW(ComposeContactSheet(tiles, 1, -1, MakePixel(0, 0, 0)), std::invalid_argument);
}

}  // namespace
}  // namespace mosset::imaging
