// Labels: glyph coverage blended over the image, inside the measured box.
#include "mosset/imaging/text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mosset/imaging/error.h"
#include "test_support.h"

namespace mosset::imaging {
namespace {

using testing::SameImage;

// A pixel counted in outside is counted in changed as well.
struct Change {
  int changed = 0;
  int outside = 0;
};

// Visits only pixels of the image, so a box reaching beyond its edges is fine. Both images must
// have the same size, since the bounds come from before.
Change Compare(const Image& before, const Image& after, const Rect& box) {
  Change change;
  for (int32_t y = 0; y < before.height; ++y) {
    for (int32_t x = 0; x < before.width; ++x) {
      if (SamePixel(before.at(x, y), after.at(x, y))) continue;
      ++change.changed;
      if (!box.contains(x, y)) ++change.outside;
    }
  }
  return change;
}

TEST(DrawText, ChangesOnlyPixelsInsideTheMeasuredBox) {
  const Image before(160, 60, MakePixel(90, 90, 90));
  const struct {
    const char* name;
    int32_t x, y;
  } places[] = {
      {"inside", 10, 10}, {"past the top left", -7, -9}, {"past the bottom right", 130, 45}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    Image image = before;
    const TextExtent extent = MeasureText("Crystals jig", 24);
    const Rect drawn =
        DrawText(image, place.x, place.y, "Crystals jig", 24, MakePixel(255, 255, 255));
    // The measured ink box is relative to the drawing position, so it is shifted by the place
    // before comparing; for the clipped places it may extend past the image.
    const Rect box{place.x + extent.ink.x, place.y + extent.ink.y, extent.ink.width,
                   extent.ink.height};
    const Change change = Compare(before, image, box);
    // Requiring some changed pixels proves that text crossing an edge is clipped, not dropped;
    // without it, drawing nothing would pass.
    EXPECT_GT(change.changed, 20);
    EXPECT_EQ(change.outside, 0);
    // The returned rectangle must cover every change as well, separately from the measured box.
    EXPECT_EQ(Compare(before, image, drawn).outside, 0);
    EXPECT_GT(extent.advance, 24 * 4);
    EXPECT_GE(extent.lineHeight, 24);
  }
  Image image = before;
  DrawText(image, 10, 10, "Crystals", 24, MakePixel(255, 255, 255, 0));
  EXPECT_TRUE(SameImage(image, before)) << "a transparent colour changed pixels";
}

TEST(DrawText, BlendsCoverageOverStraightAlpha) {
  // Over an opaque image: full coverage gives the colour, partial a mix.
  Image opaque(120, 40, MakePixel(0, 0, 200));
  DrawText(opaque, 4, 4, "Mosset", 28, MakePixel(250, 10, 0));
  bool sawFull = false, sawMix = false;
  for (const Pixel8& p : opaque.pixels) {
    EXPECT_EQ(p.alpha, 255);
    if (SamePixel(p, MakePixel(250, 10, 0))) sawFull = true;
    // The background has red 0 and the text red 250, so a value strictly between them comes from
    // partial coverage; half coverage gives about 125.
    if (p.red > 0 && p.red < 250) sawMix = true;
  }
  EXPECT_TRUE(sawFull);
  EXPECT_TRUE(sawMix);
  // Over nothing: the colour is kept exactly and alpha carries the coverage.
  Image clear(120, 40, MakePixel(0, 0, 0, 0));
  DrawText(clear, 4, 4, "Mosset", 28, MakePixel(250, 10, 0));
  for (const Pixel8& p : clear.pixels) {
    if (p.alpha != 0) {
      // The expected pixel borrows its alpha from the result, so only the colour is compared, and
      // even a faint edge pixel must carry the text colour unmixed.
      ASSERT_TRUE(SamePixel(MakePixel(250, 10, 0, p.alpha), p));
    }
  }
}

TEST(BlendOver, MatchesStraightAlphaOver) {
  const struct {
    Pixel8 under, colour;
    uint8_t coverage;
    Pixel8 expected;
  } cases[] = {
      {MakePixel(0, 0, 0), MakePixel(255, 255, 255), 128, MakePixel(128, 128, 128)},
      {MakePixel(10, 20, 30), MakePixel(200, 100, 0), 0, MakePixel(10, 20, 30)},
      {MakePixel(10, 20, 30, 0), MakePixel(200, 100, 0, 255), 64, MakePixel(200, 100, 0, 64)},
      {MakePixel(0, 0, 0), MakePixel(255, 0, 0, 128), 255, MakePixel(128, 0, 0)},
      // Half red over half blue: alpha 3/4, red weighted 2:1 over blue.
      {MakePixel(0, 0, 255, 128), MakePixel(255, 0, 0, 128), 255, MakePixel(170, 0, 85, 192)},
  };
  // Coverage and the colour's alpha multiply: alpha 128 at coverage 255 weighs the same as alpha
  // 255 at coverage 128, so red over opaque black gives 128. A fully transparent under pixel adds
  // no colour, so at coverage 64 the text colour stays exact with alpha 64.
  for (const auto& c : cases) {
    const Pixel8 got = BlendOver(c.under, c.colour, c.coverage);
    // On failure the channels are printed alpha first, as int because uint8_t would stream as
    // characters.
    EXPECT_TRUE(SamePixel(got, c.expected))
        << int(got.alpha) << "," << int(got.red) << "," << int(got.green) << "," << int(got.blue);
  }
}

TEST(DrawLabelBar, DarkensTheBottomAndFitsLongText) {
  const Image before(200, 100, MakePixel(200, 180, 160));
  for (const char* label : {"Bubbles", "A label far too long to fit across this small tile"}) {
    SCOPED_TRACE(label);
    Image image = before;
    const Rect bar = DrawLabelBar(image, label);
    ASSERT_FALSE(bar.empty());
    EXPECT_EQ(bar.y + bar.height, image.height);
    EXPECT_EQ(bar.width, image.width);
    EXPECT_EQ(Compare(before, image, bar).outside, 0);
    // The bar darkens every row it covers; the text is white on it.
    int white = 0;
    for (int32_t y = bar.y; y < image.height; ++y) {
      // Column 0 stands for its whole row; the background's red is 200, so anything lower shows
      // the bar.
      ASSERT_LT(image.at(0, y).red, 200) << "row " << y;
      for (int32_t x = 0; x < image.width; ++x) {
        // Neither the background nor the darkened bar is white, so these pixels can come only from
        // glyphs at full coverage.
        if (SamePixel(image.at(x, y), MakePixel(255, 255, 255))) ++white;
      }
    }
    EXPECT_GT(white, 10);
    // The text keeps a margin: the outermost columns are bar only.
    EXPECT_TRUE(SamePixel(image.at(0, image.height - 1), image.at(0, bar.y)));
  }
  Image image = before;
  // An empty label yields an empty rectangle and leaves the image untouched, with no bar drawn.
  EXPECT_TRUE(DrawLabelBar(image, "").empty());
  EXPECT_TRUE(SameImage(image, before));
}

// The shared font is used from several threads at once (frames are labelled
// on workers): each result must equal the one drawn alone.
TEST(DrawText, SharedFontIsSafeAcrossThreads) {
  const char* labels[] = {"Bubbles", "Crystals", "Plates", "Tubular"};
  std::vector<Image> alone;
  for (const char* label : labels) {
    Image image(140, 40, MakePixel(20, 40, 60));
    // alone.size() is still the index of the current label here, so the sizes are 20, 23, 26 and
    // 29, matching 20 + t * 3 in the threads.
    DrawText(image, 3, 3, label, 20 + static_cast<int32_t>(alone.size()) * 3,
             MakePixel(255, 255, 0));
    alone.push_back(image);
  }
  // All four slots exist before the threads start and each thread writes only its own, so the
  // vector needs no lock.
  std::vector<Image> together(4, Image(140, 40, MakePixel(20, 40, 60)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Repeating makes overlapping use of the font more likely; only the last round's image is
      // compared.
      for (int round = 0; round < 20; ++round) {
        Image image(140, 40, MakePixel(20, 40, 60));
        DrawText(image, 3, 3, labels[t], 20 + t * 3, MakePixel(255, 255, 0));
        together[t] = image;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(SameImage(together[t], alone[t])) << labels[t];
}

TEST(Font, MissingFileAndBadUtf8) {
  try {
    Font font("/nonexistent/font.ttf");
    ADD_FAILURE() << "opened";
  } catch (const ImageError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kIo);
    EXPECT_NE(std::string(error.what()).find("/nonexistent/font.ttf"), std::string::npos);
  }
  // Broken sequences draw replacement glyphs instead of reading past the text.
  Image image(80, 30, MakePixel(0, 0, 0));
  // C3 announces a two-byte sequence but 28 cannot continue it, and F0 9F 98 is a four-byte
  // sequence cut off by the end of the text.
  const std::string broken = "a\xC3\x28\xF0\x9F\x98";
  DrawText(image, 2, 2, broken, 16, MakePixel(255, 255, 255));
  // What follows the a must add width, so measuring may not stop at the first bad byte.
  EXPECT_GT(MeasureText(broken, 16).advance, MeasureText("a", 16).advance);
  EXPECT_THROW(MeasureText("x", 0), std::invalid_argument);
}

}  // namespace
}  // namespace mosset::imaging
