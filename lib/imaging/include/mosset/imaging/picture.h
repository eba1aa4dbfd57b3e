// The built-in colour picture, the input layer when the user gives none.
#pragma once

#include <cstdint>

#include "mosset/imaging/image.h"

namespace mosset::imaging {

// An opaque picture of soft colour blobs over a four-corner gradient with
// faint, broad diagonal waves. Pure integer arithmetic, so every machine makes the
// same bytes; the layout scales with the size (blob sizes follow the shorter
// side). width and height from 1 to kMaxImageDimension, else ImageError
// (kBadInput). Allocates nothing but the image.
Image MakeDefaultPicture(int32_t width, int32_t height);

}  // namespace mosset::imaging
