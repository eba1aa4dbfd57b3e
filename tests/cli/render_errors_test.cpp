// Everything `render` refuses before it renders: one line naming the option,
// exit status 2, and nothing written.
#include <gtest/gtest.h>

#include "cli_runner.h"
#include "mosset/imaging/imaging.h"
#include "test_support.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

class RenderErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    imaging::SavePng(folder_ / "in.png", host::Image(8, 6, imaging::MakePixel(1, 2, 3)));
    const std::string png = ReadFile(folder_ / "in.png");
    fs::copy_file(folder_ / "in.png", folder_ / "frame_1.png");
    WriteFile(folder_ / "truncated.png", png.substr(0, png.size() / 2));
    WriteFile(folder_ / "corrupt.png", "\x89PNG\r\n\x1a\n this is not a picture");
    WriteFile(folder_ / "text.png", "hello");
    WriteFile(folder_ / "unknown-key.json", R"({"Size": 30, "Sizee": 40})");
    WriteFile(folder_ / "bad-value.json", R"({"Size": 1})");
    WriteFile(folder_ / "bad-type.json", R"({"Invert": "yes please"})");
    WriteFile(folder_ / "not-json.json", "{ nope");
    WriteFile(folder_ / "group.json", R"({"Tiling Options": 1})");
    WriteFile(folder_ / "trailing.json", R"({"Size": 30} {"Size": 40})");
    WriteFile(folder_ / "twice.json", R"({"Size": 30, "Size": 40})");
    WriteFile(folder_ / "twice-case.json", R"({"Size": 30, "SIZE": 40})");
    WriteFile(folder_ / "twice-nested.json", R"({"Offset": {"x": 1, "x": 2}})");
    WriteFile(folder_ / "fraction.json", R"({"Random Seed": 7.5})");
    // Deep enough to overflow any recursive reader or printer.
    constexpr int kDepth = 100000;
    WriteFile(folder_ / "deep-array.json",
              R"({"Size": )" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}");
    std::string deepObject;
    for (int i = 0; i < kDepth; ++i) deepObject += R"({"a":)";
    WriteFile(folder_ / "deep-object.json", deepObject + "1" + std::string(kDepth, '}'));
    WriteFile(folder_ / "long-value.json",
              R"({"Overflow": ")" + std::string(900000, 'x') + R"("})");
    WriteFile(folder_ / "long-key.json", R"({")" + std::string(900000, 'k') + R"(": 1})");
    WriteFile(folder_ / "long-array.json",
              R"({"Offset": [)" + std::string(400000, '1') + "," + std::string(400000, '2') + "]}");
    WriteFile(folder_ / "huge.json", R"({"Size": 30)" + std::string(2 << 20, ' ') + "}");
    fs::create_directory(folder_ / "folder.json");
    fs::create_directory(folder_ / "sub");
    fs::create_symlink("in.png", folder_ / "link.png");
    fs::create_hard_link(folder_ / "in.png", folder_ / "hard.png");
    WriteFile(folder_ / "p.json", R"({"Size": 30})");
    WriteFile(folder_ / "p.png", R"({"Size": 30})");
    // 300x200 progressive: its coefficients need more than the pixels.
    imaging::testing::WriteFileBytes(
        folder_ / "progressive.jpg",
        imaging::testing::MakeJpeg(imaging::testing::MakeTestImage(300, 200, 1), 3, true));
    fixtures_ = folder_.entries();
  }
  ScratchFolder folder_;
  std::set<std::string> fixtures_;
};

TEST_F(RenderErrors, BadOptionsAreRefusedBeforeRendering) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messageParts;  // the option, what was given, what is allowed
  };
  const Case cases[] = {
      {{"--size", "1"}, {"--size", "1", "2 to 2000"}},
      {{"--size", "2000.00001"}, {"--size", "2 to 2000"}},
      {{"--size", "abc"}, {"--size", "abc", "2 to 2000"}},
      {{"--size", "1e999"}, {"--size", "not a number"}},
      {{"--disperse", "-0.5"}, {"--disperse", "0 to 1.5"}},
      {{"--contrast", "10001"}, {"--contrast", "0 to 10000"}},
      {{"--seed", "100001"}, {"--seed", "0 to 100000"}},
      {{"--seed", "1.5"}, {"--seed", "whole number"}},
      {{"--cells-horizontal", "0"}, {"--cells-horizontal", "1 to 1000"}},
      {{"--cycle", "89"}, {"--cycle", "1 to 88"}},
      {{"--pattern", "6"}, {"--pattern", "separator", "6 name no kind", "7 Pillow", "13 Tubular"}},
      {{"--pattern", "(-"}, {"--pattern", "not a choice"}},
      {{"--pattern", "nosuch"}, {"--pattern", "nosuch", "Crystallize HQ"}},
      {{"--pattern", "14"}, {"--pattern", "1 to 13"}},
      {{"--overflow", "sideways"}, {"--overflow", "Soft Clamp"}},
      {{"--invert", "maybe"}, {"--invert", "maybe"}},
      {{"--offset", "3"}, {"--offset", "X,Y"}},
      {{"--evolution", "32768"}, {"--evolution", "32768", "angle"}},
      {{"--evolution", "x"}, {"--evolution", "degrees"}},
      {{"--evolution-speed", "1000", "--frames", "0-2000"}, {"--evolution-speed", "frame"}},
      {{"--width", "0"}, {"--width", "1 to 30000"}},
      {{"--height", "30001"}, {"--height", "1 to 30000"}},
      {{"--width", "10", "--input", "in.png"}, {"--width", "--input"}},
      {{"--quality", "best"}, {"--quality", "best", "draft"}},
      {{"--downsample", "0/1"}, {"--downsample", "NUM/DEN"}},
      {{"--downsample", "half"}, {"--downsample", "half"}},
      {{"--threads", "0"}, {"--threads", "1 to"}},
      {{"--fps", "0"}, {"--fps"}},
      {{"--png-compression", "10"}, {"--png-compression", "0 to 9"}},
      {{"--fps", "fast"}, {"--fps", "fast"}},
      {{"--frames", "5-3"}, {"--frames", "reversed"}},
      {{"--frames", "1,,2"}, {"--frames", "empty"}},
      {{"--frames", "1-3,2"}, {"--frames", "twice"}},
      {{"--frames", "1-9:0"}, {"--frames", "step"}},
      {{"--loop", "0"}, {"--loop", "1 to"}},
      {{"--loop", "8", "--evolution-speed", "3"}, {"--evolution-speed", "--loop"}},
      {{"--loop", "8", "--cycle-evolution", "off"}, {"--cycle-evolution", "--loop"}},
      {{"--chunk-size", "2"}, {"--chunk-size", "--chunk-index"}},
      {{"--chunk-index", "1"}, {"--chunk-index", "--chunk-size"}},
      {{"--chunk-size", "0", "--chunk-index", "0"}, {"--chunk-size", "1 to"}},
      {{"--frames", "0-5", "--chunk-size", "3", "--chunk-index", "2"},
       {"--chunk-index", "chunk 2", "makes 2 chunks", "0 to 1"}},
      {{"--frames", "0-5", "--chunk-size", "4", "--chunk-index-env", "MOSSET_TEST_INDEX"},
       {"--chunk-index-env MOSSET_TEST_INDEX", "chunk 7", "makes 2 chunks"}},
      {{"--fps", "30000/0"}, {"--fps", "NUM/DEN"}},
      {{"--fps", "1/-2"}, {"--fps", "NUM/DEN"}},
      {{"--fps", "2000/1"}, {"--fps", "outside"}},
      {{"--chunk-size", "2", "--chunk-index-env", "MOSSET_TEST_UNSET"},
       {"--chunk-index-env", "MOSSET_TEST_UNSET", "not set"}},
      {{"--chunk-size", "2", "--chunk-index-env", "MOSSET_TEST_BAD"}, {"MOSSET_TEST_BAD", "x1"}},
      {{"--input", "missing.png"}, {"--input", "missing.png"}},
      {{"--input", "corrupt.png"}, {"--input", "corrupt.png"}},
      {{"--input", "truncated.png"}, {"--input", "truncated.png"}},
      {{"--input", "text.png"}, {"--input", "text.png"}},
      {{"--input", "/dev/zero"}, {"--input", "/dev/zero", "not a regular file"}},
      {{"--input", "progressive.jpg", "--max-memory", "400K"},
       {"--input", "progressive.jpg", "needs", "--max-memory"}},
      {{"--max-memory", "lots"}, {"--max-memory", "lots", "4G"}},
      {{"--max-memory", "0"}, {"--max-memory", "4G"}},
      {{"--max-memory", "99999999999T"}, {"--max-memory", "4G"}},
      {{"--input-orientation", "sideways"}, {"--input-orientation", "upright or raw"}},
      {{"--preset", "missing.json"}, {"--preset", "missing.json"}},
      {{"--preset", "not-json.json"}, {"--preset", "JSON"}},
      {{"--preset", "unknown-key.json"}, {"--preset", "Sizee", "\"Random Seed\""}},
      {{"--preset", "bad-value.json"}, {"--preset", "Size", "2 to 2000"}},
      {{"--preset", "bad-type.json"}, {"--preset", "Invert", "true or false"}},
      {{"--preset", "group.json"}, {"--preset", "Tiling Options"}},
      {{"--preset", "trailing.json"}, {"--preset", "not valid JSON", "byte 14"}},
      {{"--preset", "twice.json"}, {"--preset", "\"Size\" twice"}},
      {{"--preset", "twice-case.json"}, {"--preset", "\"Size\"", "\"SIZE\"", "same parameter"}},
      {{"--preset", "twice-nested.json"}, {"--preset", "\"x\" twice"}},
      {{"--preset", "fraction.json"}, {"--preset", "Random Seed", "whole number"}},
      {{"--preset", "deep-array.json"}, {"--preset", "nests deeper"}},
      {{"--preset", "deep-object.json"}, {"--preset", "nests deeper"}},
      {{"--preset", "long-value.json"}, {"--preset", "Overflow", "(900000 bytes)", "Soft Clamp"}},
      {{"--preset", "long-key.json"}, {"--preset", "unknown key", "(900000 bytes)"}},
      {{"--preset", "long-array.json"}, {"--preset", "number too large"}},
      {{"--preset", "huge.json"}, {"--preset", "larger than 1 MiB"}},
      {{"--preset", "folder.json"}, {"--preset", "not a regular file"}},
      {{"--preset", "/dev/zero"}, {"--preset", "not a regular file"}},
      {{"--ffmpeg-args", "-crf 3"}, {"--ffmpeg-args", "video"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", "out_####.png"});
    const RunResult result = RunMosset(
        args, folder_.path(),
        {{"MOSSET_TEST_BAD", "x1"}, {"MOSSET_TEST_UNSET", {}}, {"MOSSET_TEST_INDEX", "7"}});
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, 2) << label << "\n" << result.err;
    ASSERT_EQ(result.errorLines().size(), 1u) << label << "\n" << result.err;
    // A message quotes what it refuses, never all of a hostile value.
    EXPECT_LT(result.err.size(), 4000u) << label;
    for (const auto& part : c.messageParts) {
      EXPECT_NE(result.err.find(part), std::string::npos) << label << ": no " << part << " in\n"
                                                          << result.err;
    }
    EXPECT_EQ(folder_.entries(), fixtures_) << label;
  }
}

TEST_F(RenderErrors, BadOutputsAreRefusedBeforeRendering) {
  struct Case {
    std::vector<std::string> args;
    std::string messagePart;
  };
  const Case cases[] = {
      {{}, "-o"},
      {{"-o", "no-such-folder/out.png"}, "no-such-folder"},
      {{"-o", "out.png", "--frames", "0-3"}, "frame number"},
      {{"-o", "out.jpg"}, "out.jpg"},
      {{"-o", "out_%s.png"}, "%d"},
      {{"-o", "out_##_##.png", "--frames", "1-2"}, "more than one"},
      {{"-o", "clip_###.mp4"}, "video"},
      {{"-o", "clip.mp4", "--frames", "0-9", "--chunk-size", "5", "--chunk-index", "1"}, "chunks"},
      {{"-o", "in.png", "--input", "in.png"}, "overwrite the input"},
      {{"-o", "./in.png", "--input", "in.png"}, "overwrite the input"},
      {{"-o", "frame_#.png", "--frames", "0-2", "--input", "frame_1.png"}, "overwrite the input"},
      {{"-o", "x.png", "--save-preset", "no-such-folder/p.json"}, "--save-preset"},
      {{"-o", "in.png/x.png"}, "is a file, not a folder"},
      {{"-o", "x.png", "--save-preset", "in.png/p.json"}, "is a file, not a folder"},
      // Every file written differs from every file read and from the others.
      {{"-o", "x.png", "--input", "in.png", "--save-preset", "in.png"}, "overwrite the input"},
      {{"-o", "x.png", "--input", "in.png", "--save-preset", "sub/../in.png"},
       "overwrite the input"},
      {{"-o", "a.png", "--save-preset", "./a.png"}, "--save-preset file too"},
      {{"-o", "x.png", "--preset", "p.json", "--save-preset", "p.json"}, "--preset file"},
      {{"-o", "p.png", "--preset", "p.png"}, "overwrite the --preset"},
      {{"-o", "link.png", "--input", "in.png"}, "overwrite the input"},
      {{"-o", "hard.png", "--input", "in.png"}, "overwrite the input"},
      {{"-o", "-", "--frames", "0-1"}, "one PNG"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunMosset(args, folder_.path());
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exitStatus, 2) << label << "\n" << result.err;
    ASSERT_EQ(result.errorLines().size(), 1u) << label << "\n" << result.err;
    EXPECT_NE(result.err.find(c.messagePart), std::string::npos) << label << "\n" << result.err;
    EXPECT_EQ(folder_.entries(), fixtures_) << label;
  }
}

TEST_F(RenderErrors, AnImageBeyondTheLayerLimitIsRefused) {
  // 30001 x 1 pixels compress to a few hundred bytes.
  host::Image wide(30001, 1, imaging::MakePixel(0, 0, 0));
  try {
    imaging::SavePng(folder_ / "wide.png", wide);
  } catch (const imaging::ImageError&) {
    GTEST_SKIP() << "the imaging library cannot write a test image this wide";
  }
  fixtures_ = folder_.entries();
  const RunResult result =
      RunMosset({"render", "--input", "wide.png", "-o", "o.png"}, folder_.path());
  EXPECT_EQ(result.exitStatus, 2) << result.err;
  EXPECT_NE(result.err.find("wide.png"), std::string::npos) << result.err;
  EXPECT_EQ(folder_.entries(), fixtures_);
}

}  // namespace
}  // namespace mosset::cli::testing
