// The host command's shell words and frame widths.
#include "mosset/app/host_command.h"

#include <gtest/gtest.h>

#include "mosset/app/video_encoder.h"

namespace mosset::app {
namespace {

// Quoting and splitting have to be inverses, even for an empty word, a tab or a quote. Plain words
// stay unquoted so that the line is easy to read.
TEST(ShellLine, ReadsBackAsTheSameWords) {
  const std::vector<std::string> words = {"ffmpeg",    "a b", "it's", "$HOME", "`x`",    "*.png",
                                          "tab\there", "",    "!",    "%04d",  "x=1,2:3"};
  EXPECT_EQ(SplitWords(ShellLine(words)), words);
  EXPECT_EQ(ShellQuote("frei0r=filter_name=mosset"), "frei0r=filter_name=mosset");
  EXPECT_EQ(ShellQuote("a|b"), "'a|b'");
}

// 1000 is 62.5 times 16, so it goes up to 63 times 16, or 1008; 1920 is already a multiple and
// stays.
TEST(FfmpegPluginWidth, IsTheNextMultipleOf16) {
  for (const auto& [width, padded] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 16}, {16, 16}, {1000, 1008}, {1080, 1088}, {1366, 1376}, {1920, 1920}}) {
    EXPECT_EQ(FfmpegPluginWidth(width), padded) << width;
  }
}

}  // namespace
}  // namespace mosset::app
