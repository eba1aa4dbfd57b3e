// Reading PNG and JPEG files and writing PNG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "mosset/imaging/error.h"
#include "mosset/imaging/image.h"

namespace mosset::imaging {

// Upper bounds a decoder enforces from the image's header, before it
// allocates any pixel memory. A fuzz target may pass smaller ones.
struct DecodeLimits {
  int32_t maxWidth = kMaxImageDimension;
  int32_t maxHeight = kMaxImageDimension;
  uint64_t maxPixels = static_cast<uint64_t>(kMaxImageDimension) * kMaxImageDimension;
  // The memory a decode may take: the pixels and the decoder's working
  // buffers (a progressive JPEG keeps all its coefficients, two bytes per
  // sample), estimated from the header.
  uint64_t maxMemoryBytes = UINT64_MAX;
};

// How JPEG pixels are laid out: as stored, or turned the way the file's EXIF
// orientation says they are to be seen (for a camera held on its side).
enum class Orientation { kAsStored, kUpright };

// How tagged colour is read: as stored, or turned into sRGB (with lcms2) where
// the file says its values are in another space: a PNG iCCP profile or its
// gAMA/cHRM chunks (an sRGB chunk wins over both), a JPEG APP2 ICC profile.
// Untagged files and profiles that are not RGB are taken as stored.
enum class InputColour { kAsStored, kToSrgb };

// Turns R, G, B, A bytes (straight alpha) described by an RGB ICC profile
// into sRGB in place, with the transform the decoders use. Returns false,
// changing nothing, when the profile is no RGB profile lcms2 can read.
bool ConvertRgbaToSrgb(std::span<uint8_t> rgba, std::span<const uint8_t> profile);

// Reads a PNG or JPEG file; the format is told by the file's first bytes, not
// by its name. Only regular files are read (not devices or pipes), as a
// stream that ends where the image does: bytes after it are never read. PNG of any bit depth and
// colour type gives each pixel's stored samples (16-bit samples keep their high byte, grey is
// copied into red, green and blue, palettes and transparency chunks are expanded, alpha is 255
// where the file has none), turned into sRGB only as `colour` says (InputColour). JPEG gives opaque
// pixels (CMYK turned into RGB plainly, EXIF orientation applied only when asked); data libjpeg
// finds damaged is refused, not patched up. Throws ImageError: kBadInput for a missing, unreadable
// or non-regular file, unknown format, corrupt or truncated data, zero size, a size past the limits
// or more memory than allowed; kIo when reading fails after the file was opened.
Image LoadImage(const std::filesystem::path& path, const DecodeLimits& limits = {},
                Orientation orientation = Orientation::kAsStored,
                InputColour colour = InputColour::kAsStored);

// The width and height LoadImage would give, from the header alone (EXIF
// orientation included as asked). Throws ImageError as LoadImage does for a
// file it cannot open or whose format or header is bad.
struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;
};
// With `limits`, an image whose decode they would refuse (its size, the
// memory it needs) is refused from its header, with the decode's message.
ImageSize ReadImageSize(const std::filesystem::path& path,
                        Orientation orientation = Orientation::kAsStored,
                        const DecodeLimits* limits = nullptr);

// The same for bytes in memory; `name` stands for the data in messages. Safe on
// any bytes: it returns a valid image or throws ImageError (kBadInput). It
// never allocates more than the data can describe: a header claiming more
// pixels than the byte count could possibly hold (deflate expands at most
// 1032-fold; Huffman-coded JPEG needs a bit per 32x32 pixels) is refused as
// truncated before any pixel memory exists, and JPEG rows are allocated as
// they decode. Both readers are safe to call from several threads at once.
Image DecodeImage(std::span<const uint8_t> bytes, std::string_view name,
                  const DecodeLimits& limits = {}, Orientation orientation = Orientation::kAsStored,
                  InputColour colour = InputColour::kAsStored);

enum class ImageFormat { kUnknown, kPng, kJpeg };
// The format told by the leading bytes.
ImageFormat DetectFormat(std::span<const uint8_t> bytes);

struct PngWriteOptions {
  // Deflate level, 0 (store) to 9 (smallest). The default trades a somewhat
  // larger file for speed, since frames are written one after another: on a
  // 1080p grey frame level 3 deflates in about 0.8 of level 4's time for
  // 3.5 % more bytes; above 4 time grows faster than the file shrinks.
  int compressionLevel = 3;
  // Threads that deflate strips of rows at once; 0: one per core. The file's
  // bytes are the same for any count.
  int threads = 0;
};

// An 8-bit PNG holding each pixel's red, green, blue and alpha bytes as they
// are stored (colour is kept where alpha is 0), rows filtered with Sub or Up.
// It has the fewest samples that keep them: grey when red, green and blue
// agree in every pixel, no alpha channel when every alpha is 255; any
// decoder gives back the same RGBA pixels. Safe to call from several threads. Throws
// std::invalid_argument for an inconsistent Image or level, ImageError for an image too wide to
// encode (past 2^24 pixels) and kIo when memory runs out.
std::vector<uint8_t> EncodePng(const Image& image, const PngWriteOptions& options = {});

// EncodePng that keeps its working memory (a compressor and strip buffers
// per task at once, so at most one set per thread) from one image to the
// next, for sequences: no frame pays for allocating and first touching them.
// The bytes are EncodePng's. encode may be called from several threads at
// once. The constructor throws std::invalid_argument for a bad level.
class PngEncoder {
 public:
  explicit PngEncoder(const PngWriteOptions& options = {});
  ~PngEncoder();
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  std::vector<uint8_t> encode(const Image& image);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> acquire();
  void release(std::unique_ptr<Scratch> scratch);

  PngWriteOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> spare_;
};

// EncodePng, then WriteFileAtomically: the target is either replaced whole or
// left as it was. Throws ImageError (kIo) naming the path and what failed.
void SavePng(const std::filesystem::path& path, const Image& image,
             const PngWriteOptions& options = {});
void SavePng(const std::filesystem::path& path, const Image& image, PngEncoder& encoder);

}  // namespace mosset::imaging
