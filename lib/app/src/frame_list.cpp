/*
 * Turns a frame list such as "1-10:3,20" into frame numbers and works out which part of a list a
 * chunk covers. ParseFrameList walks the comma-separated entries from left to right, has
 * ParseFrameNumber check the numbers in them, and looks for repeats once the list is whole. Bad
 * text ends in a ValueError, so a caller gets a complete list or none. ChunkOfList needs the
 * list's length alone, not its frames.
 */
#include "mosset/app/frame_list.h"

#include <algorithm>
#include <string>

#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"

namespace mosset::app {

using options::ParseInteger;
using options::Quoted;
using options::ValueError;

namespace {

// Digits are checked before ParseInteger sees the text, so a sign, a blank or an empty text is
// refused here. `entry` serves the message.
int64_t ParseFrameNumber(std::string_view text, std::string_view entry) {
  const bool allDigits = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
  const auto number = allDigits ? ParseInteger(text) : std::nullopt;
  if (!number) {
    throw ValueError(
        Quoted(entry) +
        " is not a frame N, a range A-B or a stepped range A-B:S of frames 0 or above");
  }
  if (*number > kMaxFrameNumber) {
    throw ValueError("frame " + std::string(text) + " is above the highest frame " +
                     std::to_string(kMaxFrameNumber));
  }
  return *number;
}

}  // namespace

// Frames come back in the order written: "20,1-10:3" gives 20, 1, 4, 7, 10.
std::vector<int64_t> ParseFrameList(std::string_view text) {
  if (text.empty()) throw ValueError("the frame list is empty");
  std::vector<int64_t> frames;
  const auto add = [&](int64_t frame) {
    if (frames.size() == kMaxFrameCount) {
      throw ValueError("the list holds more than " + std::to_string(kMaxFrameCount) + " frames");
    }
    frames.push_back(frame);
  };

  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view entry =
        text.substr(start, comma == text.npos ? text.npos : comma - start);
    // Catches "1,,2" and also a trailing comma, which leaves an empty last entry.
    if (entry.empty()) throw ValueError("the frame list " + Quoted(text) + " has an empty entry");

    const std::size_t colon = entry.find(':');
    const std::string_view range = entry.substr(0, colon);
    // The first dash splits the range, so "-5" has an empty first number and "1-2-3" a last number
    // of "2-3"; ParseFrameNumber refuses both.
    const std::size_t dash = range.find('-');
    if (dash == range.npos) {
      if (colon != entry.npos) {
        throw ValueError(Quoted(entry) + ": a step belongs to a range A-B:S");
      }
      add(ParseFrameNumber(range, entry));
    } else {
      const int64_t first = ParseFrameNumber(range.substr(0, dash), entry);
      const int64_t last = ParseFrameNumber(range.substr(dash + 1), entry);
      int64_t step = 1;
      if (colon != entry.npos) {
        const std::string_view stepText = entry.substr(colon + 1);
        const auto parsed = stepText.find_first_not_of("0123456789") == stepText.npos
                                ? ParseInteger(stepText)
                                : std::nullopt;
        if (!parsed || *parsed < 1) {
          throw ValueError(Quoted(entry) + ": the step must be a whole number of at least 1");
        }
        step = *parsed;
      }
      if (first > last) {
        throw ValueError("the range " + std::string(range) +
                         " is reversed: its first frame comes after its last");
      }
      // Refuse an oversized range before expanding it.
      const auto rangeCount = static_cast<std::size_t>((last - first) / step + 1);
      // "1-10:3" counts (10 - 1) / 3 + 1 = 4 frames. The subtraction cannot wrap, as `add` never
      // lets the list grow past the limit.
      if (rangeCount > kMaxFrameCount - frames.size()) {
        throw ValueError("the list holds more than " + std::to_string(kMaxFrameCount) + " frames");
      }
      for (int64_t frame = first; frame <= last; frame += step) {
        add(frame);
        if (last - frame < step) break;  // no overflow past `last`
      }
    }
    if (comma == text.npos) break;
    start = comma + 1;
  }
  // A frame listed twice would be rendered twice into the same file. Lists
  // in increasing order (the usual ones) cannot repeat; others are checked
  // on a sorted copy, without a hash set per frame.
  if (std::adjacent_find(frames.begin(), frames.end(), std::greater_equal<>()) != frames.end()) {
    // Sorting brings equal numbers together while `frames` keeps its own order.
    std::vector<int64_t> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
      throw ValueError("frame " + std::to_string(*twice) + " is listed twice");
    }
  }
  return frames;
}

// Half-open range of chunk `index`: 10 frames in chunks of 4 give {0, 4}, {4, 8} and {8, 10}. A
// size of 0 or an index past the last chunk gives an empty range at the end.
ChunkRange ChunkOfList(std::size_t count, uint64_t size, uint64_t index) {
  const uint64_t chunks = size == 0 ? 0 : count / size + (count % size != 0 ? 1 : 0);
  if (index >= chunks) return {count, count};
  // Cannot overflow: an index below `chunks` puts the product below `count`.
  const std::size_t begin = static_cast<std::size_t>(index * size);
  const std::size_t end = count - begin < size ? count : begin + static_cast<std::size_t>(size);
  return {begin, end};
}

}  // namespace mosset::app
