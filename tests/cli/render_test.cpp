// Single-frame renders, presets, stats and help through the built binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "mosset/imaging/imaging.h"
#include "test_support.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and runs the built program's render command there, so bare file
// names in the arguments are files of that folder. run() adds --quiet; tests that look at progress
// lines call RunMosset directly.
class Render : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    std::vector<std::string> full = {"render", "--quiet"};
    full.insert(full.end(), args.begin(), args.end());
    return RunMosset(full, folder_.path(), env);
  }
  ScratchFolder folder_;
};

// The module's frame tests render a 64 x 48 layer (a colour gradient whose
// alpha ramps to 0) and keep FNV-1a digests of the frames in
// frame_digests.txt. The command, given the same layer as a PNG and the
// same settings as options, must write those very frames.
TEST_F(Render, FramesEqualTheModuleTestsReferenceDigests) {
  // These formulas are half of the test: the digests belong to exactly this layer, so a change to
  // any of them makes every comparison fail.
  host::Image layer(64, 48);
  for (int32_t y = 0; y < layer.height; ++y) {
    for (int32_t x = 0; x < layer.width; ++x) {
      // Columns 0 to 3 are fully transparent. Elsewhere alpha grows by 5 a row from 40 and reaches
      // 255 at row 43; without the limit, row 47 would give 275 and wrap around in a byte.
      const int32_t alpha = x < 4 ? 0 : std::min(255, 40 + 5 * y);
      // Pixel8 takes alpha first. The colours fit a byte without a limit: x * 4 ends at 252, y * 5
      // at 235, and 128 + x - y stays between 81 and 191.
      layer.at(x, y) = Pixel8{static_cast<uint8_t>(alpha), static_cast<uint8_t>(x * 4),
                              static_cast<uint8_t>(y * 5), static_cast<uint8_t>(128 + x - y)};
    }
  }
  imaging::SavePng(folder_ / "layer.png", layer);
  std::map<std::string, std::string> reference;
  std::ifstream digests(MOSSET_FRAME_DIGESTS);
  // Reads pairs of words separated by white space until the file ends. A file that cannot be
  // opened gives no pairs, which the next line reports before any rendering starts.
  for (std::string key, digest; digests >> key >> digest;) reference[key] = digest;
  ASSERT_FALSE(reference.empty()) << MOSSET_FRAME_DIGESTS;

  const std::vector<std::string> smallCellsInvertedSoft = {
      "--size", "9", "--invert", "--overflow", "soft-clamp", "--contrast", "250"};
  struct Case {
    std::string key;  // setting/pattern in frame_digests.txt
    std::vector<std::string> options;
    bool grey;  // leaves a transparent pixel's colour bytes as they are
  };
  const Case cases[] = {
      {"defaults/1", {}, true},
      {"small-cells-inverted-soft/5", smallCellsInvertedSoft, false},  // samples the layer
      {"small-cells-inverted-soft/13", smallCellsInvertedSoft, true},
  };
  for (const Case& c : cases) {
    // The part of the key after the slash is the pattern's number and is passed on as the option:
    // "defaults/1" renders with --pattern 1.
    std::vector<std::string> args = {
        "--input", "layer.png", "--pattern", c.key.substr(c.key.find('/') + 1), "-o", "frame.png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult result = run(args);
    ASSERT_EQ(result.exitStatus, 0) << c.key << "\n" << result.err;
    // A transparent pixel keeps the colour bytes of the output world: zero
    // in a fresh one, as the command renders, 8, 9, 10 in the frame tests'.
    uint64_t digest = 1469598103934665603ull;  // FNV-1a over the bytes in pixel order
    // Each pixel is copied, so the substitution below changes only what is hashed and never the
    // loaded image.
    for (Pixel8 p : LoadPng(folder_ / "frame.png").pixels) {
      // First checks that the command left zeros, then puts in the bytes the frame tests had in
      // their output world, so that both sides hash the same values. A kind that samples the layer
      // writes its own colour bytes and is hashed as it is.
      if (p.alpha == 0 && c.grey) {
        EXPECT_TRUE(p.red == 0 && p.green == 0 && p.blue == 0) << c.key;
        p = Pixel8{0, 8, 9, 10};
      }
      // The order alpha, red, green, blue is part of the digest. Products run over 64 bits and
      // wrap, which is well defined for unsigned numbers.
      for (uint8_t b : {p.alpha, p.red, p.green, p.blue}) digest = (digest ^ b) * 1099511628211ull;
    }
    // Sixteen hexadecimal digits and the closing zero byte. The format pads with zeros on the
    // left, so a digest with a small leading part still has its full length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    // Checked first because the lookup on the next line would add an empty entry for a missing key
    // and report a misleading difference.
    ASSERT_TRUE(reference.contains(c.key)) << c.key;
    EXPECT_EQ(text, reference[c.key]) << c.key;
  }
}

TEST_F(Render, WritesAPngOfTheLayerSize) {
  const RunResult result = run({"--width", "64", "--height", "40", "-o", "out.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const host::Image image = LoadPng(folder_ / "out.png");
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 40);
  EXPECT_EQ(folder_.entries(), std::set<std::string>{"out.png"});  // no temporary left
}

TEST_F(Render, DashWritesOnePngToStandardOutput) {
  const RunResult piped = run({"--width", "16", "--height", "8", "--seed", "4", "-o", "-"});
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  ASSERT_EQ(run({"--width", "16", "--height", "8", "--seed", "4", "-o", "file.png"}).exitStatus, 0);
  // Compares bytes, not pixels: anything else printed to standard output, even one line, would
  // spoil the PNG and fail here.
  EXPECT_EQ(piped.out, ReadFile(folder_ / "file.png"));
  // Also shows that "-" was not taken as a file name.
  EXPECT_EQ(folder_.entries(), std::set<std::string>{"file.png"});
}

TEST_F(Render, DefaultLayerIsFullHd) {
  // No size and no input are given. The dry run reports its plan on standard output and must leave
  // the folder empty.
  const RunResult result = run({"--dry-run", "-o", "out.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("1920 x 1080"), std::string::npos) << result.out;
  EXPECT_EQ(folder_.entries(), std::set<std::string>{});
}

TEST_F(Render, WithoutAnInputEveryKindDrawsOverTheBuiltInPicture) {
  // The grey kinds are drawn over an opaque layer rather than the picture,
  // which they would read only the alpha of: the same files as with the
  // picture given as the input, for the mosaic kinds too.
  imaging::SavePng(folder_ / "picture.png", imaging::MakeDefaultPicture(73, 41));
  // Two grey kinds and two mosaic kinds, so both ways of supplying the missing layer are covered.
  for (const char* pattern : {"bubbles", "tubular", "crystallize", "crystallize-hq"}) {
    const std::vector<std::string> look = {"--pattern", pattern, "--seed", "3", "--size", "9"};
    std::vector<std::string> builtIn = look, given = look;
    // Here the size comes from the options, in the other run from the picture, so both files are
    // 73 x 41. They are compared byte for byte.
    builtIn.insert(builtIn.end(), {"--width", "73", "--height", "41", "-o", "built_in.png"});
    given.insert(given.end(), {"--input", "picture.png", "-o", "given.png"});
    ASSERT_EQ(run(builtIn).exitStatus, 0) << pattern;
    ASSERT_EQ(run(given).exitStatus, 0) << pattern;
    EXPECT_EQ(ReadFile(folder_ / "built_in.png"), ReadFile(folder_ / "given.png")) << pattern;
  }
}

TEST_F(Render, InputLayerSetsTheSizeAndFeedsCrystallize) {
  // A flat red input: Crystallize mosaics the layer's own colours, so the
  // whole output must be that red (give or take the truncation of a blend).
  host::Image input(33, 21, imaging::MakePixel(200, 10, 10));
  imaging::SavePng(folder_ / "in.png", input);
  const RunResult result = run({"--input", "in.png", "--pattern", "crystallize", "-o", "out.png"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const host::Image output = LoadPng(folder_ / "out.png");
  ASSERT_EQ(output.width, 33);
  ASSERT_EQ(output.height, 21);
  // Fatal assertions, so a wrong image stops at its first bad pixel instead of reporting up to 693
  // of them.
  for (const Pixel8& pixel : output.pixels) {
    ASSERT_EQ(pixel.alpha, 255);
    ASSERT_NEAR(pixel.red, 200, 1);
    ASSERT_NEAR(pixel.green, 10, 1);
    ASSERT_NEAR(pixel.blue, 10, 1);
  }
}

TEST_F(Render, JpegInputsAreTurnedAsTheirExifOrientationSays) {
  // 40x24 as stored, to be seen turned a quarter (EXIF orientation 6).
  const std::vector<uint8_t> stored =
      imaging::testing::MakeJpeg(imaging::testing::MakeTestImage(40, 24, 3), 3, false);
  imaging::testing::WriteFileBytes(folder_ / "side.jpg",
                                   imaging::testing::WithExifOrientation(stored, 6));
  // The empty case is the default and must act like "upright": a quarter turn swaps 40 x 24 into
  // 24 x 40. With "raw" the stored size stays.
  struct Case {
    std::vector<std::string> orientation;
    int32_t width, height;
  } cases[] = {{{}, 24, 40},
               {{"--input-orientation", "upright"}, 24, 40},
               {{"--input-orientation", "raw"}, 40, 24}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--input", "side.jpg", "-o", "out.png"};
    args.insert(args.end(), c.orientation.begin(), c.orientation.end());
    const RunResult result = run(args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const host::Image output = LoadPng(folder_ / "out.png");
    EXPECT_EQ(output.width, c.width) << ::testing::PrintToString(c.orientation);
    EXPECT_EQ(output.height, c.height) << ::testing::PrintToString(c.orientation);
  }
}

TEST_F(Render, OptionsChangeTheImageAndSpellingsOfAPatternAgree) {
  const std::vector<std::string> base = {"--width", "48", "--height", "32"};
  // Returns the image that was written. The status check is not fatal because googletest's fatal
  // assertions only work in functions that return nothing.
  const auto render = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-o", name});
    const RunResult result = run(args);
    EXPECT_EQ(result.exitStatus, 0) << name << ": " << result.err;
    return LoadPng(folder_ / name);
  };
  const host::Image defaults = render("defaults.png", {});
  const host::Image byName = render("name.png", {"--pattern", "Crystals HQ"});
  EXPECT_TRUE(SamePixels(byName, render("dashed.png", {"--pattern", "crystals-hq"})));
  EXPECT_TRUE(SamePixels(byName, render("number.png", {"--pattern", "8"})));
  // Guards the comparisons above: if --pattern were ignored, all its spellings would agree as
  // well.
  EXPECT_FALSE(SamePixels(defaults, byName));
  // Defaults come from the registry: spelling them out changes nothing.
  EXPECT_TRUE(SamePixels(
      defaults, render("explicit.png", {"--pattern", "bubbles", "--size", "60", "--offset", "50,50",
                                        "--seed", "0", "--contrast", "100", "--invert", "off"})));
  // Each entry must change the picture by itself. They all write changed.png in turn, which is
  // fine because the image compared has already been read back, and it shows that an existing
  // output is replaced.
  for (const auto& option :
       std::vector<std::vector<std::string>>{{"--size", "20"},
                                             {"--seed", "7"},
                                             {"--invert"},
                                             {"--evolution", "45"},
                                             {"--offset", "10.5,-3"},
                                             {"--sharpness", "300"},
                                             {"--quality", "draft", "--disperse", "1.5"},
                                             {"--downsample", "1/2"}}) {
    EXPECT_FALSE(SamePixels(defaults, render("changed.png", option)))
        << ::testing::PrintToString(option);
  }
  // Overflow only matters where the contrast pushes grey levels past white.
  EXPECT_FALSE(SamePixels(render("clip.png", {"--contrast", "600"}),
                          render("wrap.png", {"--contrast", "600", "--overflow", "wrap-back"})));
}

TEST_F(Render, ResultsDoNotDependOnThreadCount) {
  // The 31 rows divide evenly by neither 3 nor 8, so any even split of them among the threads
  // leaves a remainder.
  for (const char* threads : {"1", "3", "8"}) {
    const std::string name = std::string("t") + threads + ".png";
    const RunResult result = run({"--width", "57", "--height", "31", "--pattern", "mixed-crystals",
                                  "--threads", threads, "-o", name});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }
  EXPECT_TRUE(SamePixels(LoadPng(folder_ / "t1.png"), LoadPng(folder_ / "t3.png")));
  EXPECT_TRUE(SamePixels(LoadPng(folder_ / "t1.png"), LoadPng(folder_ / "t8.png")));
}

TEST_F(Render, PresetRoundTripReproducesTheFrame) {
  // Mixes every form a preset has to store: a choice, a fraction, a pair, a whole number, switches
  // and a negative angle.
  const std::vector<std::string> look = {
      "--pattern", "plates-hq",   "--size", "23.5",       "--offset",
      "3,4.25",    "--seed",      "99",     "--tiling",   "--cells-horizontal",
      "3",         "--evolution", "-30.5",  "--overflow", "soft-clamp",
      "--invert"};
  std::vector<std::string> args = {"--width", "40", "--height", "30"};
  args.insert(args.end(), look.begin(), look.end());
  args.insert(args.end(), {"--save-preset", "look.json", "-o", "direct.png"});
  ASSERT_EQ(run(args).exitStatus, 0);

  const auto preset = nlohmann::json::parse(ReadFile(folder_ / "look.json"));
  EXPECT_EQ(preset["pattern"], "Plates HQ");
  // The fractions used here (23.5, 4.25, -30.5) are exact both in binary and in units of 1/65536,
  // so they can be compared for equality after the round trip.
  EXPECT_EQ(preset["Size"], 23.5);
  // The JSON library compares numbers by value, so it does not matter whether the file says 3 or
  // 3.0.
  EXPECT_EQ(preset["Offset"], nlohmann::json({3, 4.25}));
  EXPECT_EQ(preset["Random Seed"], 99);
  EXPECT_EQ(preset["Enable Tiling"], true);
  EXPECT_EQ(preset["Invert"], true);
  EXPECT_EQ(preset["Overflow"], "Soft Clamp");
  EXPECT_EQ(preset["Evolution"], -30.5);

  const RunResult again =
      run({"--width", "40", "--height", "30", "--preset", "look.json", "-o", "preset.png"});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_TRUE(SamePixels(LoadPng(folder_ / "direct.png"), LoadPng(folder_ / "preset.png")));

  // Options override the preset.
  const RunResult overridden = run({"--width", "40", "--height", "30", "--preset", "look.json",
                                    "--seed", "5", "-o", "override.png"});
  ASSERT_EQ(overridden.exitStatus, 0) << overridden.err;
  // Only the seed differs from the preset, so a different picture proves that the option won over
  // the stored 99.
  EXPECT_FALSE(SamePixels(LoadPng(folder_ / "direct.png"), LoadPng(folder_ / "override.png")));

  // A hand-written preset with a few keys, in any case.
  // Integral numbers may be written with an exponent, for integer keys too.
  WriteFile(
      folder_ / "hand.json",
      R"({"Pattern": "Crystals HQ", "size": 1.2e1, "Random Seed": 1e3, "Cells Vertical": 2.0})");
  EXPECT_EQ(
      run({"--width", "20", "--height", "20", "--preset", "hand.json", "-o", "h1.png"}).exitStatus,
      0);
  // The same settings spelled out as options: 1.2e1 is 12, 1e3 is 1000 and 2.0 is 2. Equal
  // pictures show that each key was recognised and read as that number.
  EXPECT_EQ(run({"--width", "20", "--height", "20", "--pattern", "8", "--size", "12", "--seed",
                 "1000", "--cells-vertical", "2", "-o", "h2.png"})
                .exitStatus,
            0);
  EXPECT_TRUE(SamePixels(LoadPng(folder_ / "h1.png"), LoadPng(folder_ / "h2.png")));
}

TEST_F(Render, StatsReportEachFramesRenderTime) {
  // Given -q together with --stats: the statistics still have to appear, on standard output.
  const RunResult result = RunMosset({"render", "--width", "32", "--height", "32", "--frames",
                                      "0-2", "--stats", "-q", "-o", "s_#.png"},
                                     folder_.path());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::istringstream lines(result.out);
  int count = 0;
  // The counter doubles as the frame number expected on the line, so the lines must come in frame
  // order with nothing between them.
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("frame " + std::to_string(count) + ": ")) << line;
    EXPECT_NE(line.find(" ms, "), std::string::npos) << line;
    EXPECT_NE(line.find(" ns/pixel"), std::string::npos) << line;
  }
  EXPECT_EQ(count, 3);
}

TEST_F(Render, ProgressIsOneLinePerFrameWhenNotATerminal) {
  // Run without --quiet, with standard error captured instead of shown on a terminal, so progress
  // may not redraw its line.
  const RunResult result =
      RunMosset({"render", "--width", "16", "--height", "16", "--frames", "0-3", "-o", "p_##.png"},
                folder_.path());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The first number is the frame's own, counted from 0 here; the pair in brackets is its place in
  // the list, counted from 1.
  for (const char* text : {"frame 0 (1/4) p_00.png", "frame 3 (4/4) p_03.png"}) {
    EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
  }
  EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST_F(Render, GalleryHasATileOfEveryPatternKind) {
  const RunResult result =
      RunMosset({"gallery", "--width", "64", "--height", "48", "-o", "sheet.png"}, folder_.path());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // Twelve kinds (the separator left out), four to a row, 8 pixels of gap
  // around and between the tiles.
  const host::Image sheet = LoadPng(folder_ / "sheet.png");
  // Four tiles and five gaps make 296 pixels across; three rows and four gaps make 176 down.
  EXPECT_EQ(sheet.width, 4 * 64 + 5 * 8);
  EXPECT_EQ(sheet.height, 3 * 48 + 4 * 8);
  EXPECT_NE(result.err.find("12 pattern kinds"), std::string::npos) << result.err;

  // Only PNG is written, into a folder that exists.
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"sheet.jpg", "not a .png file"},
           {"sheet.png/x.png", "is a file, not a folder"},
           {"none/x.png", "does not exist"}}) {
    // Depends on sheet.png from the run above: the second name uses that file as if it were a
    // folder. Status 2 marks a request refused for its options.
    const RunResult refused = RunMosset({"gallery", "-o", name}, folder_.path());
    EXPECT_EQ(refused.exitStatus, 2) << name << "\n" << refused.err;
    EXPECT_NE(refused.err.find(message), std::string::npos) << name << "\n" << refused.err;
  }
  // None of the refused runs may leave a file or create the missing folder.
  EXPECT_EQ(folder_.entries(), std::set<std::string>{"sheet.png"});
}

}  // namespace
}  // namespace mosset::cli::testing
