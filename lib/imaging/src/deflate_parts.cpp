// Deflate parts. libdeflate compresses a whole buffer into a complete
// stream whose last block is marked final; to let another part follow, the
// blocks are walked (codes decoded, nothing written) to find that block, its
// final bit is cleared, and an empty stored block brings the data to a byte
// boundary, exactly what a zlib sync flush would end with.
#include "mosset/imaging/deflate_parts.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

namespace mosset::imaging {
namespace {

constexpr int kMaxCodeBits = 15;
constexpr int kFastBits = 10;
constexpr int kLiteralLengthCodes = 288;
constexpr int kDistanceCodes = 32;

// Reads deflate's bit order: each byte from its least significant bit.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  // The next n (at most 32) bits without taking them; bits past the data
  // read as zero, and taking them fails.
  uint32_t peek(int n) {
    refill();
    return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
  }
  bool skip(int n) {
    refill();
    if (n > count_) return false;
    drop(n);
    return true;
  }
  bool read(int n, uint32_t& value) {
    value = peek(n);
    return skip(n);
  }
  // With at least 8 bytes left, one load brings the bits held to 56 or
  // more, enough for a length and a distance with their extra bits, which
  // the *Held calls then take without checks.
  bool farFromEnd() const { return data_.size() - next_ >= 8; }
  void refillWord() {
    uint64_t word;
    std::memcpy(&word, data_.data() + next_, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    buffer_ |= word << count_;
    next_ += static_cast<std::size_t>((63 - count_) >> 3);
    count_ |= 56;
  }
  uint32_t peekHeld(int n) const {
    return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
  }
  void skipHeld(int n) { drop(n); }

  bool alignToByte() { return skip(static_cast<int>((8 - position_ % 8) % 8)); }
  // Whole bytes, from a byte boundary.
  bool skipBytes(std::size_t n) {
    refill();
    const std::size_t buffered = static_cast<std::size_t>(count_) / 8;
    if (n <= buffered) {
      drop(static_cast<int>(n * 8));
      return true;
    }
    drop(count_);
    buffer_ = 0;  // bits of bytes a word load read ahead
    n -= buffered;
    if (n > data_.size() - next_) return false;
    next_ += n;
    position_ += n * 8;
    return true;
  }
  uint64_t position() const { return position_; }

 private:
  void refill() {
    while (count_ <= 56 && next_ < data_.size()) {
      buffer_ |= uint64_t{data_[next_++]} << count_;
      count_ += 8;
    }
  }
  void drop(int n) {
    buffer_ = n >= 64 ? 0 : buffer_ >> n;
    count_ -= n;
    position_ += static_cast<uint64_t>(n);
  }

  std::span<const uint8_t> data_;
  std::size_t next_ = 0;
  uint64_t buffer_ = 0;
  int count_ = 0;  // bits of buffer_ not yet taken
  uint64_t position_ = 0;
};

// A canonical Huffman code: symbols by code length, and a table of the codes
// of up to kFastBits bits indexed by the next bits of the stream.
struct Huffman {
  std::array<uint16_t, kMaxCodeBits + 1> count{};
  std::array<uint16_t, kLiteralLengthCodes> symbol{};
  std::array<uint16_t, 1 << kFastBits> fast{};  // symbol << 4 | length; 0: none
};

// False for an over-subscribed code; an incomplete one is allowed (a
// single distance code, say), its unused codes fail when decoded.
bool BuildHuffman(Huffman& code, const uint8_t* lengths, int symbols) {
  code.count.fill(0);
  for (int s = 0; s < symbols; ++s) ++code.count[lengths[s]];
  code.count[0] = 0;
  int left = 1;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    left = 2 * left - code.count[length];
    if (left < 0) return false;
  }
  std::array<uint16_t, kMaxCodeBits + 2> offset{};
  for (int length = 1; length <= kMaxCodeBits; ++length)
    offset[length + 1] = static_cast<uint16_t>(offset[length] + code.count[length]);
  for (int s = 0; s < symbols; ++s)
    if (lengths[s] != 0) code.symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);

  code.fast.fill(0);
  uint32_t next = 0;  // the canonical code of the next symbol
  int index = 0;
  for (int length = 1; length <= kFastBits; ++length, next <<= 1) {
    for (int k = 0; k < code.count[length]; ++k, ++next, ++index) {
      uint32_t reversed = 0;  // codes are sent from their top bit
      for (int b = 0; b < length; ++b) reversed |= ((next >> b) & 1u) << (length - 1 - b);
      const auto entry = static_cast<uint16_t>(code.symbol[index] << 4 | length);
      for (uint32_t slot = reversed; slot < (1u << kFastBits); slot += 1u << length)
        code.fast[slot] = entry;
    }
  }
  return true;
}

// Held: the bits are known to be there (after refillWord).
template <bool Held>
bool Decode(BitReader& in, const Huffman& code, int& symbol) {
  const uint32_t bits = Held ? in.peekHeld(kMaxCodeBits) : in.peek(kMaxCodeBits);
  const auto take = [&](int n) {
    if constexpr (Held) {
      in.skipHeld(n);
      return true;
    } else {
      return in.skip(n);
    }
  };
  if (const uint16_t entry = code.fast[bits & ((1u << kFastBits) - 1)]; entry != 0) {
    symbol = entry >> 4;
    return take(entry & 15);
  }
  // Longer codes, a bit at a time: first is the first code of each length.
  int value = 0, first = 0, index = 0;
  for (int length = 1; length <= kMaxCodeBits; ++length) {
    value |= static_cast<int>((bits >> (length - 1)) & 1u);
    const int count = code.count[length];
    if (value - count < first) {
      symbol = code.symbol[index + (value - first)];
      return take(length);
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return false;
}

constexpr std::array<uint8_t, 29> kLengthExtraBits{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint8_t, 30> kDistanceExtraBits{0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// One literal, or a length and distance with their extra bits.
template <bool Held>
bool SkipCode(BitReader& in, const Huffman& literals, const Huffman& distances, bool& ended) {
  const auto take = [&](int n) {
    if constexpr (Held) {
      in.skipHeld(n);
      return true;
    } else {
      return in.skip(n);
    }
  };
  int symbol = 0;
  if (!Decode<Held>(in, literals, symbol)) return false;
  if (symbol < 256) return true;
  if (symbol == 256) {
    ended = true;
    return true;
  }
  symbol -= 257;
  if (symbol >= static_cast<int>(kLengthExtraBits.size())) return false;
  if (!take(kLengthExtraBits[symbol])) return false;
  int distance = 0;
  if (!Decode<Held>(in, distances, distance)) return false;
  if (distance >= static_cast<int>(kDistanceExtraBits.size())) return false;
  return take(kDistanceExtraBits[distance]);
}

// A block's codes up to its end-of-block code.
bool SkipCodes(BitReader& in, const Huffman& literals, const Huffman& distances) {
  bool ended = false;
  while (!ended) {
    bool valid;
    if (in.farFromEnd()) {
      in.refillWord();
      valid = SkipCode<true>(in, literals, distances, ended);
    } else {
      valid = SkipCode<false>(in, literals, distances, ended);
    }
    if (!valid) return false;
  }
  return true;
}

bool BuildFixed(Huffman& literals, Huffman& distances) {
  std::array<uint8_t, kLiteralLengthCodes> lengths{};
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.end(), 8);
  std::array<uint8_t, kDistanceCodes> distanceLengths{};
  distanceLengths.fill(5);
  return BuildHuffman(literals, lengths.data(), kLiteralLengthCodes) &&
         BuildHuffman(distances, distanceLengths.data(), kDistanceCodes);
}

bool ReadDynamicCodes(BitReader& in, Huffman& literals, Huffman& distances) {
  uint32_t literalCount = 0, distanceCount = 0, lengthCodeCount = 0;
  if (!in.read(5, literalCount) || !in.read(5, distanceCount) || !in.read(4, lengthCodeCount))
    return false;
  literalCount += 257;
  distanceCount += 1;
  lengthCodeCount += 4;
  if (literalCount > 286 || distanceCount > 30) return false;
  static constexpr std::array<uint8_t, 19> kOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, kLiteralLengthCodes + kDistanceCodes> lengths{};
  for (uint32_t i = 0; i < lengthCodeCount; ++i) {
    uint32_t length = 0;
    if (!in.read(3, length)) return false;
    lengths[kOrder[i]] = static_cast<uint8_t>(length);
  }
  Huffman lengthCode;
  if (!BuildHuffman(lengthCode, lengths.data(), 19)) return false;
  const uint32_t total = literalCount + distanceCount;
  lengths.fill(0);
  for (uint32_t index = 0; index < total;) {
    int symbol = 0;
    if (!Decode<false>(in, lengthCode, symbol)) return false;
    if (symbol < 16) {
      lengths[index++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t repeated = 0;
    uint32_t extra = 0, times = 0;
    if (symbol == 16) {
      if (index == 0 || !in.read(2, extra)) return false;
      repeated = lengths[index - 1];
      times = 3 + extra;
    } else if (symbol == 17) {
      if (!in.read(3, extra)) return false;
      times = 3 + extra;
    } else {
      if (!in.read(7, extra)) return false;
      times = 11 + extra;
    }
    if (index + times > total) return false;
    std::fill_n(lengths.begin() + index, times, repeated);
    index += times;
  }
  if (lengths[256] == 0) return false;  // a block needs its end code
  return BuildHuffman(literals, lengths.data(), static_cast<int>(literalCount)) &&
         BuildHuffman(distances, lengths.data() + literalCount, static_cast<int>(distanceCount));
}

}  // namespace

std::optional<DeflateEnd> FindDeflateEnd(std::span<const uint8_t> data) {
  BitReader in(data);
  Huffman literals, distances;
  for (;;) {
    const uint64_t start = in.position();
    uint32_t final = 0, type = 0;
    if (!in.read(1, final) || !in.read(2, type)) return std::nullopt;
    if (type == 0) {
      uint32_t length = 0, complement = 0;
      if (!in.alignToByte() || !in.read(16, length) || !in.read(16, complement))
        return std::nullopt;
      if (length != (~complement & 0xFFFFu) || !in.skipBytes(length)) return std::nullopt;
    } else if (type == 1 || type == 2) {
      const bool built =
          type == 1 ? BuildFixed(literals, distances) : ReadDynamicCodes(in, literals, distances);
      if (!built || !SkipCodes(in, literals, distances)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (final != 0) return DeflateEnd{start, in.position()};
  }
}

DeflatePartCompressor::DeflatePartCompressor(int level)
    : compressor_(libdeflate_alloc_compressor(level)) {
  if (compressor_ == nullptr) throw std::bad_alloc();
}

DeflatePartCompressor::~DeflatePartCompressor() {
  libdeflate_free_compressor(compressor_);
}

void DeflatePartCompressor::compress(std::span<const uint8_t> input, bool last,
                                     std::vector<uint8_t>& out) {
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor_, input.size());
  // Room for the worst case, never cleared: only what libdeflate writes of
  // it is ever touched.
  if (bound > capacity_) {
    buffer_ = std::unique_ptr<uint8_t[]>(new uint8_t[bound]);
    capacity_ = bound;
  }
  uint8_t* const data = buffer_.get();
  const std::size_t size =
      libdeflate_deflate_compress(compressor_, input.data(), input.size(), data, bound);
  if (size == 0) throw std::runtime_error("libdeflate found no room within its own bound");
  if (last) {
    out.assign(data, data + size);
    return;
  }
  const std::optional<DeflateEnd> end = FindDeflateEnd(std::span(data, size));
  if (!end) throw std::runtime_error("libdeflate's output does not walk as deflate data");
  data[end->finalBlockBit / 8] &= static_cast<uint8_t>(~(1u << (end->finalBlockBit % 8)));
  // Clear what follows the final block in its last byte, then three zero
  // bits (not final, stored) padded to the byte, LEN 0 and NLEN 0xFFFF.
  const auto used = static_cast<std::size_t>((end->endBit + 7) / 8);
  if (const auto tail = static_cast<int>(end->endBit % 8); tail != 0)
    data[used - 1] &= static_cast<uint8_t>((1u << tail) - 1);
  out.assign(data, data + used);
  out.resize(static_cast<std::size_t>((end->endBit + 3 + 7) / 8), 0);
  out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
}

}  // namespace mosset::imaging
