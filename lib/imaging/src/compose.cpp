/*
 * Pastes one image into another by copying pixels, and uses that paste to lay tiles out on a grid.
 * The sheet's size comes from the largest tile and is settled before anything is allocated. Each
 * tile is then centred in its cell over the background, through a copy when a label has to be
 * drawn on it.
 */
#include "mosset/imaging/compose.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "mosset/imaging/error.h"

namespace mosset::imaging {

void Blit(Image& target, const Image& source, int32_t x, int32_t y) {
  CheckImage(target, "Blit target");
  CheckImage(source, "Blit source");
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  // Summed in 64 bits so that a large x cannot overflow. With x = -3, a source 10 wide and a
  // target 5 wide, columns 0 to 4 are written, starting from source column 3.
  const int64_t right = std::min<int64_t>(int64_t{x} + source.width, target.width);
  const int64_t bottom = std::min<int64_t>(int64_t{y} + source.height, target.height);
  if (right <= left || bottom <= top) return;
  for (int64_t ty = top; ty < bottom; ++ty) {
    const Pixel8* from = &source.at(static_cast<int32_t>(left - x), static_cast<int32_t>(ty - y));
    std::copy_n(from, right - left,
                &target.at(static_cast<int32_t>(left), static_cast<int32_t>(ty)));
  }
}

Image ComposeContactSheet(std::span<const LabeledTile> tiles, int32_t columns, int32_t gap,
                          Pixel8 background, const LabelStyle& label) {
  if (tiles.empty()) throw std::invalid_argument("ComposeContactSheet: no tiles");
  if (columns < 1) throw std::invalid_argument("ComposeContactSheet: columns must be at least 1");
  if (gap < 0) throw std::invalid_argument("ComposeContactSheet: gap must not be negative");
  int64_t cellWidth = 0;
  int64_t cellHeight = 0;
  for (const LabeledTile& tile : tiles) {
    CheckImage(tile.image, "ComposeContactSheet tile");
    cellWidth = std::max<int64_t>(cellWidth, tile.image.width);
    cellHeight = std::max<int64_t>(cellHeight, tile.image.height);
  }
  // Fewer tiles than columns narrow the sheet: 3 tiles with columns = 5 give 3 across. For 7 tiles
  // and 3 across, the rounding up below gives (7 + 2) / 3 = 3 rows.
  const int64_t across = std::min<int64_t>(columns, static_cast<int64_t>(tiles.size()));
  const int64_t down = (static_cast<int64_t>(tiles.size()) + across - 1) / across;
  const int64_t width = across * cellWidth + (across + 1) * gap;
  const int64_t height = down * cellHeight + (down + 1) * gap;
  // Must precede the casts to int32_t below, which could otherwise cut the sums short.
  if (width > kMaxImageDimension || height > kMaxImageDimension) {
    throw ImageError(ErrorKind::kBadInput,
                     "cannot make a contact sheet of " + std::to_string(width) + "x" +
                         std::to_string(height) + " pixels: width and height are limited to " +
                         std::to_string(kMaxImageDimension));
  }
  Image sheet(static_cast<int32_t>(width), static_cast<int32_t>(height), background);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const LabeledTile& tile = tiles[i];
    const int64_t column = static_cast<int64_t>(i) % across;
    const int64_t row = static_cast<int64_t>(i) / across;
    // An odd spare pixel falls on the right: a tile 7 wide in a cell of 10 starts 1 pixel in.
    const int64_t x = gap + column * (cellWidth + gap) + (cellWidth - tile.image.width) / 2;
    const int64_t y = gap + row * (cellHeight + gap) + (cellHeight - tile.image.height) / 2;
    if (tile.label.empty()) {
      Blit(sheet, tile.image, static_cast<int32_t>(x), static_cast<int32_t>(y));
    } else {
      Image labelled = tile.image;
      DrawLabelBar(labelled, tile.label, label);
      Blit(sheet, labelled, static_cast<int32_t>(x), static_cast<int32_t>(y));
    }
  }
  return sheet;
}

}  // namespace mosset::imaging
