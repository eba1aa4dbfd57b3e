/*
 * Builds PNG and JPEG data in memory and takes PNGs apart again by calling libpng and libjpeg
 * directly, so expected values do not come from the encoder and decoder under test. Library errors
 * end the process through the handlers below, which is why no function here uses setjmp or returns
 * a status. The PNG callbacks find their vector or cursor through libpng's io pointer, so that
 * object must live as long as the png struct is in use. The EXIF helper works on finished JPEG
 * bytes, while the remaining helpers supply repeatable pixels, file access, a temporary folder and
 * image comparison.
 */
#include "test_support.h"

#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace mosset::imaging::testing {
namespace {

// Fixtures are trusted input: any library error is a broken test.
[[noreturn]] void AbortOnPngError(png_structp, png_const_charp message) {
  std::fprintf(stderr, "libpng error in a test fixture: %s\n", message);
  // libpng must not regain control after an error, so the handler may not return.
  std::abort();
}
void IgnorePngWarning(png_structp, png_const_charp) {}

// libpng hands over the file in many small pieces, in order; appending them gives the complete
// stream.
void AppendBytes(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Memory needs no flush, but a null callback would select libpng's default, which treats the io
// pointer as a FILE.
void NoFlush(png_structp) {}

// Borrows the bytes; offset never exceeds their size, which the subtraction in ReadBytes relies
// on.
struct ReadCursor {
  const std::vector<uint8_t>* bytes;
  size_t offset;
};
void ReadBytes(png_structp png, png_bytep out, size_t length) {
  auto* cursor = static_cast<ReadCursor*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to offset, which could overflow. With 10 bytes
  // and offset 8, a request for 4 exceeds the remaining 2 and aborts.
  if (length > cursor->bytes->size() - cursor->offset) AbortOnPngError(png, "short data");
  std::copy_n(cursor->bytes->data() + cursor->offset, length, out);
  cursor->offset += length;
}

[[noreturn]] void AbortOnJpegError(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  std::fprintf(stderr, "libjpeg error in a test fixture: %s\n", message);
  std::abort();
}

}  // namespace

// The layout is passed on as it stands: rows must hold height entries, each long enough for the
// width, depth and colour type, because libpng gets bare pointers.
std::vector<uint8_t> MakePng(const PngLayout& layout) {
  std::vector<uint8_t> out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, AbortOnPngError, IgnorePngWarning);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendBytes, NoFlush);
  png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colourType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
  }
  // The list may be shorter than the palette; entries beyond its end count as opaque.
  if (!layout.paletteAlpha.empty()) {
    png_set_tRNS(png, info, layout.paletteAlpha.data(),
                 static_cast<int>(layout.paletteAlpha.size()), nullptr);
  }
  if (layout.hasColourKey) png_set_tRNS(png, info, nullptr, 0, &layout.colourKey);
  if (layout.withGamma) png_set_gAMA_fixed(png, info, 100000);  // gamma 1.0 would be a no-op
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const auto& row : layout.rows) rows.push_back(const_cast<png_bytep>(row.data()));
  // libpng walks all rows once per Adam7 pass, so every row pointer must be ready beforehand.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The header fields are filled for any readable PNG, but rgba only for the formats selected below,
// so callers should check its size before indexing.
RawPng ReadRawPng(const std::vector<uint8_t>& bytes) {
  RawPng raw;
  ReadCursor cursor{&bytes, 0};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, AbortOnPngError, IgnorePngWarning);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &cursor, ReadBytes);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &raw.width, &raw.height, &raw.bitDepth, &raw.colourType, &interlace,
               nullptr, nullptr);
  const bool eightBitSamples =
      raw.colourType == PNG_COLOR_TYPE_GRAY || raw.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ||
      raw.colourType == PNG_COLOR_TYPE_RGB || raw.colourType == PNG_COLOR_TYPE_RGB_ALPHA;
  // Interlaced files are left out because the loop below reads each row once, which would deliver
  // only the first pass.
  if (raw.bitDepth == 8 && eightBitSamples && interlace == PNG_INTERLACE_NONE) {
    // Both expansions must be requested before png_read_update_info fixes the row format. A grey
    // byte 77 becomes 77, 77, 77, 255, so every accepted type ends up with four bytes per pixel.
    if ((raw.colourType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if ((raw.colourType & PNG_COLOR_MASK_ALPHA) == 0)
      png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    // Widening the first factor makes the whole product size_t; in 32 bits, 65536 x 65536 would
    // wrap to 0.
    raw.rgba.resize(size_t{raw.width} * raw.height * 4);
    for (uint32_t y = 0; y < raw.height; ++y) {
      png_read_row(png, raw.rgba.data() + size_t{y} * raw.width * 4, nullptr);
    }
    // Reading on to the end chunk makes a file cut off after its last row abort as well.
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return raw;
}

// components must be 1 or 3, as the row filling below knows no other layout.
std::vector<uint8_t> MakeJpeg(const Image& image, int components, bool progressive, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  // Set after jpeg_std_error, which fills the whole handler table and would overwrite it.
  errors.error_exit = AbortOnJpegError;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer makes libjpeg allocate and grow it with malloc; the caller has to
  // free it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that is set first; quality and progression
  // follow because this call would reset them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * components);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const Pixel8& p = image.at(x, y);
      if (components == 1) {
        row[x] = p.green;
      } else {
        row[3 * x] = p.red;
        row[3 * x + 1] = p.green;
        row[3 * x + 2] = p.blue;
      }
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  // Buffer and size are final only after jpeg_finish_compress, and destroying the compressor does
  // not release the buffer.
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// The input must start with the two-byte start marker. The orientation is written unchecked, so
// values outside 1 to 8 can be produced too. The result is 36 bytes longer than the input.
std::vector<uint8_t> WithExifOrientation(const std::vector<uint8_t>& jpeg, uint16_t orientation,
                                         bool bigEndian) {
  std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
  const auto put16 = [&](uint16_t v) {
    if (bigEndian) {
      exif.insert(exif.end(), {uint8_t(v >> 8), uint8_t(v)});
    } else {
      exif.insert(exif.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
  };
  // Orders the two halves, while put16 orders the bytes within each: 8 becomes 08 00 00 00 in
  // little-endian and 00 00 00 08 in big-endian.
  const auto put32 = [&](uint32_t v) {
    put16(bigEndian ? uint16_t(v >> 16) : uint16_t(v));
    put16(bigEndian ? uint16_t(v) : uint16_t(v >> 16));
  };
  // TIFF offsets count from this byte order mark, not from the Exif prefix, so the offset 8 below
  // is 2 + 2 + 4 header bytes.
  exif.insert(exif.end(), bigEndian ? std::initializer_list<uint8_t>{'M', 'M'}
                                    : std::initializer_list<uint8_t>{'I', 'I'});
  put16(42);
  put32(8);       // IFD0 right after the header
  put16(1);       // one entry
  put16(0x0112);  // orientation
  put16(3);       // SHORT
  put32(1);
  // A SHORT sits in the first two bytes of the four-byte value field in either byte order: 6 in
  // big-endian is 00 06 00 00.
  put16(orientation);
  put16(0);  // the value field's unused half
  put32(0);  // no next IFD
  // The segment length includes its own two bytes but not the marker: 32 + 2 = 34, stored as 00
  // 22. JPEG lengths are big-endian whatever the TIFF order.
  const size_t length = exif.size() + 2;
  const uint8_t app1[] = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
  // Sized once and filled by copies: GCC 12 at -O3 misreads inserts here.
  std::vector<uint8_t> out(jpeg.size() + sizeof app1 + exif.size());
  auto at = std::copy(jpeg.begin(), jpeg.begin() + 2, out.begin());  // SOI
  at = std::copy(std::begin(app1), std::end(app1), at);
  at = std::copy(exif.begin(), exif.end(), at);
  std::copy(jpeg.begin() + 2, jpeg.end(), at);
  return out;
}

Image MakeTestImage(int32_t width, int32_t height, uint32_t seed) {
  Image image(width, height);
  // The standard fixes this generator's output, and plain remainders are used instead of library
  // distributions, so a seed gives the same image everywhere.
  std::mt19937 random(seed);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // The max avoids dividing by zero when the image is one pixel wide. At width 300, x = 150
      // gives 127 and x = 299 gives 255.
      const auto r = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      const auto g = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      const auto b = static_cast<uint8_t>((x + y) * 255 / std::max(1, width + height - 2));
      // Every 7th pixel is fully transparent but keeps its colour.
      const auto a = static_cast<uint8_t>(random() % 7 == 0 ? 0 : 128 + random() % 128);
      // Alpha is 0 or 128 to 255. A transparent pixel uses one random number and any other two, so
      // changing the scan order changes the alphas.
      image.at(x, y) = MakePixel(r, g, b, a);
    }
  }
  return image;
}

// A file that cannot be opened yields an empty vector, just like an empty file.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mosset-imaging-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away write permission, which would keep the entries from being deleted.
  // The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so sorting makes comparisons with a fixed list
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}

bool SameImage(const Image& a, const Image& b) {
  // The sizes are checked first because std::equal takes no end for b. Width and height matter
  // too: 2x3 and 3x2 both have six pixels.
  return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
         std::equal(a.pixels.begin(), a.pixels.end(), b.pixels.begin(), SamePixel);
}

}  // namespace mosset::imaging::testing
