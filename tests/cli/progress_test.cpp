/*
 * Checks that the progress bar fits its terminal and shows the right counts. The reporter writes
 * to a string stream with a given width instead of a real terminal, and Redraws() cuts that output
 * into the lines a user would see one after another. The tests then look at the length of the
 * lines or at the text of the last one.
 */
#include "mosset/app/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace mosset::app {
namespace {

// The bar's redraws as the terminal shows them: the text between carriage
// returns, without the erase-to-end sequence.
std::vector<std::string> Redraws(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output.compare(i, 3, "\033[K") == 0) {
      // Two here and one from the loop skip the three bytes of the erase sequence.
      i += 2;
    } else if (output[i] == '\r' || output[i] == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += output[i];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(ProgressBar, NeverWrapsTheTerminalLine) {
  for (const int columns : {80, 40, 30, 12, 5}) {
    std::ostringstream stream;
    {
      // The inner block destroys the reporter before the stream is read, so anything it may still
      // write is checked as well.
      ProgressReporter progress(ProgressStyle::kBar, stream, 12345, columns);
      for (int64_t frame = 0; frame < 1200; ++frame) progress.frameDone(frame, "f.png", 0.01);
      progress.frameSkipped(1200, "f.png");
      progress.finish();
    }
    const std::vector<std::string> redraws = Redraws(stream.str());
    ASSERT_FALSE(redraws.empty()) << columns;
    for (const std::string& line : redraws) {
      // The line must be shorter than the terminal is wide, which leaves the last column free.
      EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << columns << ": " << line;
    }
    // The counts are what matter most: they stay while there is room.
    if (columns >= 20) {
      EXPECT_NE(redraws.back().find("1201/12345 frames"), std::string::npos) << redraws.back();
    }
  }
}

TEST(ProgressBar, AWideTerminalGetsTheFullBarRateAndTimeLeft) {
  std::ostringstream stream;
  ProgressReporter progress(ProgressStyle::kBar, stream, 4, 120);
  progress.frameDone(0, "f.png", 0.01);
  const std::string last = Redraws(stream.str()).back();
  // One frame of four fills a quarter of the bar: 7 of its 28 cells.
  EXPECT_TRUE(last.starts_with("[#######---------------------] 1/4 frames")) << last;
  EXPECT_NE(last.find(" fps"), std::string::npos) << last;
  EXPECT_NE(last.find(" left"), std::string::npos) << last;
}

}  // namespace
}  // namespace mosset::app
