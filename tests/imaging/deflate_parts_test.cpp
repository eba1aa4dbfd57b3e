// Deflate parts compressed one by one must join into a stream that plain
// zlib inflates to the parts' bytes in order, whatever kind of blocks
// libdeflate chose for them.
#include "mosset/imaging/deflate_parts.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mosset::imaging {
namespace {

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& deflated, std::size_t expected) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
  std::vector<uint8_t> out(expected + 64);
  stream.next_in = const_cast<uint8_t*>(deflated.data());
  stream.avail_in = static_cast<uInt>(deflated.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END) << (stream.msg ? stream.msg : "");
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the final block";
  out.resize(out.size() - stream.avail_out);
  inflateEnd(&stream);
  return out;
}

// Data that deflate stores (noise), codes with the fixed code (a few bytes),
// or with codes of its own in one or several blocks.
std::vector<uint8_t> Noise(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}
std::vector<uint8_t> Text(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  static const char* const kWords[] = {"cell ",   "lattice ", "feature ", "point ",
                                       "jitter ", "border\n", "a ",       "of "};
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    const std::string word = kWords[random() % 8];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(size);
  return bytes;
}
std::vector<uint8_t> Ramp(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i / 7) * (i % 13));
  return bytes;
}

TEST(DeflateParts, JoinedPartsInflateToTheWholeAtEveryLevel) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> parts;
  };
  const std::vector<Case> cases = {
      {"one last part", {Text(5000, 1)}},
      {"empty parts", {{}, Text(300, 2), {}, {}}},
      {"tiny parts", {{7}, {1, 2, 3}, {0, 0, 0, 0}, {9}}},
      {"noise, stored blocks", {Noise(70000, 3), Noise(10, 4), Noise(200000, 5)}},
      {"runs of zeros", {std::vector<uint8_t>(300000, 0), std::vector<uint8_t>(65535, 0)}},
      {"many blocks per part",
       {Text(400000, 6), Ramp(350000), Noise(1000, 7), Text(123457, 8), Ramp(3)}},
      {"mixed within a part",
       {[] {
          std::vector<uint8_t> mixed = Text(90000, 9);
          const std::vector<uint8_t> noise = Noise(90000, 10);
          mixed.insert(mixed.end(), noise.begin(), noise.end());
          const std::vector<uint8_t> ramp = Ramp(90000);
          mixed.insert(mixed.end(), ramp.begin(), ramp.end());
          return mixed;
        }(),
        Text(77, 11)}},
  };
  for (const int level : {0, 1, 4, 6, 9, 12}) {
    DeflatePartCompressor compressor(level);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      std::vector<uint8_t> joined, whole, part;
      for (std::size_t i = 0; i < c.parts.size(); ++i) {
        const bool last = i + 1 == c.parts.size();
        compressor.compress(c.parts[i], last, part);
        if (!last) {
          // An open part ends with the empty stored block on a byte boundary.
          ASSERT_GE(part.size(), 5u);
          EXPECT_EQ(std::vector<uint8_t>(part.end() - 4, part.end()),
                    (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));
        }
        joined.insert(joined.end(), part.begin(), part.end());
        whole.insert(whole.end(), c.parts[i].begin(), c.parts[i].end());
      }
      EXPECT_EQ(Inflate(joined, whole.size()), whole);
    }
  }
}

TEST(DeflateParts, FindsTheEndOfACompleteStreamOnly) {
  DeflatePartCompressor compressor(6);
  std::vector<uint8_t> stream;
  compressor.compress(Text(200000, 12), true, stream);
  const std::optional<DeflateEnd> end = FindDeflateEnd(stream);
  ASSERT_TRUE(end.has_value());
  EXPECT_LT(end->finalBlockBit, end->endBit);
  EXPECT_EQ((end->endBit + 7) / 8, stream.size());
  // Cut short, or with a reserved block type, it is not a stream.
  for (const std::size_t keep :
       {std::size_t{0}, std::size_t{1}, stream.size() / 2, stream.size() - 1}) {
    EXPECT_FALSE(FindDeflateEnd(std::span(stream.data(), keep)).has_value()) << keep;
  }
  EXPECT_FALSE(FindDeflateEnd(std::vector<uint8_t>{0x07}).has_value());
  // A final stored block of two bytes; then one whose length and its
  // complement disagree, and one with a byte missing.
  const std::optional<DeflateEnd> stored =
      FindDeflateEnd(std::vector<uint8_t>{0x01, 0x02, 0x00, 0xFD, 0xFF, 1, 2});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->finalBlockBit, 0u);
  EXPECT_EQ(stored->endBit, 56u);
  EXPECT_FALSE(FindDeflateEnd(std::vector<uint8_t>{0x01, 0x02, 0x00, 0xFC, 0xFF, 1, 2}));
  EXPECT_FALSE(FindDeflateEnd(std::vector<uint8_t>{0x01, 0x02, 0x00, 0xFD, 0xFF, 1}));
}

}  // namespace
}  // namespace mosset::imaging
