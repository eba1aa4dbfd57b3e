// Fixtures for the imaging tests, made with libpng and libjpeg directly.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mosset/imaging/image.h"

namespace mosset::imaging::testing {

// A PNG exactly as described: rows are the packed samples libpng expects
// (16-bit samples big-endian), one vector per row.
struct PngLayout {
  uint32_t width = 1;
  uint32_t height = 1;
  int bitDepth = 8;
  int colourType = PNG_COLOR_TYPE_RGB_ALPHA;
  bool interlaced = false;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlpha;  // tRNS for palette images
  bool hasColourKey = false;          // tRNS for grey and RGB images
  png_color_16 colourKey{};
  bool withGamma = false;  // a gAMA chunk that must not change the pixels
};
std::vector<uint8_t> MakePng(const PngLayout& layout);

// Reads a PNG with plain libpng: for 8-bit grey, grey and alpha, RGB or RGBA
// samples, the bytes as RGBA, as libpng expands them (empty otherwise).
struct RawPng {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
  std::vector<uint8_t> rgba;
};
RawPng ReadRawPng(const std::vector<uint8_t>& bytes);

// A JPEG of the image's red, green and blue (components 3) or of its green
// (components 1).
std::vector<uint8_t> MakeJpeg(const Image& image, int components, bool progressive,
                              int quality = 95);

// The JPEG with an EXIF block (APP1) right after its start marker whose
// only entry is the orientation, in little- or big-endian TIFF order.
std::vector<uint8_t> WithExifOrientation(const std::vector<uint8_t>& jpeg, uint16_t orientation,
                                         bool bigEndian = false);

// A smooth test image with a few alpha-0 pixels of non-zero colour.
Image MakeTestImage(int32_t width, int32_t height, uint32_t seed);

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A fresh folder, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> entries() const;  // sorted file names

 private:
  std::filesystem::path path_;
};

bool SameImage(const Image& a, const Image& b);

}  // namespace mosset::imaging::testing
