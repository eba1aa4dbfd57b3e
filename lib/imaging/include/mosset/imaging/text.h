// Text labels drawn with FreeType.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mosset/imaging/image.h"

namespace mosset::imaging {

// A box of pixels: x, y of the top-left pixel, and a size that may be zero.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  bool contains(int32_t px, int32_t py) const {
    return px >= x && py >= y && px - x < width && py - y < height;
  }
};

enum class FontStyle { kRegular, kBold };

// The extent of a line of text drawn at (0, 0).
struct TextExtent {
  int32_t advance = 0;     // where the next text would start
  int32_t lineHeight = 0;  // ascent + descent of the font at that size
  int32_t ascent = 0;      // baseline's distance below the top
  Rect ink;                // every pixel the text may touch, relative to (0, 0)
};

// A TrueType/OpenType face with its own FreeType library. Safe to use from
// several threads: drawing takes the font's lock, since a FreeType face keeps
// state while it renders.
class Font {
 public:
  // Throws ImageError (kIo) naming the file when FreeType cannot open it.
  explicit Font(const std::filesystem::path& file);
  ~Font();
  Font(Font&&) noexcept;
  Font& operator=(Font&&) noexcept;

  // The DejaVu Sans file of the style: $MOSSET_FONT (or $MOSSET_FONT_BOLD) when
  // set, else the first existing file of DefaultFontCandidates(style). Throws
  // ImageError (kIo) listing where it looked when none exists.
  static std::filesystem::path FindDefault(FontStyle style);
  // The process's shared font of that style, opened on first use.
  static const Font& Default(FontStyle style = FontStyle::kRegular);

  const std::filesystem::path& path() const;

  // Text is UTF-8 (invalid bytes show as U+FFFD); pixelHeight is the em size
  // in pixels, 1 to 1000. Glyphs are hinted and antialiased; kerning applies
  // where the font has it.
  TextExtent measure(std::string_view text, int32_t pixelHeight) const;
  // Draws with (x, y) the top-left of the line box, blending each glyph's
  // coverage times colour.alpha over the image ("over" on straight alpha).
  // Clips to the image. Returns the box of pixels that may have changed
  // (clipped), which is measure().ink moved to (x, y).
  Rect draw(Image& image, int32_t x, int32_t y, std::string_view text, int32_t pixelHeight,
            Pixel8 colour) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where FindDefault looks, in order (Debian's fonts-dejavu-core first).
std::span<const char* const> DefaultFontCandidates(FontStyle style);

// Font::Default(kRegular).measure / draw.
TextExtent MeasureText(std::string_view text, int32_t pixelHeight);
Rect DrawText(Image& image, int32_t x, int32_t y, std::string_view text, int32_t pixelHeight,
              Pixel8 colour);

// A label bar across the bottom of an image: a dark, semi-opaque band with
// the text centred in it, cut with an ellipsis when it does not fit.
struct LabelStyle {
  int32_t pixelHeight = 0;  // 0: from the image height (1/14, 10 to 40 pixels)
  Pixel8 barColour = MakePixel(0, 0, 0, 170);
  Pixel8 textColour = MakePixel(255, 255, 255);
  FontStyle fontStyle = FontStyle::kBold;
  const Font* font = nullptr;  // nullptr: Font::Default(fontStyle)
};

// Returns the bar's box (clipped to the image); an empty text draws nothing.
Rect DrawLabelBar(Image& image, std::string_view text, const LabelStyle& style = {});

// Fills a box with one colour (copied, not blended), clipped to the image.
void FillRect(Image& image, Rect rect, Pixel8 colour);
// Blends one colour over a box ("over" on straight alpha), clipped.
void BlendRect(Image& image, Rect rect, Pixel8 colour);

// Blends `colour` with `coverage` (0..255) over `pixel`: straight-alpha
// "over", rounded. Exposed for tests and callers that draw their own shapes.
Pixel8 BlendOver(Pixel8 pixel, Pixel8 colour, uint8_t coverage);

}  // namespace mosset::imaging
