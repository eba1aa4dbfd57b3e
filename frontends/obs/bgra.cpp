#include "bgra.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace mosset::obs {

void ToBgra(const host::Image& image, uint8_t* out) {
  const auto* pixels = reinterpret_cast<const uint8_t*>(image.pixels.data());
  const auto row = static_cast<std::size_t>(image.width) * 4;
  tbb::parallel_for(tbb::blocked_range<int32_t>(0, image.height, 64), [&](const auto& rows) {
    const uint8_t* in = pixels + static_cast<std::size_t>(rows.begin()) * row;
    const uint8_t* end = pixels + static_cast<std::size_t>(rows.end()) * row;
    uint8_t* to = out + static_cast<std::size_t>(rows.begin()) * row;
    for (; in != end; in += 4, to += 4) {
      to[0] = in[3];
      to[1] = in[2];
      to[2] = in[1];
      to[3] = in[0];
    }
  });
}

}  // namespace mosset::obs
