// The GIMP plug-in in GIMP 2.10 itself: one `gimp -i` session runs a table
// of script-fu calls of plug-in-mosset-pattern and plug-in-mosset-filter,
// each exporting its image as PNG, and every image is compared byte for
// byte with `mosset render` of the same values. GIMP finds the plug-in in
// the build tree (a private profile's plug-in-path) and the GEGL operation
// in the build tree too (GEGL_PATH), never an installed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_runner.h"

namespace mosset::gimp::testing {
namespace {

namespace fs = std::filesystem;
using cli::testing::FindOnPath;
using cli::testing::LoadPng;
using cli::testing::RunMosset;
using cli::testing::RunProgram;
using cli::testing::RunResult;
using cli::testing::SamePixels;
using cli::testing::ScratchFolder;
using cli::testing::WriteFile;

constexpr int kWidth = 250, kHeight = 143;

struct Case {
  const char* name;
  const char* procedure;
  // The arguments after run-mode, image and drawable, as a user writes them.
  const char* arguments;
  std::vector<std::string> options;  // the same values for `mosset render`
  // What the image holds before the call: a transparent RGBA layer, a white
  // RGB layer with a rectangle selected, or the PNG input.png.
  enum Start { kTransparent, kWhiteSelection, kInputFile } start;
};

// The selected rectangle of kWhiteSelection: x, y, width, height.
constexpr int kSelection[4] = {30, 20, 101, 63};

const Case kCases[] = {
    {"pattern",
     "plug-in-mosset-pattern",
     "\"crystals-hq\" 0 150 \"soft-clamp\" 0.8 23.5 -3 7.25 0 4 4 33 0 1 9",
     {"--pattern", "crystals-hq", "--contrast", "150", "--overflow", "soft-clamp", "--disperse",
      "0.8", "--size", "23.5", "--offset", "-3,7.25", "--evolution", "33", "--seed", "9"},
     Case::kTransparent},
    {"tiled and cycled",
     "plug-in-mosset-pattern",
     "\"tubular\" 1 100 \"wrap-back\" 1 31 50 50 1 5 3 400 1 2 3",
     {"--pattern",        "tubular", "--invert",    "on",  "--overflow",         "wrap-back",
      "--size",           "31",      "--tiling",    "on",  "--cells-horizontal", "5",
      "--cells-vertical", "3",       "--evolution", "400", "--cycle-evolution",  "on",
      "--cycle",          "2",       "--seed",      "3"},
     Case::kTransparent},
    {"selection",
     "plug-in-mosset-pattern",
     "\"plates\" 0 240 \"clip\" 1 19 50 50 0 4 4 0 0 1 0",
     {"--pattern", "plates", "--sharpness", "240", "--size", "19"},
     Case::kWhiteSelection},
    {"filter",
     "plug-in-mosset-filter",
     "\"crystallize-hq\" 0 100 \"clip\" 1 23 10 -4 0 4 4 0 0 1 5",
     {"--pattern", "crystallize-hq", "--size", "23", "--offset", "10,-4", "--seed", "5", "--input",
      "input.png"},
     Case::kInputFile},
};

std::string Quote(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

// One batch command: make the image, call the procedure, export, delete.
std::string Script(const Case& c, const fs::path& input, const fs::path& output) {
  std::string image, setup;
  if (c.start == Case::kInputFile) {
    image = "(image (car (file-png-load RUN-NONINTERACTIVE " + Quote(input) + " " + Quote(input) +
            ")))(layer (car (gimp-image-get-active-layer image)))";
  } else {
    const bool white = c.start == Case::kWhiteSelection;
    image = "(image (car (gimp-image-new " + std::to_string(kWidth) + " " +
            std::to_string(kHeight) + " RGB)))(layer (car (gimp-layer-new image " +
            std::to_string(kWidth) + " " + std::to_string(kHeight) +
            (white ? " RGB-IMAGE" : " RGBA-IMAGE") + " \"mosset\" 100 LAYER-MODE-NORMAL)))";
    setup = "(gimp-image-insert-layer image layer 0 0)";
    if (white) {
      setup +=
          "(gimp-drawable-fill layer FILL-WHITE)(gimp-image-select-rectangle image "
          "CHANNEL-OP-REPLACE " +
          std::to_string(kSelection[0]) + " " + std::to_string(kSelection[1]) + " " +
          std::to_string(kSelection[2]) + " " + std::to_string(kSelection[3]) + ")";
    }
  }
  return "(let* (" + image + ") " + setup + "(" + c.procedure + " RUN-NONINTERACTIVE image layer " +
         c.arguments + ")(file-png-save2 RUN-NONINTERACTIVE image layer " + Quote(output) + " " +
         Quote(output) + " 0 9 0 0 0 0 0 0 0)(gimp-image-delete image))";
}

class GimpBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gimp_ = FindOnPath("gimp").value_or("");
    if (gimp_.empty()) GTEST_SKIP() << "gimp is not installed";
    // GEGL's own operations without any installed Mosset one, then ours.
    fs::create_directories(folder_ / "gegl-system");
    for (const auto& entry : fs::directory_iterator(MOSSET_GEGL_SYSTEM_DIR)) {
      if (entry.path().filename().string().find("mosset") != std::string::npos) continue;
      fs::create_symlink(entry.path(), folder_ / "gegl-system" / entry.path().filename());
    }
    // Of GIMP's own plug-ins only the two the calls use, so that the fresh
    // profile's first start queries three plug-ins, not all of them.
    fs::create_directories(folder_ / "plug-ins");
    for (const char* plugIn : {"script-fu", "file-png"}) {
      fs::create_symlink(fs::path(MOSSET_GIMP_SYSTEM_PLUGIN_DIR) / plugIn,
                         folder_ / "plug-ins" / plugIn);
    }
    fs::create_directories(folder_ / "profile");
    WriteFile(folder_ / "profile" / "gimprc", "(plug-in-path \"" MOSSET_GIMP_PLUGIN_DIR ":" +
                                                  (folder_ / "plug-ins").string() + "\")\n");
  }

  RunResult Gimp(const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"-i", "-d", "-f", "--no-splash", "--console-messages"};
    for (const std::string& command : commands) args.insert(args.end(), {"-b", command});
    args.insert(args.end(), {"-b", "(gimp-quit 0)"});
    return RunProgram(gimp_, args, folder_.path(),
                      {{"GIMP2_DIRECTORY", (folder_ / "profile").string()},
                       {"GEGL_PATH", std::string(MOSSET_GEGL_BUILD_DIR) + ":" +
                                         (folder_ / "gegl-system").string()},
                       {"MOSSET_MODULE", std::nullopt}});
  }

  fs::path gimp_;
  ScratchFolder folder_;
};

TEST_F(GimpBatchTest, CallsEqualTheCommand) {
  const std::vector<std::string> size = {"--width", std::to_string(kWidth), "--height",
                                         std::to_string(kHeight)};
  // A colourful input for the filter: a mosaic of the built-in picture.
  std::vector<std::string> input = {"render", "-q", "--pattern", "crystallize",
                                    "--size", "9",  "-o",        "input.png"};
  input.insert(input.end(), size.begin(), size.end());
  ASSERT_EQ(RunMosset(input, folder_.path()).exitStatus, 0);

  std::vector<std::string> commands;
  for (const Case& c : kCases) {
    commands.push_back(
        Script(c, folder_ / "input.png", folder_ / (std::string("gimp-") + c.name + ".png")));
  }
  // A word the operation does not offer is refused with the choices.
  commands.push_back(
      "(let* ((image (car (gimp-image-new 8 8 RGB)))(layer (car (gimp-layer-new image 8 8 "
      "RGBA-IMAGE \"l\" 100 LAYER-MODE-NORMAL)))) (gimp-image-insert-layer image layer 0 0) "
      "(plug-in-mosset-pattern RUN-NONINTERACTIVE image layer \"cobbles\" 0 100 \"clip\" 1 60 "
      "50 50 0 4 4 0 0 1 0))");
  const RunResult gimp = Gimp(commands);
  EXPECT_EQ(gimp.exitStatus, 0) << gimp.out << gimp.err;
  EXPECT_NE((gimp.out + gimp.err).find("pattern: \"cobbles\" is none of"), std::string::npos)
      << gimp.out << gimp.err;

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path got = folder_ / (std::string("gimp-") + c.name + ".png");
    ASSERT_TRUE(fs::exists(got)) << gimp.out << gimp.err;
    std::vector<std::string> args = {"render", "-q", "-o",
                                     std::string("mosset-") + c.name + ".png"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (c.start != Case::kInputFile) args.insert(args.end(), size.begin(), size.end());
    const RunResult render = RunMosset(args, folder_.path());
    ASSERT_EQ(render.exitStatus, 0) << render.err;
    host::Image expected = LoadPng(folder_ / (std::string("mosset-") + c.name + ".png"));
    if (c.start == Case::kWhiteSelection) {
      // Only the selection changes: white around it.
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const bool inside = x >= kSelection[0] && x < kSelection[0] + kSelection[2] &&
                              y >= kSelection[1] && y < kSelection[1] + kSelection[3];
          if (!inside) expected.at(x, y) = Pixel8{255, 255, 255, 255};
        }
      }
    }
    EXPECT_TRUE(SamePixels(LoadPng(got), expected));
  }
}

}  // namespace
}  // namespace mosset::gimp::testing
