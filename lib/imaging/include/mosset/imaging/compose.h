// Putting images together: copies and contact sheets.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mosset/imaging/image.h"
#include "mosset/imaging/text.h"

namespace mosset::imaging {

// Copies `source` into `target` with its top-left at (x, y), replacing the
// pixels; whatever falls outside `target` is left out.
void Blit(Image& target, const Image& source, int32_t x, int32_t y);

struct LabeledTile {
  Image image;
  std::string label;  // empty: no label bar
};

// Lays the tiles out row by row, `columns` to a row, in cells the size of the
// largest tile (smaller tiles centred), with `gap` pixels of background
// around and between the cells, and each tile's label as a bar over its
// bottom (DrawLabelBar with `label`). columns is clamped to the tile count.
// Throws std::invalid_argument for no tiles, columns < 1 or gap < 0, and
// ImageError (kBadInput) when the sheet would exceed kMaxImageDimension.
Image ComposeContactSheet(std::span<const LabeledTile> tiles, int32_t columns, int32_t gap,
                          Pixel8 background, const LabelStyle& label = {});

}  // namespace mosset::imaging
