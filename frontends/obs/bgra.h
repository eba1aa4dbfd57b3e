// The host's pixels as the BGRA bytes OBS takes, on every core. Apart from
// OBS's headers, whose SIMD emulation clashes with oneTBB's.
#pragma once

#include <cstdint>

#include "mosset/runtime/runtime.h"

namespace mosset::obs {

// The host's pixels are (A, R, G, B) bytes; BGRA is the same four bytes in
// reverse, every value kept. `out` holds width * height * 4 bytes.
void ToBgra(const host::Image& image, uint8_t* out);

}  // namespace mosset::obs
