// PNG encoding, in parallel strips (oneTBB tasks on the process's workers).
//
// Pixels are stored with the fewest samples that keep their bytes (grey or
// RGB, with alpha or without). The rows are filtered and cut into strips of
// a fixed number of rows (set by the row's size alone, so the bytes never
// depend on the thread count). Each
// strip is deflated on its own by libdeflate as a part of one stream (ending
// on a byte boundary, left open unless it is the last); the parts joined
// after a zlib header, with the Adler-32 checksums combined, form one valid
// zlib stream. Each strip starts with an empty dictionary, which costs a
// fraction of a percent of size at strips of 128 KiB.
#include <libdeflate.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mosset/imaging/atomic_file.h"
#include "mosset/imaging/deflate_parts.h"
#include "mosset/imaging/image_io.h"
#include "mosset/runtime/parallel.h"

namespace mosset::imaging {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Small enough that a grey 1080p frame makes 16 strips for the workers.
constexpr std::size_t kStripBytes = std::size_t{1} << 17;
constexpr std::size_t kMaxIdatBytes = std::size_t{1} << 20;
constexpr int32_t kMaxEncodeWidth = 1 << 24;

enum : uint8_t { kFilterNone = 0, kFilterSub = 1, kFilterUp = 2 };

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data,
              std::size_t size) {
  PutBigEndian32(out, static_cast<uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  const uint32_t crc = libdeflate_crc32(0, out.data() + start, out.size() - start);
  PutBigEndian32(out, static_cast<uint32_t>(crc));
}

// The sum of the filtered bytes taken as signed (min(b, 256 - b) each):
// libpng's heuristic for the filter that compresses best.
uint64_t Cost(const uint8_t* bytes, std::size_t size) {
  uint64_t sum = 0;
  // Blocks small enough that their sums fit 32 bits, so the loop vectorises.
  for (std::size_t start = 0; start < size; start += 65536) {
    const std::size_t end = std::min(size, start + 65536);
    uint32_t part = 0;
    for (std::size_t i = start; i < end; ++i) {
      const uint8_t b = bytes[i];
      const uint8_t negated = static_cast<uint8_t>(-b);
      part += b < negated ? b : negated;
    }
    sum += part;
  }
  return sum;
}

// The PNG colour types of 8-bit samples, by bytes per pixel: grey, grey and
// alpha, RGB, RGBA.
constexpr uint8_t kColourType[5] = {0, 0, 4, 2, 6};

// The fewest samples per pixel that keep every pixel's bytes: grey when
// red, green and blue agree everywhere, no alpha when it is 255 everywhere.
int BytesPerPixel(const Image& image, tbb::task_arena* arena) {
  std::atomic<bool> grey{true}, opaque{true};
  const auto scan = [&](int32_t first, int32_t last) {
    bool rowsGrey = grey.load(std::memory_order_relaxed);
    bool rowsOpaque = opaque.load(std::memory_order_relaxed);
    for (int32_t y = first; y < last && (rowsGrey || rowsOpaque); ++y) {
      const Pixel8* pixels = &image.pixels[static_cast<std::size_t>(y) * image.width];
      uint32_t colour = 0, alpha = 0xFF;
      for (int32_t x = 0; x < image.width; ++x) {
        colour |= static_cast<uint32_t>(pixels[x].red ^ pixels[x].green) |
                  static_cast<uint32_t>(pixels[x].red ^ pixels[x].blue);
        alpha &= pixels[x].alpha;
      }
      rowsGrey = rowsGrey && colour == 0;
      rowsOpaque = rowsOpaque && alpha == 0xFF;
    }
    if (!rowsGrey) grey.store(false, std::memory_order_relaxed);
    if (!rowsOpaque) opaque.store(false, std::memory_order_relaxed);
  };
  parallel::ForEachBand<int32_t>(0, image.height, 64, scan, arena);
  return (grey ? 1 : 3) + (opaque ? 0 : 1);
}

// A row's pixels {alpha, red, green, blue} as the PNG's samples.
template <int kBytes>
void ToSamples(const Image& image, int32_t y, uint8_t* out) {
  const Pixel8* pixels = &image.pixels[static_cast<std::size_t>(y) * image.width];
  for (int32_t x = 0; x < image.width; ++x, out += kBytes) {
    out[0] = pixels[x].red;
    if constexpr (kBytes == 2) out[1] = pixels[x].alpha;
    if constexpr (kBytes >= 3) {
      out[1] = pixels[x].green;
      out[2] = pixels[x].blue;
    }
    if constexpr (kBytes == 4) out[3] = pixels[x].alpha;
  }
}

struct Strip {
  int32_t firstRow = 0;
  int32_t rowCount = 0;
  std::vector<uint8_t> deflated;
  uint32_t adler = 0;
  std::size_t rawSize = 0;
};

void CheckLevel(int level) {
  if (level < 0 || level > 9) {
    throw std::invalid_argument("EncodePng: compression level " + std::to_string(level) +
                                " is not 0 to 9");
  }
}

// What one strip task works in; kept for the next strip.
struct StripScratch {
  explicit StripScratch(int level) : compressor(level) {}
  DeflatePartCompressor compressor;
  std::vector<uint8_t> row, above, up, raw;
};

// Filters the strip's rows, each with Sub or Up, whichever looks cheaper
// (the image's first row has nothing above it: Sub).
template <int kBytes>
void FilterStrip(const Image& image, const Strip& strip, StripScratch& scratch) {
  const std::size_t rowSize = static_cast<std::size_t>(image.width) * kBytes;
  scratch.row.resize(rowSize);
  scratch.above.resize(rowSize);
  scratch.up.resize(rowSize);
  scratch.raw.resize((rowSize + 1) * static_cast<std::size_t>(strip.rowCount));
  // Plain pointers: stores through a byte pointer could change a vector's
  // own pointer as far as the compiler knows, which stops vectorisation.
  uint8_t* row = scratch.row.data();
  uint8_t* above = scratch.above.data();
  uint8_t* const up = scratch.up.data();
  uint8_t* const raw = scratch.raw.data();
  if (strip.firstRow > 0) ToSamples<kBytes>(image, strip.firstRow - 1, above);
  for (int32_t r = 0; r < strip.rowCount; ++r) {
    const int32_t y = strip.firstRow + r;
    ToSamples<kBytes>(image, y, row);
    uint8_t* out = raw + static_cast<std::size_t>(r) * (rowSize + 1);
    uint8_t* sub = out + 1;
    const std::size_t first = std::min<std::size_t>(kBytes, rowSize);
    std::memcpy(sub, row, first);
    for (std::size_t i = kBytes; i < rowSize; ++i)
      sub[i] = static_cast<uint8_t>(row[i] - row[i - kBytes]);
    out[0] = kFilterSub;
    if (y > 0) {
      for (std::size_t i = 0; i < rowSize; ++i) up[i] = static_cast<uint8_t>(row[i] - above[i]);
      if (Cost(up, rowSize) < Cost(sub, rowSize)) {
        out[0] = kFilterUp;
        std::memcpy(sub, up, rowSize);
      }
    }
    std::swap(row, above);
  }
}

void DeflateStrip(const Image& image, int bytesPerPixel, bool last, StripScratch& scratch,
                  Strip& strip) {
  switch (bytesPerPixel) {
    case 1:
      FilterStrip<1>(image, strip, scratch);
      break;
    case 2:
      FilterStrip<2>(image, strip, scratch);
      break;
    case 3:
      FilterStrip<3>(image, strip, scratch);
      break;
    default:
      FilterStrip<4>(image, strip, scratch);
      break;
  }
  const std::vector<uint8_t>& raw = scratch.raw;
  strip.rawSize = raw.size();
  strip.adler = libdeflate_adler32(1, raw.data(), raw.size());
  scratch.compressor.compress(raw, last, strip.deflated);
}

}  // namespace

struct PngEncoder::Scratch : StripScratch {
  using StripScratch::StripScratch;
};

PngEncoder::PngEncoder(const PngWriteOptions& options) : options_(options) {
  CheckLevel(options.compressionLevel);
}

PngEncoder::~PngEncoder() = default;

std::unique_ptr<PngEncoder::Scratch> PngEncoder::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      std::unique_ptr<Scratch> scratch = std::move(spare_.back());
      spare_.pop_back();
      return scratch;
    }
  }
  return std::make_unique<Scratch>(options_.compressionLevel);
}

void PngEncoder::release(std::unique_ptr<Scratch> scratch) {
  std::lock_guard lock(mutex_);
  spare_.push_back(std::move(scratch));
}

std::vector<uint8_t> EncodePng(const Image& image, const PngWriteOptions& options) {
  CheckImage(image, "EncodePng");
  PngEncoder encoder(options);
  return encoder.encode(image);
}

std::vector<uint8_t> PngEncoder::encode(const Image& image) {
  CheckImage(image, "EncodePng");
  // Checksums and lengths count in 32 bits; no strip is larger than one row
  // or kStripBytes.
  if (image.width > kMaxEncodeWidth) {
    throw ImageError(ErrorKind::kBadInput,
                     "cannot encode PNG: " + std::to_string(image.width) + " pixels is too wide");
  }
  // A thread count of its own runs the work in an arena of that size, which
  // shares the process's workers rather than starting threads.
  std::optional<tbb::task_arena> ownArena;
  if (options_.threads > 0) ownArena.emplace(options_.threads);
  tbb::task_arena* const arena = ownArena ? &*ownArena : nullptr;
  int bytesPerPixel = 4;
  std::vector<Strip> strips;
  try {
    bytesPerPixel = BytesPerPixel(image, arena);
    const std::size_t rowSize = static_cast<std::size_t>(image.width) * bytesPerPixel + 1;
    const auto stripRows = static_cast<int32_t>(std::max<std::size_t>(1, kStripBytes / rowSize));
    for (int32_t row = 0; row < image.height; row += stripRows) {
      Strip strip;
      strip.firstRow = row;
      strip.rowCount = std::min(stripRows, image.height - row);
      strips.push_back(std::move(strip));
    }
    // Strips go to the workers as separate tasks; the bytes are the same
    // for any schedule.
    const auto deflate = [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i != last; ++i) {
        std::unique_ptr<Scratch> scratch = acquire();
        DeflateStrip(image, bytesPerPixel, i + 1 == strips.size(), *scratch, strips[i]);
        release(std::move(scratch));
      }
    };
    parallel::ForEachBand<std::size_t>(0, strips.size(), 1, deflate, arena);
  } catch (const std::bad_alloc&) {
    throw ImageError(ErrorKind::kIo, "cannot encode PNG: out of memory");
  } catch (const std::exception& error) {
    throw ImageError(ErrorKind::kIo, std::string("cannot encode PNG: ") + error.what());
  }

  // The zlib stream: header, the strips' deflate data, combined Adler-32.
  std::vector<uint8_t> zlib;
  std::size_t deflatedSize = 0;
  for (const Strip& strip : strips) deflatedSize += strip.deflated.size();
  zlib.reserve(deflatedSize + 6);
  const int level = options_.compressionLevel;
  const uint8_t levelFlag = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const uint8_t method = 0x78;  // deflate, 32 KiB window
  uint8_t flags = static_cast<uint8_t>(levelFlag << 6);
  flags = static_cast<uint8_t>(flags + 31 - (method * 256 + flags) % 31);
  zlib.push_back(method);
  zlib.push_back(flags);
  uLong adler = adler32(0, nullptr, 0);
  for (const Strip& strip : strips) {
    zlib.insert(zlib.end(), strip.deflated.begin(), strip.deflated.end());
    adler = adler32_combine(adler, strip.adler, static_cast<z_off_t>(strip.rawSize));
  }
  PutBigEndian32(zlib, static_cast<uint32_t>(adler));

  std::vector<uint8_t> png(std::begin(kPngSignature), std::end(kPngSignature));
  png.reserve(zlib.size() + zlib.size() / kMaxIdatBytes * 12 + 64);
  std::vector<uint8_t> header;
  PutBigEndian32(header, static_cast<uint32_t>(image.width));
  PutBigEndian32(header, static_cast<uint32_t>(image.height));
  // 8-bit samples, deflate, adaptive filters, progressive off.
  header.insert(header.end(), {8, kColourType[bytesPerPixel], 0, 0, 0});
  PutChunk(png, "IHDR", header.data(), header.size());
  for (std::size_t offset = 0; offset < zlib.size(); offset += kMaxIdatBytes) {
    PutChunk(png, "IDAT", zlib.data() + offset, std::min(kMaxIdatBytes, zlib.size() - offset));
  }
  PutChunk(png, "IEND", nullptr, 0);
  return png;
}

void SavePng(const std::filesystem::path& path, const Image& image,
             const PngWriteOptions& options) {
  const std::vector<uint8_t> bytes = EncodePng(image, options);
  WriteFileAtomically(path, bytes);
}

void SavePng(const std::filesystem::path& path, const Image& image, PngEncoder& encoder) {
  const std::vector<uint8_t> bytes = encoder.encode(image);
  WriteFileAtomically(path, bytes);
}

}  // namespace mosset::imaging
