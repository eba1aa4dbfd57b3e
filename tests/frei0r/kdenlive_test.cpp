// The Kdenlive description files as Kdenlive uses them: a project holds each
// parameter's `default` as the file gives it, and MLT hands that to the
// plugin; so melt, rendering a project built from the files' defaults, must
// give the module's defaults (Size 60 px, Offset 50,50 on a 1920-wide frame).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cli_runner.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

// (name, default) of every <parameter> of a description file.
std::vector<std::pair<std::string, std::string>> Defaults(const fs::path& file) {
  const std::string xml = ReadFile(file);
  std::vector<std::pair<std::string, std::string>> defaults;
  const std::regex parameter(R"re(<parameter name="([^"]+)"[^>]* default="([^"]*)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), parameter);
       it != std::sregex_iterator(); ++it) {
    defaults.emplace_back((*it)[1].str(), (*it)[2].str());
  }
  return defaults;
}

std::string Properties(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text;
  for (const auto& [name, value] : values) {
    text += "    <property name=\"" + name + "\">" + value + "</property>\n";
  }
  return text;
}

// An MLT project of one 1920x1080 frame at 25 fps, its clip `clip`.
std::string Project(const std::string& clip) {
  return "<?xml version=\"1.0\"?>\n<mlt>\n"
         "  <profile width=\"1920\" height=\"1080\" frame_rate_num=\"25\" frame_rate_den=\"1\" "
         "progressive=\"1\" sample_aspect_num=\"1\" sample_aspect_den=\"1\" "
         "display_aspect_num=\"16\" display_aspect_den=\"9\" colorspace=\"709\"/>\n" +
         clip +
         "  <playlist id=\"track\"><entry producer=\"clip\" in=\"0\" out=\"0\"/></playlist>\n"
         "  <tractor id=\"main\"><track producer=\"track\"/></tractor>\n</mlt>\n";
}

class KdenliveFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FindOnPath("melt")) << "melt is not installed"; }

  // On a loaded two-core machine melt 7.12 now and then exits 0 without
  // writing the image, or waits forever after its consumer has ended (its
  // main thread polling, no consumer thread left); both are melt's own
  // races, so a run that ends either way is run again, at most twice more.
  void Melt(const std::string& project) {
    WriteFile(scratch_ / "project.mlt", project);
    // coreutils' timeout ends a run that hangs (status 124, or 137 once killed).
    std::vector<std::string> args = {"-k", "5", "30", FindOnPath("melt")->string()};
    args.insert(args.end(), {"-silent", "-quiet", "project.mlt", "-consumer", "avformat:melt.png",
                             "vcodec=png", "pix_fmt=rgba", "f=image2", "update=1", "real_time=-1"});
    for (int attempt = 0; attempt < 3; ++attempt) {
      fs::remove(scratch_ / "melt.png");
      const RunResult run =
          RunProgram(*FindOnPath("timeout"), args, scratch_.path(),
                     {{"FREI0R_PATH", MOSSET_FREI0R_DIR}, {"MLT_PROFILE", std::nullopt}});
      EXPECT_EQ(run.err.find("mosset"), std::string::npos) << run.err;
      const bool hung = run.exitStatus == 124 || run.exitStatus == 137;
      if (!hung) {
        ASSERT_EQ(run.exitStatus, 0) << run.err;
      }
      if (!hung && fs::exists(scratch_ / "melt.png")) return;
    }
    FAIL() << "melt wrote no image in three runs";
  }

  void Render(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), {"render", "-q"});
    args.insert(args.end(), {"-o", output});
    const RunResult run = RunMosset(args, scratch_.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }

  ScratchFolder scratch_;
};

TEST_F(KdenliveFiles, TheGeneratorsDefaultsRenderTheModulesDefaults) {
  const auto defaults = Defaults(fs::path(MOSSET_KDENLIVE_DIR) / "generators" / "mosset.xml");
  ASSERT_FALSE(defaults.empty());
  Melt(
      Project("  <producer id=\"clip\" in=\"0\" out=\"0\">\n"
              "    <property name=\"mlt_service\">frei0r.mosset</property>\n" +
              Properties(defaults) + "  </producer>\n"));
  Render({}, "render.png");  // the module's defaults on a 1920x1080 layer
  EXPECT_TRUE(SamePixels(LoadPng(scratch_ / "melt.png"), LoadPng(scratch_ / "render.png")));
}

TEST_F(KdenliveFiles, TheEffectsDefaultsRenderTheModulesDefaultsOverAClip) {
  Render({"--width", "1920", "--height", "1080", "--pattern", "crystals", "--size", "150"},
         "clip.png");
  const auto defaults = Defaults(fs::path(MOSSET_KDENLIVE_DIR) / "effects" / "mosset_fx.xml");
  ASSERT_FALSE(defaults.empty());
  Melt(
      Project("  <producer id=\"clip\" in=\"0\" out=\"0\">\n"
              "    <property name=\"resource\">clip.png</property>\n"
              "    <filter>\n"
              "    <property name=\"mlt_service\">frei0r.mosset_fx</property>\n" +
              Properties(defaults) + "    </filter>\n  </producer>\n"));
  Render({"--input", "clip.png"}, "render.png");
  EXPECT_TRUE(SamePixels(LoadPng(scratch_ / "melt.png"), LoadPng(scratch_ / "render.png")));
}

}  // namespace
}  // namespace mosset::cli::testing
