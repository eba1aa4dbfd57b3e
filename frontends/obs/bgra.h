// The host's pixels as the BGRA bytes OBS takes, a band of rows at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mosset/runtime/runtime.h"

namespace mosset::obs {

// The host's pixels are (A, R, G, B) bytes; BGRA is the same four bytes in
// reverse, every value kept. Each of `count` pixels turned where it is.
void ToBgraInPlace(Pixel8* pixels, std::size_t count);

}  // namespace mosset::obs
