// `mosset gallery`: one contact sheet with a tile of every pattern kind at
// the registered defaults, each rendered on the built-in colour picture and
// labelled with the kind's name as the pattern menu lists it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "mosset/options/param_values.h"

namespace mosset::cli {

inline constexpr int32_t kGalleryTileWidth = 320;
inline constexpr int32_t kGalleryTileHeight = 180;
inline constexpr int32_t kGalleryColumns = 4;

struct GalleryOptions {
  std::optional<std::string> output;  // required
  std::optional<std::string> width;   // of one tile
  std::optional<std::string> height;  // of one tile
};

int RunGallery(host::Runtime& runtime, const GalleryOptions& options, std::ostream& err);

}  // namespace mosset::cli
