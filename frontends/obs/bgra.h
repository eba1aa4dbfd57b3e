// The host's pixels as the BGRA bytes OBS takes, a band of rows at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mosset/runtime/runtime.h"

namespace mosset::obs {

// The host's pixels are (A, R, G, B) bytes; BGRA is the same four bytes in
// reverse, every value kept. `out` holds count * 4 bytes.
void ToBgra(const Pixel8* pixels, uint8_t* out, std::size_t count);

}  // namespace mosset::obs
