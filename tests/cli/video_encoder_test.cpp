/*
 * Checks the steps from a user's encoder option text and output name to an ffmpeg command line.
 * SplitWords turns the text into words, VideoFormatOf picks the format from the file name, and
 * FfmpegArguments joins its own defaults, the user's words and the output path. No ffmpeg is
 * started: the tests look at returned values alone, and the order of the words matters as much as
 * their presence.
 */
#include "mosset/app/video_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mosset/options/errors.h"

namespace mosset::app {

using options::ValueError;
using options::VideoFormat;
using options::VideoFormatOf;

namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"-crf 20", {"-crf", "20"}},
      {"  -b:v   2M  ", {"-b:v", "2M"}},
      {"-vf 'scale=640:-2, fps=24'", {"-vf", "scale=640:-2, fps=24"}},
      {"-metadata \"title=a \\\"b\\\" c\"", {"-metadata", "title=a \"b\" c"}},
      {"a\\ b", {"a b"}},
      {"'$HOME' `x` ;rm", {"$HOME", "`x`", ";rm"}},  // nothing is expanded or run
      {"x''y", {"xy"}},
      {"''", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitWords(c.text), c.words) << c.text;
  }
  // An open quote or a backslash with nothing after it has to throw, not yield a shortened last
  // word.
  for (const char* bad : {"'open", "\"open", "end\\"}) {
    EXPECT_THROW(SplitWords(bad), ValueError) << bad;
  }
}

TEST(VideoFormatOf, GoesByTheExtensionInAnyCase) {
  EXPECT_EQ(VideoFormatOf("a.mp4"), VideoFormat::kMp4);
  EXPECT_EQ(VideoFormatOf("dir.x/A.MOV"), VideoFormat::kMov);
  EXPECT_EQ(VideoFormatOf("a.webm"), VideoFormat::kWebm);
  EXPECT_EQ(VideoFormatOf("a.Gif"), VideoFormat::kGif);
  EXPECT_EQ(VideoFormatOf("a.png"), VideoFormat::kNone);
  // No dot means no extension, even when the whole name spells one.
  EXPECT_EQ(VideoFormatOf("mp4"), VideoFormat::kNone);
}

TEST(FfmpegArguments, ReadsRawFramesFromStdinAndPutsUserOptionsBeforeTheOutput) {
  VideoSettings settings;
  settings.format = VideoFormat::kMp4;
  settings.width = 321;  // odd: needs padding for 4:2:0
  settings.height = 200;
  settings.framesPerSecond = "24";
  settings.extraOutputArgs = {"-crf", "30"};
  const Words args = FfmpegArguments(settings, "/tmp/.x.partial.mp4");
  // Gives args.size() for a word that is absent, so comparing with the size below tests for
  // presence.
  const auto at = [&](const std::string& word) {
    return std::find(args.begin(), args.end(), word) - args.begin();
  };
  const auto input = at("-i");
  ASSERT_LT(input + 1, static_cast<long>(args.size()));
  EXPECT_EQ(args[input + 1], "-");
  EXPECT_EQ(args[at("-pix_fmt") + 1], "argb");  // the input's pixel order
  EXPECT_EQ(args[at("-s") + 1], "321x200");
  EXPECT_EQ(args[at("-r") + 1], "24");
  EXPECT_LT(at("-s"), input);
  EXPECT_GT(at("libx264"), input);
  EXPECT_NE(at("-vf"), static_cast<long>(args.size()));
  // User options come after our defaults (so they win) and before the file.
  const auto userCrf = std::find(args.begin() + at("libx264"), args.end(), "30") - args.begin();
  EXPECT_EQ(args[userCrf - 1], "-crf");
  EXPECT_EQ(args.back(), "/tmp/.x.partial.mp4");
  EXPECT_EQ(args[args.size() - 2], "mp4");
  // Index size - 3 starts the closing words, which end in mp4 and the path; the user's 30 has to
  // lie before them.
  EXPECT_LT(userCrf, static_cast<long>(args.size()) - 3);
}

}  // namespace
}  // namespace mosset::app
