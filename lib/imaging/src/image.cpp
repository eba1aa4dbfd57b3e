#include "mosset/imaging/image.h"

#include <stdexcept>
#include <string>

namespace mosset::imaging {

void CheckImage(const Image& image, const char* what) {
  if (image.width <= 0 || image.height <= 0) {
    throw std::invalid_argument(std::string(what) + ": the image has no pixels (" +
                                std::to_string(image.width) + "x" + std::to_string(image.height) +
                                ")");
  }
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    throw std::invalid_argument(std::string(what) + ": the image holds " +
                                std::to_string(image.pixels.size()) + " pixels, not " +
                                std::to_string(image.width) + "x" + std::to_string(image.height));
  }
}

}  // namespace mosset::imaging
