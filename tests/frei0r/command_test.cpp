// `mosset command HOST`: every printed line is run by a shell with the real
// ffmpeg, melt or gst-launch-1.0, and what it writes is compared with what
// `mosset render` writes for the same options, frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_runner.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"ffmpeg", "melt", "gst-launch-1.0"}) {
      ASSERT_TRUE(FindOnPath(program)) << program << " is not installed";
    }
  }

  EnvChanges Env() const {
    return {{"FREI0R_PATH", MOSSET_FREI0R_DIR},
            {"GST_REGISTRY", (scratch_ / "gst-registry.bin").string()},
            {"GST_PLUGIN_SYSTEM_PATH", std::nullopt},
            {"MLT_PROFILE", std::nullopt}};
  }

  // Prints the command for args, runs it through sh and returns its stderr.
  std::string RunCommand(const std::string& host, std::vector<std::string> args) {
    args.insert(args.begin(), {"command", host, "-q"});
    const RunResult printed = RunMosset(args, scratch_.path());
    EXPECT_EQ(printed.exitStatus, 0) << printed.err;
    EXPECT_EQ(printed.out.find('\n'), printed.out.size() - 1) << "one line: " << printed.out;
    const RunResult ran = RunProgram("/bin/sh", {"-c", printed.out}, scratch_.path(), Env());
    EXPECT_EQ(ran.exitStatus, 0) << printed.out << ran.err;
    return printed.out;
  }

  void Render(std::vector<std::string> args) {
    args.insert(args.begin(), {"render", "-q"});
    const RunResult run = RunMosset(args, scratch_.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }

  // A picture for --input, of a size that is not a multiple of 16.
  void MakeInput(const std::string& name, const std::string& size) {
    const auto x = size.find('x');
    Render({"--pattern", "crystals", "--size", "40", "--width", size.substr(0, x), "--height",
            size.substr(x + 1), "-o", name});
  }

  // Frames decoded to RGB by ffmpeg, for videos; empty when the file does not decode.
  std::string TryDecodedVideo(const std::string& name, std::string* error = nullptr) {
    const RunResult run = RunProgram(
        *FindOnPath("ffmpeg"),
        {"-v", "error", "-i", name, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, scratch_.path());
    if (error != nullptr) *error = run.err;
    return run.exitStatus == 0 ? run.out : std::string();
  }
  std::string DecodedVideo(const std::string& name) {
    std::string error;
    std::string frames = TryDecodedVideo(name, &error);
    EXPECT_FALSE(frames.empty()) << name << ": " << error;
    return frames;
  }

  ScratchFolder scratch_;
};

struct SequenceCase {
  const char* name;
  const char* host;
  std::vector<std::string> options;  // render options without -o
  std::vector<int> frames;           // the frame numbers both write
  const char* input = nullptr;       // WxH of a picture made for --input
};

TEST_F(CommandTest, EachHostWritesTheFramesOfRender) {
  const SequenceCase cases[] = {
      // 1000 and 1080 are no multiples of 16, 30 fps no whole milliseconds.
      {"ffmpeg, 1000 wide, animated",
       "ffmpeg",
       {"--width", "1000", "--height", "400", "--frames", "0-2", "--evolution-speed", "90"},
       {0, 1, 2}},
      {"ffmpeg, vertical 1080x1920",
       "ffmpeg",
       {"--width", "1080", "--height", "1920", "--pattern", "tubular", "--evolution", "30"},
       {0}},
      {"ffmpeg, a loop's later frames at 29.97 fps",
       "ffmpeg",
       {"--width", "720", "--height", "576", "--pattern", "static-plates-hq", "--loop", "8",
        "--frames", "5-7", "--fps", "30000/1001", "--tiling", "--seed", "7"},
       {5, 6, 7}},
      {"ffmpeg, a mosaic of an input",
       "ffmpeg",
       {"--input", "in.png", "--pattern", "crystallize", "--size", "24"},
       {0},
       "384x216"},
      {"ffmpeg, a grey kind over an input 1366 wide",
       "ffmpeg",
       {"--input", "in.png", "--pattern", "pillow", "--offset", "3.5,-7"},
       {0},
       "1366x200"},
      {"melt, 1000 wide from frame 3",
       "melt",
       {"--width", "1000", "--height", "400", "--frames", "3-5", "--evolution-speed", "90",
        "--pattern", "crystals-hq"},
       {3, 4, 5}},
      {"melt, an animated mosaic of an input",
       "melt",
       {"--input", "in.png", "--pattern", "crystallize", "--frames", "0-1", "--evolution-speed",
        "45", "--invert"},
       {0, 1},
       "1000x300"},
      {"gst, a loop at 1366x768",
       "gst",
       {"--width", "1366", "--height", "768", "--loop", "3", "--pattern", "plates-hq"},
       {0, 1, 2}},
      {"gst, an input from frame 2",
       "gst",
       {"--input", "in.png", "--pattern", "crystallize-hq", "--frames", "2-3", "--evolution-speed",
        "45", "--overflow", "wrap-back"},
       {2, 3},
       "1000x300"},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      if (entry.path().extension() == ".png") fs::remove(entry.path());
    }
    if (c.input != nullptr) MakeInput("in.png", c.input);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-o", "host_####.png"});
    const std::string line = RunCommand(c.host, options);
    options.back() = "render_####.png";
    Render(options);
    for (const int frame : c.frames) {
      char host[32], render[32];
      std::snprintf(host, sizeof host, "host_%04d.png", frame);
      std::snprintf(render, sizeof render, "render_%04d.png", frame);
      ASSERT_TRUE(fs::exists(scratch_ / host)) << host << " not written by\n" << line;
      EXPECT_TRUE(SamePixels(LoadPng(scratch_ / host), LoadPng(scratch_ / render)))
          << "frame " << frame << " differs from mosset render; the command was\n"
          << line;
    }
    std::size_t written = 0;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      written += entry.path().filename().string().starts_with("host_");
    }
    EXPECT_EQ(written, c.frames.size()) << line;
  }
}

TEST_F(CommandTest, OneFileAndVideosHoldTheFramesOfRender) {
  // One PNG, not a sequence.
  RunCommand("melt", {"--width", "300", "--height", "200", "--evolution", "120", "-o", "one.png"});
  Render({"--width", "300", "--height", "200", "--evolution", "120", "-o", "want.png"});
  EXPECT_TRUE(SamePixels(LoadPng(scratch_ / "one.png"), LoadPng(scratch_ / "want.png")));

  // The same encoder settings as render's videos: the decoded frames agree.
  const std::vector<std::string> clip = {"--width",  "320", "--height",          "180",
                                         "--frames", "0-5", "--evolution-speed", "60"};
  for (const char* host : {"ffmpeg", "melt"}) {
    SCOPED_TRACE(host);
    std::vector<std::string> options = clip;
    options.insert(options.end(), {"-o", std::string(host) + ".mp4"});
    RunCommand(host, options);
    // On a loaded machine melt 7.12 now and then exits 0 before its muxer
    // has written the file's index (ffmpeg: "moov atom not found"); the
    // line is right, so it runs once more before the frames are compared.
    if (std::string(host) == "melt" && TryDecodedVideo("melt.mp4").empty()) {
      RunCommand(host, options);
    }
  }
  std::vector<std::string> options = clip;
  options.insert(options.end(), {"-o", "render.mp4"});
  Render(options);
  const std::string want = DecodedVideo("render.mp4");
  ASSERT_EQ(want.size(), std::size_t{320} * 180 * 3 * 6);
  EXPECT_TRUE(DecodedVideo("ffmpeg.mp4") == want) << "ffmpeg";
  EXPECT_TRUE(DecodedVideo("melt.mp4") == want) << "melt";
}

}  // namespace
}  // namespace mosset::cli::testing
