/*
 * Checks the parser that turns text such as "1-3,5" into frame numbers, and the function that cuts
 * a list into chunks for separate tasks. Both are called directly, without starting the mosset
 * binary. Tables give the expected results, and a final loop checks that the chunks of a list join
 * up without gaps or overlaps.
 */
#include "mosset/app/frame_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mosset/options/errors.h"

namespace mosset::app {

using options::ValueError;

namespace {

using Frames = std::vector<int64_t>;

// Frames keep the order in which they are listed: "10,2,5" is not sorted. In "7-20:4" the steps
// give 7, 11, 15 and 19; the next would be 23, past the end.
TEST(ParseFrameList, ExpandsFramesRangesAndStepsInListedOrder) {
  struct Case {
    const char* text;
    Frames frames;
  };
  const Case cases[] = {
      {"7", {7}},
      {"0", {0}},
      {"3-3", {3}},
      {"1-4", {1, 2, 3, 4}},
      {"0-10:5", {0, 5, 10}},
      {"0-9:4", {0, 4, 8}},  // the step need not land on the end
      {"1-3,5,7-20:4", {1, 2, 3, 5, 7, 11, 15, 19}},
      {"10,2,5", {10, 2, 5}},
      {"999999998-999999999", {999999998, 999999999}},
      {"0-999999999:999999999", {0, 999999999}},  // no overflow past the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFrameList(c.text), c.frames) << c.text;
  }
}

TEST(ParseFrameList, RefusesMalformedEmptyReversedAndRepeatedEntries) {
  struct Case {
    const char* text;
    const char* messagePart;
  };
  // "1-3,2" is refused because the range already contains 2. In "0-20000000" each number is a
  // valid frame, but there are too many of them.
  const Case cases[] = {
      {"", "empty"},
      {"1,,2", "empty entry"},
      {"1,", "empty entry"},
      {"5-3", "reversed"},
      {"1-3:0", "step"},
      {"1-3:", "step"},
      {"1-3:-1", "step"},
      {"4:2", "range"},
      {"-3", "not a frame"},
      {"1-", "not a frame"},
      {"a", "not a frame"},
      {"1.5", "not a frame"},
      {" 1", "not a frame"},
      {"1-2-3", "not a frame"},
      {"+1", "not a frame"},
      {"1000000000", "highest frame"},
      {"1-3,2", "listed twice"},
      {"0-20000000", "more than"},
  };
  for (const Case& c : cases) {
    try {
      ParseFrameList(c.text);
      // Reached only when the parser did not throw.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.messagePart), std::string::npos)
          << c.text << ": " << error.what();
    }
  }
}

// For 10 frames in chunks of 4, chunk 2 starts at 8 and would end at 12, so it is cut to 10. An
// index past the list gives an empty range at its end, even where size times index does not fit in
// 64 bits.
TEST(ChunkOfList, SplitsIntoConsecutiveChunksClampedAtTheEnd) {
  struct Case {
    std::size_t count;
    uint64_t size;
    uint64_t index;
    std::size_t begin, end;
  };
  const Case cases[] = {
      {10, 4, 0, 0, 4},   {10, 4, 1, 4, 8},           {10, 4, 2, 8, 10},  // last chunk clamped
      {10, 4, 3, 10, 10},                                                 // past the end
      {10, 5, 2, 10, 10}, {10, 10, 0, 0, 10},         {10, 100, 0, 0, 10},
      {0, 4, 0, 0, 0},    {10, UINT64_MAX, 0, 0, 10}, {10, 3, UINT64_MAX, 10, 10},
  };
  for (const Case& c : cases) {
    const ChunkRange chunk = ChunkOfList(c.count, c.size, c.index);
    EXPECT_EQ(chunk.begin, c.begin) << c.count << " " << c.size << " " << c.index;
    EXPECT_EQ(chunk.end, c.end) << c.count << " " << c.size << " " << c.index;
  }
  // The chunks of a list cover it exactly once, in order.
  for (uint64_t size = 1; size <= 8; ++size) {
    std::size_t next = 0;
    // The empty chunk ends this loop. With size 8 the chunks end at 8, 16 and 21, and index 3 is
    // empty.
    for (uint64_t index = 0;; ++index) {
      const ChunkRange chunk = ChunkOfList(21, size, index);
      if (chunk.empty()) break;
      EXPECT_EQ(chunk.begin, next);
      next = chunk.end;
    }
    EXPECT_EQ(next, 21u) << size;
  }
}

}  // namespace
}  // namespace mosset::app
