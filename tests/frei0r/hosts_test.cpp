// The frei0r plugins inside the real hosts: ffmpeg (frei0r_src, frei0r),
// melt and gst-launch-1.0, each run as a process on files in a scratch
// folder. Every frame is compared byte for byte with `mosset render` of the
// corresponding options.
//
// Frames are 384 × 216: a width that is a multiple of 16 (ffmpeg 5.1 skews
// other widths), and one on which the plugins' fractions of the width are
// whole pixels (the default Size 0.03125 is 12 px, Offset 50/1920 is 10 px).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace mosset::frei0r::testing {
namespace {

namespace fs = std::filesystem;
using cli::testing::EnvChanges;
using cli::testing::FindOnPath;
using cli::testing::LoadPng;
using cli::testing::ReadFile;
using cli::testing::RunMosset;
using cli::testing::RunProgram;
using cli::testing::RunResult;
using cli::testing::ScratchFolder;
using cli::testing::WriteFile;

constexpr int kWidth = 384;
constexpr int kHeight = 216;
// 331776 bytes: four for each of 384 × 216 pixels. Output cuts every raw file by this number, so
// it fits only runs at the standard size.
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
// Size and Offset at their plugin defaults on a 384-wide frame.
const std::vector<std::string> kDefaultGeometry = {"--size", "12", "--offset", "10,10"};

// The parameters in the order ffmpeg's filter_params fills them, with the
// plugin's defaults written the way ffmpeg takes them.
const std::vector<std::pair<std::string, std::string>> kPositional = {
    {"pattern", "bubbles"},
    {"invert", "n"},
    {"contrast", "0.01"},
    {"overflow", "clip"},
    {"disperse", "0.6666666666666666"},
    {"size", "0.03125"},
    {"offset-x", "0.026041666666666668"},
    {"offset-y", "0.026041666666666668"},
    {"tiling", "n"},
    {"cells-horizontal", "0.003003003003003003"},
    {"cells-vertical", "0.003003003003003003"},
    {"evolution", "0"},
    {"cycle-evolution", "n"},
    {"cycle", "0"},
    {"seed", "0"},
    {"speed", "0.5"},
    {"loop", "0"},
};

// "a|b|c" up to the last parameter that is set, defaults before it.
std::string FilterParams(const std::map<std::string, std::string>& set) {
  // Position is all that tells ffmpeg which parameter a value belongs to, so the gaps before the
  // last set one are filled with defaults. With only invert set to y the result is bubbles|y; with
  // nothing set, last stays 0 and the result is bubbles. A name that kPositional lacks is left out
  // without notice, so a new parameter needs its row there.
  std::size_t last = 0;
  for (std::size_t i = 0; i < kPositional.size(); ++i) {
    if (set.count(kPositional[i].first)) last = i;
  }
  std::string joined;
  for (std::size_t i = 0; i <= last; ++i) {
    const auto found = set.find(kPositional[i].first);
    if (i > 0) joined += '|';
    joined += found != set.end() ? found->second : kPositional[i].second;
  }
  return joined;
}

// melt and gst-launch take name=value words.
std::vector<std::string> NamedParams(const std::map<std::string, std::string>& set) {
  std::vector<std::string> words;
  for (const auto& [name, value] : set) words.push_back(name + "=" + value);
  return words;
}

// A partial frame at the end is dropped, so truncated output shows up as a wrong frame count.
// frameBytes must be above zero, since the loop advances by it.
std::vector<std::string> SplitFrames(const std::string& bytes, std::size_t frameBytes) {
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    frames.push_back(bytes.substr(at, frameBytes));
  }
  return frames;
}

std::string RgbaOf(const host::Image& image) {
  std::string bytes;
  bytes.reserve(image.pixels.size() * 4);
  // Channels are appended one by one, so the string is in red, green, blue, alpha order whatever
  // the layout of Pixel8, as the hosts' rgba output is.
  for (const Pixel8& pixel : image.pixels) {
    bytes += static_cast<char>(pixel.red);
    bytes += static_cast<char>(pixel.green);
    bytes += static_cast<char>(pixel.blue);
    bytes += static_cast<char>(pixel.alpha);
  }
  return bytes;
}

// Index of the first differing byte, for messages.
std::string FirstDifference(const std::string& a, const std::string& b) {
  // The three-iterator std::mismatch reads b for the whole length of a, so unequal sizes have to
  // leave first.
  if (a.size() != b.size()) {
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  }
  const auto where = std::mismatch(a.begin(), a.end(), b.begin());
  const auto offset = static_cast<std::size_t>(where.first - a.begin());
  return "first difference at pixel " + std::to_string(offset / 4) + " byte " +
         std::to_string(offset % 4);
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // The search moves on by one character, so overlapping matches count too: aa is found twice in
  // aaa. The tests use it to show that a message came once and not once a frame.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Runs each host in the scratch folder and compares raw RGBA. Host runs overwrite the same
// out.rgba, so a test has to read Output before its next run; Reference likewise reuses its ref_
// files. GoogleTest builds a new fixture for each test.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"ffmpeg", "melt", "gst-launch-1.0", "gst-inspect-1.0"}) {
      const auto found = FindOnPath(program);
      // A fatal failure in SetUp keeps the test body from running, so a missing program fails the
      // test at once and the programs_.at call in Run finds its entry.
      ASSERT_TRUE(found) << program << " is not installed (scripts/install-deps.sh test)";
      programs_[program] = *found;
    }
    // melt takes frame size and rate from this profile. They have to agree with kFrameBytes and
    // with the 25 fps of Reference, or frames would be cut at the wrong places or drawn for other
    // times.
    WriteFile(scratch_ / "profile",
              "description=test\nframe_rate_num=25\nframe_rate_den=1\nwidth=" +
                  std::to_string(kWidth) + "\nheight=" + std::to_string(kHeight) +
                  "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\n"
                  "display_aspect_num=16\ndisplay_aspect_den=9\ncolorspace=709\n");
  }

  EnvChanges Env() const {
    // The GStreamer registry sits in the scratch folder, so the cached plugin list comes from a
    // scan made in this test, not from the user's own cache.
    return {{"FREI0R_PATH", MOSSET_FREI0R_DIR},
            {"GST_REGISTRY", (scratch_ / "gst-registry.bin").string()},
            {"GST_PLUGIN_SYSTEM_PATH", std::nullopt}};
  }

  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                EnvChanges extra = {}) {
    EnvChanges env = Env();
    for (auto& [name, value] : extra) env[name] = value;
    return RunProgram(programs_.at(program), args, scratch_.path(), env);
  }

  // `mosset render` of frames 0 to count-1 at 25 fps, as RGBA bytes.
  std::vector<std::string> Reference(std::vector<std::string> args, int count = 1,
                                     bool withInput = false) {
    // With an input the picture sets the size, so no --width or --height is given.
    if (!withInput) {
      args.insert(args.end(),
                  {"--width", std::to_string(kWidth), "--height", std::to_string(kHeight)});
    }
    args.insert(args.begin(), {"render", "-q"});
    args.insert(args.end(), {"--fps", "25", "--frames", "0-" + std::to_string(count - 1), "-o",
                             "ref_####.png"});
    const RunResult run = RunMosset(args, scratch_.path());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::vector<std::string> frames;
    for (int frame = 0; frame < count; ++frame) {
      char name[32];
      std::snprintf(name, sizeof name, "ref_%04d.png", frame);
      frames.push_back(RgbaOf(LoadPng(scratch_ / name)));
    }
    return frames;
  }

  // A 384 × 216 test picture with alpha rising from left to right, as PNG
  // (in.png) and as raw RGBA (in.rgba).
  void MakeInput() {
    // geq computes alpha as X*255/W: 0 in the first column and about 254 in column 383. A filter
    // that ignored or lost alpha would therefore show in the comparison.
    const RunResult png = Run(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight),
                   "-frames:v", "1", "-vf",
                   "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/W'", "-y", "in.png"});
    ASSERT_EQ(png.exitStatus, 0) << png.err;
    // The raw copy is made from the decoded PNG, so both files hold the same pixels; the
    // pass-through tests compare host output with it byte for byte.
    WriteFile(scratch_ / "in.rgba", RgbaOf(LoadPng(scratch_ / "in.png")));
  }

  std::vector<std::string> Output(const std::string& name) const {
    return SplitFrames(ReadFile(scratch_ / name), kFrameBytes);
  }

  // Draws with the generator plugin through lavfi and writes raw RGBA to out.rgba, at 25 frames a
  // second as Reference does. The parameters stand inside a filter description, where a colon ends
  // an option and a comma ends a filter, so values must hold neither. For another size than the
  // default, read the file whole and not through Output.
  RunResult FfmpegSource(const std::map<std::string, std::string>& params, int frames,
                         EnvChanges extra = {}, const std::string& size = "384x216") {
    return Run("ffmpeg",
               {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                "frei0r_src=size=" + size +
                    ":framerate=25:filter_name=mosset:filter_params=" + FilterParams(params),
                "-frames:v", std::to_string(frames), "-pix_fmt", "rgba", "-f", "rawvideo", "-y",
                "out.rgba"},
               extra);
  }

  // ffmpeg's filter takes its time from the frames' timestamps: in.png as
  // `frames` frames from frame `first` on, at 25 fps.
  RunResult FfmpegFilterFrom(const std::map<std::string, std::string>& params, int first,
                             int frames) {
    // setpts counts in time base units; for a still picture read at 25 fps one unit is one frame,
    // so PTS+9175 moves the first frame to 367 s. -loop 1 repeats the picture without end and
    // -frames:v stops it.
    return Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-loop", "1", "-framerate", "25",
                          "-i", "in.png", "-vf",
                          "setpts=PTS+" + std::to_string(first) +
                              ",frei0r=filter_name=mosset_fx:filter_params=" + FilterParams(params),
                          "-frames:v", std::to_string(frames), "-pix_fmt", "rgba", "-f", "rawvideo",
                          "-y", "out.rgba"});
  }

  // clip starts with the producer or file name, followed by its properties and any -attach. A
  // negative real_time tells MLT to drop no frames, and its size is the number of rendering
  // threads; a dropped frame would upset the comparison.
  RunResult Melt(std::vector<std::string> clip, int frames, const std::string& realTime,
                 EnvChanges extra = {}) {
    std::vector<std::string> args = {"-silent", "-quiet", "-profile", "profile"};
    // Four words stand before the clip, so its first word has index 4 and the out= inserted below
    // lands at index 5. There it is a property of the clip; after an -attach it would be one of
    // the filter. Six frames give out=5.
    args.insert(args.end(), clip.begin(), clip.end());
    args.insert(args.end(), {"-consumer", "avformat:out.rgba", "f=rawvideo", "vcodec=rawvideo",
                             "pix_fmt=rgba", "an=1", "real_time=" + realTime});
    // The clip's length, which melt counts in frames from 0.
    args.insert(args.begin() + 5, "out=" + std::to_string(frames - 1));
    return Run("melt", args, extra);
  }

  void ExpectFrames(const std::vector<std::string>& got, const std::vector<std::string>& want,
                    const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what << ": frame count";
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing two frames of binary data;
      // FirstDifference names the place and is evaluated only on failure.
      EXPECT_TRUE(got[i] == want[i]) << what << ": frame " << i << " differs from mosset render, "
                                     << FirstDifference(got[i], want[i]);
    }
  }

  ScratchFolder scratch_;
  std::map<std::string, fs::path> programs_;
};

// ---------------------------------------------------------------- ffmpeg

struct SourceCase {
  const char* name;
  std::map<std::string, std::string> params;  // plugin values
  std::vector<std::string> render;            // the same frame for mosset render
  int frames = 1;
};

// The two option lists state one picture in different units. Lengths are fractions of the width,
// offset-y too: 0.0625 of 384 is 24 px. Contrast is multiplied by 10000, disperse by 1.5,
// evolution by 360 degrees and seed by 100000. Cells count from 1 over 999 steps, so 5/999 is 6.
// Speed is still at 0.5 and gains 20 revolutions a second per unit: 0.75 is 5 revolutions, or 1800
// degrees.
const std::vector<SourceCase> kSourceCases = {
    {"defaults", {}, {"--size", "12", "--offset", "10,10"}},
    {"grey settings",
     {{"pattern", "plates-hq"},
      {"invert", "y"},
      {"contrast", "0.02"},
      {"overflow", "wrap-back"},
      {"disperse", "0.5"},
      {"size", "0.0625"},
      {"offset-x", "0.125"},
      {"offset-y", "0.0625"}},
     {"--pattern", "plates-hq", "--invert", "on", "--contrast", "200", "--overflow", "wrap-back",
      "--disperse", "0.75", "--size", "24", "--offset", "48,24"}},
    {"tiling and seed",
     {{"pattern", "13"},
      {"size", "0.05"},
      {"tiling", "y"},
      {"cells-horizontal", "0.005005005005005005"},
      {"cells-vertical", "0.002002002002002002"},
      {"seed", "0.00042"}},
     {"--pattern", "tubular", "--size", "19.2", "--offset", "10,10", "--tiling", "on",
      "--cells-horizontal", "6", "--cells-vertical", "3", "--seed", "42"}},
    // The source's layer is the command's built-in picture.
    {"crystallize of the layer",
     {{"pattern", "crystallize"}, {"size", "0.0625"}},
     {"--pattern", "crystallize", "--size", "24", "--offset", "10,10"}},
    // ffmpeg passes milliseconds: frame 3 at 25 fps arrives as 120.
    {"speed",
     {{"pattern", "crystals"}, {"evolution", "0.125"}, {"speed", "0.75"}},
     {"--pattern", "crystals", "--size", "12", "--offset", "10,10", "--evolution", "45",
      "--evolution-speed", "1800"},
     4},
};

TEST_F(HostTest, FfmpegSourceFramesEqualTheCommand) {
  for (const SourceCase& c : kSourceCases) {
    SCOPED_TRACE(c.name);
    const RunResult run = FfmpegSource(c.params, c.frames);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // A speed without a loop is told, once, from when on it cannot draw.
    if (c.params.count("speed")) {
      EXPECT_EQ(Count(run.err, "mosset frei0r plugin:"), 1u) << run.err;
      EXPECT_NE(run.err.find("leaves the range an angle holds at 18.2 s"), std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
    // In the speed case the four frames stand at 45, 117, 189 and 261 degrees, 72 apart, so a
    // wrong time unit or rate would show from frame 1 on.
    ExpectFrames(Output("out.rgba"), Reference(c.render, c.frames), c.name);
  }
}

TEST_F(HostTest, FfmpegDefaultsOnA1920WideFrameAreTheModuleDefaults) {
  // At 1920 the default fractions come to 60 px for size and 50 px for the offsets, and the
  // command gets no drawing options, so its own defaults are what is compared. Output does not fit
  // this frame size, hence the whole file is read.
  const RunResult run = FfmpegSource({}, 1, {}, "1920x1080");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const RunResult render = RunMosset({"render", "-q", "-o", "ref.png"}, scratch_.path());
  ASSERT_EQ(render.exitStatus, 0) << render.err;
  const std::string got = ReadFile(scratch_ / "out.rgba");
  const std::string want = RgbaOf(LoadPng(scratch_ / "ref.png"));
  EXPECT_TRUE(got == want) << FirstDifference(got, want);
}

TEST_F(HostTest, FfmpegLoopRepeatsAfterItsSecondsWhateverTheSpeed) {
  // 0.02 is a two-second loop: 50 frames at 25 fps.
  const RunResult run =
      FfmpegSource({{"pattern", "crystals"}, {"speed", "0.9"}, {"loop", "0.02"}}, 51);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto frames = Output("out.rgba");
  // Frame 50, at 2 s, is the first one of the second round, so 51 frames are needed to see the
  // repeat; the count is checked before indexing.
  ASSERT_EQ(frames.size(), 51u);
  EXPECT_TRUE(frames[50] == frames[0]) << FirstDifference(frames[50], frames[0]);
  // Without this check a picture that stood still would pass as a loop.
  EXPECT_FALSE(frames[13] == frames[0]);
  // The reference is given no speed at all: matching it shows that loop overrides the 0.9.
  // Fourteen frames reach frame 13, about a quarter of the way round.
  const auto reference =
      Reference({"--pattern", "crystals", "--size", "12", "--offset", "10,10", "--loop", "50"}, 14);
  EXPECT_TRUE(frames[0] == reference[0]) << FirstDifference(frames[0], reference[0]);
  EXPECT_TRUE(frames[13] == reference[13]) << FirstDifference(frames[13], reference[13]);
}

struct FilterCase {
  const char* name;
  std::map<std::string, std::string> params;
  std::vector<std::string> render;
};

const std::vector<FilterCase> kFilterCases = {
    {"crystallize",
     {{"pattern", "crystallize"}, {"size", "0.0625"}},
     {"--pattern", "crystallize", "--size", "24", "--offset", "10,10"}},
    {"crystallize hq",
     {{"pattern", "crystallize-hq"}, {"size", "0.05"}},
     {"--pattern", "crystallize-hq", "--size", "19.2", "--offset", "10,10"}},
    // A grey kind takes the frame's alpha, which rises across this one.
    {"grey kind follows alpha",
     {{"pattern", "pillow"}},
     {"--pattern", "pillow", "--size", "12", "--offset", "10,10"}},
};

TEST_F(HostTest, FfmpegFilterEqualsTheCommandOnTheSameFrame) {
  MakeInput();
  for (const FilterCase& c : kFilterCases) {
    SCOPED_TRACE(c.name);
    const RunResult run =
        Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", "in.png", "-vf",
                       "frei0r=filter_name=mosset_fx:filter_params=" + FilterParams(c.params),
                       "-pix_fmt", "rgba", "-f", "rawvideo", "-y", "out.rgba"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    std::vector<std::string> args = c.render;
    args.insert(args.end(), {"--input", "in.png"});
    ExpectFrames(Output("out.rgba"), Reference(args, 1, true), c.name);
  }
}

// ---------------------------------------------------------------- melt

TEST_F(HostTest, MeltSourceAndFilterClipsEqualTheCommand) {
  MakeInput();
  const std::vector<std::string> animated = {"--evolution-speed", "1800"};
  // One thread, then four: with four, MLT may ask for frames side by side, and each must still be
  // drawn for its own time.
  for (const std::string realTime : {"-1", "-4"}) {
    SCOPED_TRACE("real_time=" + realTime);
    RunResult run =
        Melt({"frei0r.mosset", "pattern=Crystals HQ", "size=0.0625", "speed=0.75"}, 6, realTime);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ExpectFrames(Output("out.rgba"),
                 Reference({"--pattern", "crystals-hq", "--size", "24", "--offset", "10,10",
                            "--evolution-speed", "1800"},
                           6),
                 "source");

    run = Melt({"in.png", "-attach", "frei0r.mosset_fx", "pattern=crystallize", "size=0.0625",
                "speed=0.75"},
               6, realTime);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    ExpectFrames(Output("out.rgba"),
                 Reference({"--input", "in.png", "--pattern", "crystallize", "--size", "24",
                            "--offset", "10,10", "--evolution-speed", "1800"},
                           6, true),
                 "filter");
  }
}

// threads=0 makes MLT call one instance on horizontal slices at once; the
// plugin cannot know where a slice lies, so the frame is a stack of equal
// bands, each the top of the pattern (what docs/hosts.md warns about).
TEST_F(HostTest, MeltSlicedRenderingStacksEqualBands) {
  const RunResult run = Melt({"frei0r.mosset", "threads=0", "pattern=crystals"}, 1, "-1");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto frames = Output("out.rgba");
  ASSERT_EQ(frames.size(), 1u);
  const std::string& frame = frames[0];
  const std::size_t rowBytes = std::size_t{kWidth} * 4;
  // The slice height: the smallest divisor of the height whose bands repeat.
  int slice = kHeight;
  for (int rows = 1; rows < kHeight; ++rows) {
    if (kHeight % rows != 0) continue;
    const std::size_t bandBytes = rows * rowBytes;
    bool repeats = true;
    // The first band is the measure for the others. With 54 rows a band is 82944 bytes and three
    // further ones are compared.
    for (std::size_t at = bandBytes; repeats && at < frame.size(); at += bandBytes) {
      repeats = frame.compare(at, bandBytes, frame, 0, bandBytes) == 0;
    }
    if (repeats) {
      slice = rows;
      break;
    }
  }
  // The band is rendered at slice height but full width, so the default fractions still give 12 px
  // and 10 px.
  const RunResult band = RunMosset(
      {"render", "-q", "--pattern", "crystals", "--size", "12", "--offset", "10,10", "--width",
       std::to_string(kWidth), "--height", std::to_string(slice), "-o", "band.png"},
      scratch_.path());
  ASSERT_EQ(band.exitStatus, 0) << band.err;
  const std::string want = RgbaOf(LoadPng(scratch_ / "band.png"));
  EXPECT_TRUE(frame.compare(0, want.size(), want) == 0) << "slice of " << slice << " rows";
}

// ---------------------------------------------------------------- GStreamer

TEST_F(HostTest, GstreamerElementsEqualTheCommand) {
  MakeInput();
  // num-buffers ends the stream after four frames; without it the source would run on and
  // gst-launch would not return.
  std::vector<std::string> source = {"-q", "frei0r-src-mosset", "num-buffers=4"};
  for (const auto& word : NamedParams({{"pattern", "plates"},
                                       {"disperse", "0.5"},
                                       {"evolution", "0.25"},
                                       {"speed", "0.75"}})) {
    // gst-launch gives name=value words to the element before them, so they have to come ahead of
    // the first exclamation mark.
    source.push_back(word);
  }
  // The caps fix size, format and rate, which the source otherwise negotiates; the bytes in
  // out.rgba have no header to tell them.
  source.insert(source.end(), {"!", "video/x-raw,format=RGBA,width=384,height=216,framerate=25/1",
                               "!", "filesink", "location=out.rgba"});
  RunResult run = Run("gst-launch-1.0", source);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  ExpectFrames(Output("out.rgba"),
               Reference({"--pattern", "plates", "--disperse", "0.75", "--size", "12", "--offset",
                          "10,10", "--evolution", "90", "--evolution-speed", "1800"},
                         4),
               "source");

  // in.rgba is headerless, so rawvideoparse is told its layout. The file holds exactly one frame,
  // and filesink writes over the source run's output, which has been checked by now.
  run = Run("gst-launch-1.0",
            {"-q", "filesrc", "location=in.rgba", "!", "rawvideoparse", "width=384", "height=216",
             "format=rgba", "framerate=25/1", "!", "frei0r-filter-mosset-fx",
             "pattern=crystallize-hq", "size=0.0625", "!", "filesink", "location=out.rgba"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  ExpectFrames(Output("out.rgba"),
               Reference({"--input", "in.png", "--pattern", "crystallize-hq", "--size", "24",
                          "--offset", "10,10"},
                         1, true),
               "filter");
}

TEST_F(HostTest, GstreamerWarnsAboutAValueOutsideTheUnitRange) {
  // GStreamer checks the declared [0, 1] itself: it warns and keeps the
  // previous value, so the plugin never sees 1.5.
  const RunResult run =
      Run("gst-launch-1.0",
          {"-q", "frei0r-src-mosset", "num-buffers=1", "size=1.5", "!",
           "video/x-raw,format=RGBA,width=384,height=216", "!", "filesink", "location=out.rgba"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("out of range for property 'size'"), std::string::npos) << run.err;
  ExpectFrames(Output("out.rgba"), Reference(kDefaultGeometry), "default size kept");
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
  const char* name;
  std::string host;  // "ffmpeg" or "melt"
  std::map<std::string, std::string> params;
  EnvChanges env;
  std::string message;
};

// The host must survive a plugin that cannot draw: it exits with 0, gets transparent frames and
// passes on one message for three frames. Bad text goes through ffmpeg, whereas out-of-range
// numbers go through melt. A size of 0.001 is 0.384 px at this width, below the 2 px minimum.
TEST_F(HostTest, AnUnusableValueOrModuleIsReportedOnceAndNothingIsDrawn) {
  const std::vector<ErrorCase> cases = {
      {"bad pattern text", "ffmpeg", {{"pattern", "dots"}}, {}, "\"dots\" is not a choice"},
      {"outside 0 to 1 (melt passes it on)",
       "melt",
       {{"contrast", "1.5"}},
       {},
       "contrast 1.5 is outside 0 to 1"},
      {"size outside its pixel range", "melt", {{"size", "0.001"}}, {}, "outside 2 to 2000 px"},
      {"module not found",
       "ffmpeg",
       {},
       {{"MOSSET_MODULE", "/nonexistent/libmosset.so"}},
       "libmosset.so was not found"},
  };
  const std::string transparent(kFrameBytes, '\0');
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> clip = {"frei0r.mosset"};
    for (const auto& word : NamedParams(c.params)) clip.push_back(word);
    const RunResult run =
        c.host == "ffmpeg" ? FfmpegSource(c.params, 3, c.env) : Melt(clip, 3, "-1", c.env);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(Count(run.err, "mosset frei0r plugin:"), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    const auto frames = Output("out.rgba");
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& frame : frames) EXPECT_TRUE(frame == transparent);
  }
}

TEST_F(HostTest, TheFilterPassesItsInputThroughWhenItCannotDraw) {
  MakeInput();
  const RunResult run =
      Run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-i", "in.png", "-vf",
                     "frei0r=filter_name=mosset_fx:filter_params=" +
                         FilterParams({{"pattern", "crystallize"}, {"speed", "7"}}),
                     "-pix_fmt", "rgba", "-f", "rawvideo", "-y", "out.rgba"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("speed 7 is outside 0 to 1"), std::string::npos) << run.err;
  // The whole file is compared, so the colours, the alpha and the count of one frame all have to
  // match the input.
  EXPECT_TRUE(ReadFile(scratch_ / "out.rgba") == ReadFile(scratch_ / "in.rgba"));
}

// ---------------------------------------------------------------- time

TEST_F(HostTest, ALoopRepeatsExactlyFarIntoATimeline) {
  // A 4-second loop from 180 degrees: at 367 s (frame 9175, 91 loops and 3 s
  // in) an evolution that was not wrapped would no longer fit an angle, and
  // within the loop it passes a whole revolution, where the angle wraps too.
  MakeInput();
  // 9175 frames at 25 fps are 367 s. The loop value 0.04 is 4 s, or 100 frames, and 9175 leaves 75
  // when divided by 100, so the command's frames 75 to 77 are the ones to match.
  const RunResult run =
      FfmpegFilterFrom({{"pattern", "crystals"}, {"evolution", "0.5"}, {"loop", "0.04"}}, 9175, 3);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const RunResult render = RunMosset(
      {"render", "-q",       "--input",  "in.png",      "--pattern", "crystals",    "--size",
       "12",     "--offset", "10,10",    "--evolution", "180",       "--loop",      "100",
       "--fps",  "25",       "--frames", "75-77",       "-o",        "ref_####.png"},
      scratch_.path());
  ASSERT_EQ(render.exitStatus, 0) << render.err;
  std::vector<std::string> reference;
  for (const char* name : {"ref_0075.png", "ref_0076.png", "ref_0077.png"})
    reference.push_back(RgbaOf(LoadPng(scratch_ / name)));
  ExpectFrames(Output("out.rgba"), reference, "frames 9175 to 9177 as the command's 75 to 77");
}

TEST_F(HostTest, ASpeedSaysWhenItsFramesEndAndIsToldOnce) {
  // Five revolutions a second leave the angle's range at 18.2 s, between
  // frames 455 and 456; fifty frames from 454 on.
  MakeInput();
  // At 1800 degrees a second frame 455 is at 18.2 s and 32760 degrees, and frame 456 at 18.24 s
  // and 32832 degrees, beyond the range.
  const RunResult run = FfmpegFilterFrom({{"speed", "0.75"}}, 454, 50);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(Count(run.err, "mosset frei0r plugin:"), 1u) << run.err;
  EXPECT_NE(run.err.find("at 18.2 s: frames from then on are left undrawn"), std::string::npos)
      << run.err;
  const auto frames = Output("out.rgba");
  ASSERT_EQ(frames.size(), 50u);
  const std::string input = ReadFile(scratch_ / "in.rgba");
  EXPECT_FALSE(frames[0] == input);
  EXPECT_FALSE(frames[1] == input);
  // Index 0 is frame 454, so index 2 is frame 456, from which on the filter hands its input
  // through.
  for (std::size_t i = 2; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == input) << i;
}

TEST_F(HostTest, TheTimeUnitCanBeNamedAndIsToldUnderDebug) {
  // Speed 0.5 + 1/1024 is 0.01953125 revolutions (7.03125 degrees) a
  // second; ffmpeg's frame k comes at 40 k.
  struct Case {
    const char* name;
    // Value for MOSSET_FREI0R_TIME_UNIT; std::nullopt stands for the case where the plugin finds
    // the unit itself.
    std::optional<std::string> unit;
    std::string told;
    std::string speed;  // the command's degrees per second at 25 fps
  };
  // Reading ffmpeg's 40 as seconds makes the pattern turn a thousand times faster: frame 1 is then
  // at 40 s × 7.03125 = 281.25 degrees, the same as 7031.25 degrees a second for 0.04 s. The speed
  // is this low so that even frame 2, taken as 80 s, stays at 562.5 degrees, inside the angle's
  // range. An unknown word falls back to milliseconds.
  const Case cases[] = {
      {"detected", std::nullopt, "time in milliseconds: ffmpeg's filters pass milliseconds",
       "7.03125"},
      {"named seconds", "seconds", "time in seconds: MOSSET_FREI0R_TIME_UNIT=seconds", "7031.25"},
      {"named milliseconds", "milliseconds",
       "time in milliseconds: MOSSET_FREI0R_TIME_UNIT=milliseconds", "7.03125"},
      {"a word it does not know", "minutes",
       "MOSSET_FREI0R_TIME_UNIT=minutes is neither seconds nor milliseconds", "7.03125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run =
        FfmpegSource({{"pattern", "crystals"}, {"speed", "0.5009765625"}}, 3,
                     {{"MOSSET_DEBUG", "1"}, {"MOSSET_FREI0R_TIME_UNIT", c.unit}});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(Count(run.err, c.told), 1u) << run.err;
    ExpectFrames(Output("out.rgba"),
                 Reference({"--pattern", "crystals", "--size", "12", "--offset", "10,10",
                            "--evolution-speed", c.speed},
                           3),
                 c.name);
  }
}

TEST_F(HostTest, FfmpegWarnsOnceAboutAWidthItMayLayOutSkewed) {
  // 1366 leaves 6 and 1080 leaves 8 when divided by 16, so both should warn; 1920 divides evenly
  // and should not.
  for (const std::string size : {"1366x768", "1080x1920", "1920x1080"}) {
    SCOPED_TRACE(size);
    const std::string width = size.substr(0, size.find('x'));
    const RunResult run = FfmpegSource({}, 2, {}, size);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    if (std::stoi(width) % 16 == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(Count(run.err, "mosset frei0r plugin:"), 1u) << run.err;
      EXPECT_NE(run.err.find("this " + width + "-wide frame may come out skewed"),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find("`mosset command ffmpeg`"), std::string::npos) << run.err;
    }
  }
}

// ---------------------------------------------------------------- the module file

// The plugins' parameters by position, as ffmpeg numbers them: frozen, so
// that no position in a user's filter_params ever changes its meaning.
TEST_F(HostTest, ParameterPositionsAreFrozenWithOrWithoutAModule) {
  // The whole list is compared in order, so inserting, renaming or moving a parameter fails, and
  // so does adding one at the end until its row is added here and in kPositional.
  const std::vector<std::pair<std::string, std::string>> kTypes = {
      {"pattern", "string"},
      {"invert", "boolean"},
      {"contrast", "float"},
      {"overflow", "string"},
      {"disperse", "float"},
      {"size", "float"},
      {"offset-x", "float"},
      {"offset-y", "float"},
      {"tiling", "boolean"},
      {"cells-horizontal", "float"},
      {"cells-vertical", "float"},
      {"evolution", "float"},
      {"cycle-evolution", "boolean"},
      {"cycle", "float"},
      {"seed", "float"},
      {"speed", "float"},
      {"loop", "float"},
  };
  // A copy cut to 20000 bytes stands for a module that cannot be loaded: the plugins have to list
  // the same parameters without its help.
  WriteFile(scratch_ / "cut.so", ReadFile(MOSSET_MODULE_FILE).substr(0, 20000));
  for (const std::string& module : {std::string(MOSSET_MODULE_FILE), std::string("cut.so")}) {
    for (const char* service : {"producer=frei0r.mosset", "filter=frei0r.mosset_fx"}) {
      SCOPED_TRACE(module + " " + std::string(service));
      const RunResult query =
          Run("melt", {"-query", service}, {{"MOSSET_MODULE", (scratch_ / module).string()}});
      ASSERT_EQ(query.exitStatus, 0) << query.err;
      std::vector<std::pair<std::string, std::string>> listed;
      const std::regex field(R"(^\s+- identifier: (\d+)|^\s+(title|type): (.*)$)");
      std::istringstream lines(query.out);
      for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, field)) continue;
        if (match[1].matched) {
          // Identifiers must run from 0 without gaps; listed.size() is the number of entries so
          // far, which is the next number.
          EXPECT_EQ(std::stoul(match[1]), listed.size()) << line;
          listed.emplace_back();
        } else if (!listed.empty()) {
          (match[2] == "title" ? listed.back().first : listed.back().second) = match[3];
        }
      }
      EXPECT_EQ(listed, kTypes);
    }
  }
}

TEST_F(HostTest, ADamagedModuleIsRefusedAndNoHostGoesDown) {
  const std::string module = ReadFile(MOSSET_MODULE_FILE);
  const std::string transparent(kFrameBytes, '\0');
  // Three cut lengths, the last 1048576 bytes. substr stops at the end of the string, so the
  // module has to be longer than that for the last copy to be a damaged one.
  for (const std::size_t size : {std::size_t{3000}, std::size_t{20000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    WriteFile(scratch_ / "libmosset.so", module.substr(0, size));
    const EnvChanges env = {{"MOSSET_MODULE", (scratch_ / "libmosset.so").string()}};
    const std::string refused = "not a loadable shared object: the file is cut short";

    // The command has nothing to fall back on and must fail with status 2, while the hosts below
    // go on and exit with 0.
    const RunResult about = RunMosset({"about"}, scratch_.path(), env);
    EXPECT_EQ(about.exitStatus, 2) << about.err;
    EXPECT_NE(about.err.find(refused), std::string::npos) << about.err;

    const RunResult ffmpeg = FfmpegSource({}, 2, env);
    ASSERT_EQ(ffmpeg.exitStatus, 0) << ffmpeg.err;
    EXPECT_EQ(Count(ffmpeg.err, refused), 1u) << ffmpeg.err;
    for (const auto& frame : Output("out.rgba")) EXPECT_TRUE(frame == transparent);

    MakeInput();
    const RunResult melt = Melt({"in.png", "-attach", "frei0r.mosset_fx"}, 2, "-1", env);
    ASSERT_EQ(melt.exitStatus, 0) << melt.err;
    EXPECT_EQ(Count(melt.err, refused), 1u) << melt.err;
    for (const auto& frame : Output("out.rgba"))
      EXPECT_TRUE(frame == ReadFile(scratch_ / "in.rgba"));

    // GStreamer's scanner loads every frei0r plugin into one process: a
    // crash there would hide every other vendor's elements too.
    EnvChanges scan = env;
    scan["FREI0R_PATH"] = std::string(MOSSET_FREI0R_DIR) + ":/usr/lib/frei0r-1";
    // GStreamer skips the scan if its cached registry still looks current, so the file from the
    // previous round is removed to have the plugins loaded again.
    std::filesystem::remove(scratch_ / "gst-registry.bin");
    const RunResult inspect = Run("gst-inspect-1.0", {"frei0r"}, scan);
    ASSERT_EQ(inspect.exitStatus, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("frei0r-src-mosset"), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find("frei0r-filter-mosset-fx"), std::string::npos) << inspect.out;
    if (fs::exists("/usr/lib/frei0r-1/3dflippo.so")) {
      EXPECT_NE(inspect.out.find("frei0r-filter-3dflippo"), std::string::npos) << inspect.out;
    }
  }
}

// ---------------------------------------------------------------- Kdenlive

struct HostParam {
  std::string type;  // string, boolean, float
  std::string defaultValue;
};

// The parameters as `melt -query` reports them, by name.
std::map<std::string, HostParam> MeltParams(const std::string& yaml,
                                            std::vector<std::string>& order) {
  std::map<std::string, HostParam> params;
  std::string current;
  std::istringstream lines(yaml);
  // Matches indented lines only and takes off surrounding quotes. A title opens a parameter, and
  // the type and default lines after it belong to that one until the next title; those ahead of
  // any title are ignored.
  const std::regex field(R"(^\s+(title|type|default): \"?(.*?)\"?$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, field)) continue;
    if (match[1] == "title") {
      current = match[2];
      order.push_back(current);
    } else if (!current.empty()) {
      (match[1] == "type" ? params[current].type : params[current].defaultValue) = match[2];
    }
  }
  return params;
}

std::string Attribute(const std::string& element, const std::string& name) {
  std::smatch match;
  // The space in front keeps name from matching the end of a longer attribute name. A missing
  // attribute gives an empty string. name goes into the pattern as it is, so it must hold no regex
  // characters.
  const std::regex pattern(" " + name + "=\"([^\"]*)\"");
  return std::regex_search(element, match, pattern) ? match[1].str() : std::string();
}

TEST_F(HostTest, KdenliveFilesNameThePluginsParametersWithTheirKinds) {
  // Maps Kdenlive's parameter types to MLT's. A type missing here makes kinds.at throw, which
  // fails the test, so a new kind of control needs a row.
  const std::map<std::string, std::string> kinds = {
      {"list", "string"}, {"bool", "boolean"}, {"animated", "float"}};
  for (const auto& [file, service] : std::vector<std::pair<std::string, std::string>>{
           {"generators/mosset.xml", "producer=frei0r.mosset"},
           {"effects/mosset_fx.xml", "filter=frei0r.mosset_fx"}}) {
    SCOPED_TRACE(file);
    const RunResult query = Run("melt", {"-query", service});
    ASSERT_EQ(query.exitStatus, 0) << query.err;
    std::vector<std::string> order;
    const auto plugin = MeltParams(query.out, order);
    // In the order ffmpeg's filter_params relies on.
    std::vector<std::string> expected;
    for (const auto& [name, value] : kPositional) expected.push_back(name);
    EXPECT_EQ(order, expected);

    const std::string xml = ReadFile(fs::path(MOSSET_KDENLIVE_DIR) / file);
    const std::regex parameter(R"(<parameter [^>]*>)");
    std::vector<std::string> named;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), parameter);
         it != std::sregex_iterator(); ++it) {
      const std::string element = it->str();
      const std::string name = Attribute(element, "name");
      named.push_back(name);
      SCOPED_TRACE(name);
      ASSERT_TRUE(plugin.count(name)) << "not a parameter of the plugin";
      const HostParam& host = plugin.at(name);
      EXPECT_EQ(kinds.at(Attribute(element, "type")), host.type);
      const std::string shown = Attribute(element, "default");
      if (host.type == "float") {
        // Kdenlive hands MLT the default as it stands.
        EXPECT_NEAR(std::stod(shown), std::stod(host.defaultValue), 1e-6);  // melt prints 6 digits
      } else if (host.type == "string") {
        // An option word of the list; the plugin's default is that choice's name.
        std::vector<std::string> values, names;
        // Option words are separated by semicolons and their display names by commas; equal
        // positions belong together.
        std::stringstream list(Attribute(element, "paramlist"));
        for (std::string v; std::getline(list, v, ';');) values.push_back(v);
        // Searching from this element on finds its own paramlistdisplay; from the start of the
        // file it would be the first one each time.
        const std::string rest = xml.substr(static_cast<std::size_t>(it->position()));
        std::smatch display;
        ASSERT_TRUE(std::regex_search(rest, display, std::regex("<paramlistdisplay>([^<]*)<")));
        std::stringstream shownNames(display[1].str());
        for (std::string n; std::getline(shownNames, n, ',');) names.push_back(n);
        ASSERT_EQ(values.size(), names.size());
        const auto at = std::find(values.begin(), values.end(), shown) - values.begin();
        // std::find gives the size for a default that is not in the list, which fails here before
        // names is indexed.
        ASSERT_LT(static_cast<std::size_t>(at), names.size());
        EXPECT_EQ(names[static_cast<std::size_t>(at)], host.defaultValue);
      } else {
        EXPECT_EQ(std::stod(shown), std::stod(host.defaultValue));
      }
    }
    // A parameter that is missing, repeated or out of place fails here, which the checks inside
    // the loop cannot see.
    EXPECT_EQ(named, expected) << "the file names every parameter, in order";
  }
}

}  // namespace
}  // namespace mosset::frei0r::testing
