// Deflate data compressed in independent parts (one per task) that join,
// byte by byte, into one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct libdeflate_compressor;

namespace mosset::imaging {

// Where a complete raw deflate stream ends: the first bit of its final block
// and the bit just past that block (bits counted from the first byte's least
// significant bit, as deflate packs them).
struct DeflateEnd {
  uint64_t finalBlockBit = 0;
  uint64_t endBit = 0;
};

// Walks the blocks of raw deflate data, decoding codes but producing no
// output, up to the block marked final. Nullopt when the data is not a valid
// stream or stops before its final block ends.
std::optional<DeflateEnd> FindDeflateEnd(std::span<const uint8_t> data);

// One compressor at one level (0, stored, to 12), kept for many parts so its
// tables are allocated once. Not for two threads at once.
class DeflatePartCompressor {
 public:
  // Throws std::bad_alloc when the compressor cannot be allocated.
  explicit DeflatePartCompressor(int level);
  ~DeflatePartCompressor();
  DeflatePartCompressor(const DeflatePartCompressor&) = delete;
  DeflatePartCompressor& operator=(const DeflatePartCompressor&) = delete;

  // Replaces `out` with the raw deflate data of `input` as a part of a longer
  // stream. It ends on a byte boundary; unless `last`, its final block is
  // reopened and an empty stored block follows (what zlib's sync flush
  // writes), so the next part continues the stream. Parts joined in order,
  // the last made with `last`, are one valid stream. Throws std::bad_alloc,
  // and std::runtime_error should the compressor's data not walk.
  void compress(std::span<const uint8_t> input, bool last, std::vector<uint8_t>& out);

 private:
  libdeflate_compressor* compressor_;
  std::unique_ptr<uint8_t[]> buffer_;  // libdeflate's output, kept
  std::size_t capacity_ = 0;
};

}  // namespace mosset::imaging
