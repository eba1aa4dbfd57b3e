/*
 * Measures UTF-8 text and draws it into an image with FreeType, and puts captions on a bar along
 * the image's bottom edge. Text is decoded to code points, then `layOut` walks a pen along the
 * line and hands each rendered glyph to a visitor: `measure` unites the boxes, `draw` clips and
 * blends them. Both work on one face whose size and glyph slot change with each call, so they lock
 * the mutex, set the size, and only then read metrics or lay out. `DrawLabelBar` measures first,
 * shortens the text until it fits, paints the bar and draws the text last.
 */
#include "mosset/imaging/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "mosset/imaging/error.h"

namespace mosset::imaging {
namespace {

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using LibraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

constexpr int32_t kMaxPixelHeight = 1000;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

// Order is preference: `FindDefault` returns the first entry that is a regular file.
constexpr const char* kRegularCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",  // Debian, Ubuntu
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",           // Fedora
    "/usr/share/fonts/TTF/DejaVuSans.ttf",              // Arch
    "/usr/local/share/fonts/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/DejaVuSans.ttf",
};
constexpr const char* kBoldCandidates[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf",
    "/usr/local/share/fonts/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/DejaVuSans-Bold.ttf",
    // No bold face installed: the regular one still makes a label.
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
};

// UTF-8 to code points; each malformed sequence becomes one U+FFFD.
std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound: each pass below consumes at least one byte and appends one
  // code point.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. A smaller result is an overlong form and is
    // refused: C0 80 decodes to 0, below 0x80.
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
      // A continuation byte without a lead, or 0xF8 and above: one replacement for this byte
      // alone.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    int taken = 1;
    // Stops at the first byte that does not continue the sequence and leaves it for the next pass,
    // so E2 82 41 gives U+FFFD and then "A".
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
      // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
      ++taken;
    }
    // Cut short, overlong, beyond Unicode's range, or a UTF-16 surrogate, which UTF-8 may not
    // carry.
    if (taken < length || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = kReplacement;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(taken);
  }
  return out;
}

// An empty operand yields to the other, so a union can start from `Rect{}` without being stretched
// to the origin.
Rect Union(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int32_t left = std::min(a.x, b.x);
  const int32_t top = std::min(a.y, b.y);
  const int32_t right = std::max(a.x + a.width, b.x + b.width);
  const int32_t bottom = std::max(a.y + a.height, b.y + b.height);
  return Rect{left, top, right - left, bottom - top};
}

// The part of the rectangle inside the image, or `Rect{}` when nothing is left. Sums are taken in
// 64 bits because x + width may pass int32_t. On an image 100 wide, x = -5 with width 20 becomes x
// = 0 with width 15.
Rect ClipToImage(const Rect& rect, const Image& image) {
  const int64_t left = std::max<int64_t>(rect.x, 0);
  const int64_t top = std::max<int64_t>(rect.y, 0);
  const int64_t right = std::min<int64_t>(int64_t{rect.x} + rect.width, image.width);
  const int64_t bottom = std::min<int64_t>(int64_t{rect.y} + rect.height, image.height);
  if (right <= left || bottom <= top) return Rect{};
  return Rect{static_cast<int32_t>(left), static_cast<int32_t>(top),
              static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top)};
}

}  // namespace

struct Font::Impl {
  std::filesystem::path path;
  LibraryPtr library;  // declared first: the face goes before its library
  FacePtr face;
  // Hold it from `setSize` until the last glyph is used: another thread's call would change the
  // face's size or overwrite its glyph slot midway.
  mutable std::mutex mutex;

  // The height is the font's nominal (em) size, not the line height; width 0 tells FreeType to use
  // the same value. A bad argument and a refusal by the font throw different types.
  void setSize(int32_t pixelHeight) const {
    if (pixelHeight < 1 || pixelHeight > kMaxPixelHeight) {
      throw std::invalid_argument("text pixel height " + std::to_string(pixelHeight) +
                                  " is not 1 to " + std::to_string(kMaxPixelHeight));
    }
    if (FT_Set_Pixel_Sizes(face.get(), 0, static_cast<FT_UInt>(pixelHeight)) != 0) {
      throw ImageError(ErrorKind::kIo, "font '" + path.string() + "' cannot be set to " +
                                           std::to_string(pixelHeight) + " pixels");
    }
  }

  // Metrics are in 1/64 pixel; adding 63 rounds up, so 1187 (18.5 pixels) gives 19.
  int32_t ascent() const { return static_cast<int32_t>((face->size->metrics.ascender + 63) >> 6); }
  // The descender is negative below the baseline, so subtracting it adds its depth: 1216 and -320
  // give 1536, which is 24 pixels.
  int32_t lineHeight() const {
    return static_cast<int32_t>(
        (face->size->metrics.ascender - face->size->metrics.descender + 63) >> 6);
  }

  // Renders each glyph of the line at (0, 0) and hands its bitmap, placed,
  // to `visit`. Returns the pen's end. Callers hold the mutex and set the size.
  template <typename Visit>
  int32_t layOut(const std::u32string& text, Visit&& visit) const {
    // Kept in 1/64 pixel across the line, so fractions add up instead of being lost at each glyph.
    FT_Pos pen = 0;  // 26.6
    FT_UInt previous = 0;
    const bool kerning = FT_HAS_KERNING(face.get());
    const int32_t baseline = ascent();
    for (const char32_t cp : text) {
      const FT_UInt index = FT_Get_Char_Index(face.get(), cp);  // 0: the font's missing-glyph box
      // The missing-glyph box is not kerned against either neighbour.
      if (kerning && previous != 0 && index != 0) {
        FT_Vector delta{};
        if (FT_Get_Kerning(face.get(), previous, index, FT_KERNING_DEFAULT, &delta) == 0) {
          pen += delta.x;
        }
      }
      previous = index;
      // A glyph that fails to load is skipped with no advance, yet it stays `previous` for the
      // next kerning pair.
      if (FT_Load_Glyph(face.get(), index, FT_LOAD_DEFAULT) != 0) continue;
      const FT_GlyphSlot slot = face->glyph;
      // A space has no bitmap and is not visited, but the pen still moves on below.
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.rows > 0 &&
          slot->bitmap.width > 0) {
        // `bitmap_top` counts upwards from the baseline while image rows count down: baseline 19
        // and top 14 place the bitmap at row 5. The bitmap lives in the face's slot and is
        // overwritten by the next glyph, so a visitor must not keep it.
        visit(slot->bitmap, static_cast<int32_t>(pen >> 6) + slot->bitmap_left,
              baseline - slot->bitmap_top);
      }
      pen += slot->advance.x;
    }
    return static_cast<int32_t>((pen + 63) >> 6);
  }

  // Goes through the same layout as `draw`, so the two agree on positions. The ink box stays empty
  // for text of spaces only. The caller holds the mutex and has set the size.
  TextExtent measure(const std::u32string& text) const {
    TextExtent extent;
    extent.ascent = ascent();
    extent.lineHeight = lineHeight();
    extent.advance = layOut(text, [&](const FT_Bitmap& bitmap, int32_t left, int32_t top) {
      extent.ink = Union(extent.ink, Rect{left, top, static_cast<int32_t>(bitmap.width),
                                          static_cast<int32_t>(bitmap.rows)});
    });
    return extent;
  }
};

Font::Font(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
  impl_->path = file;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) {
    throw ImageError(ErrorKind::kIo, "cannot start FreeType to open font '" + file.string() + "'");
  }
  // Ownership passes to `impl_` before the next step that can throw, so a failed open still frees
  // the library, and later the face.
  impl_->library.reset(library);
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), 0, &face) != 0) {
    throw ImageError(ErrorKind::kIo, "cannot open font '" + file.string() +
                                         "': missing, unreadable or not a font file");
  }
  impl_->face.reset(face);
  // `setSize` asks for arbitrary heights, which a font of fixed bitmaps cannot give.
  if (!FT_IS_SCALABLE(face)) {
    throw ImageError(ErrorKind::kIo, "font '" + file.string() + "' is not a scalable font");
  }
}

// Defaulted here, where `Impl` is a complete type. A moved-from Font has no `Impl` left and must
// not be measured with or drawn with.
Font::~Font() = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;

std::span<const char* const> DefaultFontCandidates(FontStyle style) {
  if (style == FontStyle::kBold) return kBoldCandidates;
  return kRegularCandidates;
}

// The environment variable wins over the candidates; set but empty, it counts as unset.
std::filesystem::path Font::FindDefault(FontStyle style) {
  const char* variable = style == FontStyle::kBold ? "MOSSET_FONT_BOLD" : "MOSSET_FONT";
  if (const char* chosen = std::getenv(variable); chosen != nullptr && *chosen != '\0') {
    return chosen;  // an explicit choice is used as given, or fails as given
  }
  std::string looked;
  for (const char* candidate : DefaultFontCandidates(style)) {
    std::error_code error;
    // The error_code overload makes a missing or inaccessible path count as "not here" instead of
    // throwing.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    looked += looked.empty() ? "" : ", ";
    looked += candidate;
  }
  throw ImageError(ErrorKind::kIo, std::string("no font for labels: install fonts-dejavu-core or "
                                               "set ") +
                                       variable + "; looked at " + looked);
}

const Font& Font::Default(FontStyle style) {
  // Function statics: opened once, thread-safely; a failed open is tried
  // again on the next call.
  if (style == FontStyle::kBold) {
    // Once opened, the font stays for the life of the process, so later changes to the environment
    // variable have no effect.
    static const Font bold(FindDefault(FontStyle::kBold));
    return bold;
  }
  static const Font regular(FindDefault(FontStyle::kRegular));
  return regular;
}

const std::filesystem::path& Font::path() const {
  return impl_->path;
}

TextExtent Font::measure(std::string_view text, int32_t pixelHeight) const {
  const std::u32string codepoints = DecodeUtf8(text);
  std::lock_guard lock(impl_->mutex);
  // Set on each call, since the previous user of the face may have left another height.
  impl_->setSize(pixelHeight);
  return impl_->measure(codepoints);
}

// (x, y) is the top left of the line, not its baseline. Returns the union of the glyph boxes as
// clipped to the image, empty when none is visible.
Rect Font::draw(Image& image, int32_t x, int32_t y, std::string_view text, int32_t pixelHeight,
                Pixel8 colour) const {
  CheckImage(image, "DrawText");
  const std::u32string codepoints = DecodeUtf8(text);
  std::lock_guard lock(impl_->mutex);
  impl_->setSize(pixelHeight);
  Rect touched;
  impl_->layOut(codepoints, [&](const FT_Bitmap& bitmap, int32_t left, int32_t top) {
    const Rect glyph{x + left, y + top, static_cast<int32_t>(bitmap.width),
                     static_cast<int32_t>(bitmap.rows)};
    const Rect visible = ClipToImage(glyph, image);
    if (visible.empty()) return;
    touched = Union(touched, visible);
    const bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
    // The value that means full coverage: 256 grey levels give 255.
    const unsigned grays = bitmap.num_grays > 1 ? bitmap.num_grays - 1 : 255;
    // A negative pitch means the rows run bottom-up from the buffer.
    const unsigned char* firstRow =
        bitmap.pitch < 0
            ? bitmap.buffer + static_cast<std::ptrdiff_t>(bitmap.rows - 1) * -bitmap.pitch
            : bitmap.buffer;
    for (int32_t py = visible.y; py < visible.y + visible.height; ++py) {
      const unsigned char* source =
          firstRow + static_cast<std::ptrdiff_t>(py - glyph.y) * bitmap.pitch;
      for (int32_t px = visible.x; px < visible.x + visible.width; ++px) {
        // The column within the bitmap, not the image: a glyph at x = -3 starts with its fourth
        // column.
        const int32_t gx = px - glyph.x;
        unsigned coverage;
        if (mono) {
          // One bit per pixel, highest bit first: column 10 is byte 1, mask 0x20.
          coverage = (source[gx >> 3] & (0x80 >> (gx & 7))) ? 255 : 0;
        } else {
          // Other grey scales are stretched to 0 to 255 with rounding: 7 of 15 becomes (1785 + 7)
          // / 15 = 119.
          coverage = grays == 255 ? source[gx] : (source[gx] * 255u + grays / 2) / grays;
        }
        if (coverage == 0) continue;
        Pixel8& pixel = image.at(px, py);
        pixel = BlendOver(pixel, colour, static_cast<uint8_t>(coverage));
      }
    }
  });
  return touched;
}

TextExtent MeasureText(std::string_view text, int32_t pixelHeight) {
  return Font::Default(FontStyle::kRegular).measure(text, pixelHeight);
}

Rect DrawText(Image& image, int32_t x, int32_t y, std::string_view text, int32_t pixelHeight,
              Pixel8 colour) {
  return Font::Default(FontStyle::kRegular).draw(image, x, y, text, pixelHeight, colour);
}

// Coverage scales the colour's alpha first: 128 and 128 give 64. Returning early at 0 also keeps
// the divisor below from being zero, as a source of 1 or more makes `alpha` at least 255.
Pixel8 BlendOver(Pixel8 pixel, Pixel8 colour, uint8_t coverage) {
  const uint32_t source = (uint32_t{colour.alpha} * coverage + 127) / 255;
  if (source == 0) return pixel;
  if (source == 255) return Pixel8{255, colour.red, colour.green, colour.blue};
  const uint32_t target = pixel.alpha;
  // Straight-alpha "over", in units of 1/65025.
  const uint32_t alpha = source * 255 + target * (255 - source);
  // Each side is weighted by its own alpha, so a transparent target adds no colour. Source 128
  // with white over opaque black: alpha is 65025 and the channel (8323200 + 32512) / 65025 = 128.
  // The sums stay near 255 × 65025, well within 32 bits.
  const auto channel = [&](uint8_t s, uint8_t t) {
    return static_cast<uint8_t>((s * source * 255 + t * target * (255 - source) + alpha / 2) /
                                alpha);
  };
  return Pixel8{static_cast<uint8_t>((alpha + 127) / 255), channel(colour.red, pixel.red),
                channel(colour.green, pixel.green), channel(colour.blue, pixel.blue)};
}

// Overwrites the pixels, alpha included; `BlendRect` is the one that mixes.
void FillRect(Image& image, Rect rect, Pixel8 colour) {
  CheckImage(image, "FillRect");
  const Rect visible = ClipToImage(rect, image);
  for (int32_t y = visible.y; y < visible.y + visible.height; ++y) {
    std::fill_n(&image.at(visible.x, y), visible.width, colour);
  }
}

void BlendRect(Image& image, Rect rect, Pixel8 colour) {
  CheckImage(image, "BlendRect");
  const Rect visible = ClipToImage(rect, image);
  for (int32_t y = visible.y; y < visible.y + visible.height; ++y) {
    Pixel8* row = &image.at(visible.x, y);
    // Full coverage leaves the weight to the colour's own alpha.
    for (int32_t x = 0; x < visible.width; ++x) row[x] = BlendOver(row[x], colour, 255);
  }
}

Rect DrawLabelBar(Image& image, std::string_view text, const LabelStyle& style) {
  CheckImage(image, "DrawLabelBar");
  if (text.empty()) return Rect{};
  const Font& font = style.font != nullptr ? *style.font : Font::Default(style.fontStyle);
  // Without a set height, a fourteenth of the image's, held to 10 to 40: 480 rows give 34, 1080
  // rows give 40.
  const int32_t pixelHeight =
      style.pixelHeight > 0 ? style.pixelHeight : std::clamp(image.height / 14, 10, 40);
  const int32_t padding = std::max(2, pixelHeight / 3);
  // Can be zero or negative in a very narrow image; the loop below then ends with the ellipsis
  // alone.
  const int32_t available = image.width - 2 * padding;

  // Cut the text at a code point and end it with an ellipsis until it fits.
  std::string shown(text);
  TextExtent extent = font.measure(shown, pixelHeight);
  if (extent.advance > available) {
    std::u32string codepoints = DecodeUtf8(text);
    // The reverse of `DecodeUtf8`, as `measure` and `draw` take UTF-8: U+2026 becomes E2 80 A6.
    const auto encode = [](const std::u32string& cps) {
      std::string out;
      for (const char32_t cp : cps) {
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      return out;
    };
    // The whole text is known to be too wide, so one code point goes before the first test;
    // non-empty text decodes to at least one, so `pop_back` has something to remove. Trailing
    // spaces go too, which puts the ellipsis right after a word.
    do {
      codepoints.pop_back();
      while (!codepoints.empty() && codepoints.back() == U' ') codepoints.pop_back();
      shown = encode(codepoints + kEllipsis);
      extent = font.measure(shown, pixelHeight);
    } while (!codepoints.empty() && extent.advance > available);
  }

  // In a low image the bar takes the full height, and `textY` may then lie above it; `draw` clips
  // the overhang.
  const int32_t barHeight = std::min(image.height, extent.lineHeight + 2 * padding);
  const Rect bar{0, image.height - barHeight, image.width, barHeight};
  // The bar comes before the text, or it would be blended over the letters.
  BlendRect(image, bar, style.barColour);
  const int32_t textX = (image.width - extent.advance) / 2;
  const int32_t textY = bar.y + (barHeight - extent.lineHeight) / 2;
  font.draw(image, textX, textY, shown, pixelHeight, style.textColour);
  return ClipToImage(bar, image);
}

}  // namespace mosset::imaging
