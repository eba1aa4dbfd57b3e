// `mosset command` without running a host: what it prints and what it
// refuses. The hosts run its lines in tests/frei0r/command_test.cpp.
#include <gtest/gtest.h>

#include "cli_runner.h"

namespace mosset::cli::testing {
namespace {

class CommandVerb : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "command");
    return RunMosset(args, folder_.path());
  }
  ScratchFolder folder_;
};

TEST_F(CommandVerb, PrintsOneLineInTheHostsUnitsAndWritesNothing) {
  const RunResult result = run({"melt", "--size", "96", "--pattern", "Crystals HQ", "--seed",
                                "50000", "-o", "my frames_####.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto has = [&](const std::string& word) {
    return result.out.find(" " + word + " ") != std::string::npos;
  };
  // Size as a fraction of the 1920-wide default layer, the seed as a part
  // of its valid range, the kind as its option word.
  EXPECT_TRUE(has("size=0.050000000000000003")) << result.out;
  EXPECT_TRUE(has("seed=0.5")) << result.out;
  EXPECT_TRUE(has("pattern=crystals-hq")) << result.out;
  // The sequence as the host's printf name.
  EXPECT_TRUE(has("'avformat:my frames_%04d.png'")) << result.out;
  EXPECT_NE(result.err.find("FREI0R_PATH"), std::string::npos) << result.err;
  EXPECT_EQ(folder_.entries(), std::set<std::string>{});
}

TEST_F(CommandVerb, RefusesWhatTheHostCannotDoAndSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {{"vlc", "-o", "a.png"}, "is not a host"},
      {{"ffmpeg", "--frames", "0,2", "-o", "a_#.png"}, "consecutive frames"},
      {{"ffmpeg", "-o", "-"}, "standard output"},
      {{"ffmpeg", "--width", "1000", "--pattern", "crystallize", "-o", "a.png"}, "multiple of 16"},
      {{"gst", "--evolution", "400", "-o", "a.png"}, "0 to 360"},
      {{"melt", "--evolution-speed", "4000", "-o", "a.mp4"}, "3600 degrees"},
      {{"melt", "-o", "a.gif"}, "palette"},
      {{"gst", "--ffmpeg-args", "-an", "-o", "a.mp4"}, "only for ffmpeg"},
      {{"ffmpeg", "--frames", "0-2", "-o", "a.png"}, "frame number"},
      {{"ffmpeg", "--size", "1", "-o", "a.png"}, "outside the valid range"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, 2) << label;
    EXPECT_NE(result.err.find(c.why), std::string::npos) << label << "\n" << result.err;
    EXPECT_EQ(result.out, "") << label;
  }
}

}  // namespace
}  // namespace mosset::cli::testing
