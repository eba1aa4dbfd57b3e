// Frame lists ("1-3,5,7-20:2") and the split of a list into farm chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace mosset::app {

// Highest frame number and longest list accepted, so a typo such as
// "0-100000000000" is refused instead of exhausting memory.
inline constexpr int64_t kMaxFrameNumber = 999'999'999;
inline constexpr std::size_t kMaxFrameCount = 10'000'000;

// Frames in the order listed. Entries, separated by commas: a frame "N", an
// inclusive range "A-B", or a stepped range "A-B:S" (A, A+S, ... up to B).
// Throws ValueError for an empty or malformed entry, a reversed range, a
// step below 1, a frame listed twice or a list longer than kMaxFrameCount.
std::vector<int64_t> ParseFrameList(std::string_view text);

// The half-open range [begin, end) of list positions that chunk `index`
// (0-based) of `size` frames covers, clamped at the end of a list of `count`
// frames. A chunk past the end has begin == end == count.
struct ChunkRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
};
ChunkRange ChunkOfList(std::size_t count, uint64_t size, uint64_t index);

}  // namespace mosset::app
