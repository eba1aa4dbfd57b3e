// The options library against the real module's registry: every option
// names a registered parameter, every value the module registers can be
// set, and the help's choice words select their choices. Linked without
// any command-line parser, as the bridges link it.
#include "mosset/options/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace mosset::cli {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::RuntimeOptions options;
    options.modulePath = MOSSET_MODULE_FILE;
    runtime_ = new Runtime(std::move(options));
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  static Runtime* runtime_;
};
Runtime* OptionsTest::runtime_ = nullptr;

TEST_F(OptionsTest, EveryValueParameterHasExactlyOneOption) {
  std::set<int32_t> ids;
  std::set<std::string> names;
  for (const ParamOption& option : ParamOptions()) {
    EXPECT_TRUE(ids.insert(option.id).second) << option.names;
    const ParamInfo& param = RequireParam(*runtime_, option.id);
    EXPECT_TRUE(HoldsValue(param)) << option.names << " sets " << param.name;
    if (option.listChoices) {
      EXPECT_EQ(param.kind, kParamPopup) << option.names;
    }
    EXPECT_EQ(param.kind == kParamCheckbox, option.valueName == "[on|off]") << option.names;
    std::string_view rest = option.names;
    while (!rest.empty()) {
      const auto comma = std::min(rest.find(','), rest.size());
      EXPECT_TRUE(names.insert(std::string(rest.substr(0, comma))).second) << rest;
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  for (const ParamInfo& param : runtime_->params()) {
    if (HoldsValue(param)) {
      EXPECT_TRUE(ids.contains(param.id)) << param.name << " has no option";
    }
  }
}

TEST_F(OptionsTest, AnIdTheModuleDoesNotRegisterIsRefusedByName) {
  try {
    RequireParam(*runtime_, kParamCount);
    FAIL() << "no error";
  } catch (const RunError& error) {
    EXPECT_NE(std::string(error.what()).find("no parameter with id 19"), std::string::npos)
        << error.what();
  }
}

TEST_F(OptionsTest, TheHelpsChoiceWordsSelectTheirChoices) {
  for (const ParamOption& option : ParamOptions()) {
    const ParamInfo& param = RequireParam(*runtime_, option.id);
    if (param.kind != kParamPopup) continue;
    for (std::size_t i = 0; i < param.choices.size(); ++i) {
      if (IsSeparatorChoice(param.choices[i])) continue;
      EXPECT_EQ(RawFromText(param, ChoiceOptionWord(param.choices[i])), int32_t(i + 1))
          << param.choices[i];
    }
  }
  EXPECT_EQ(ParamPurpose(*FindParamOption(kParamOverflow), runtime_),
            "how grey levels past the ends are mapped (clip, soft-clamp, wrap-back)");
  EXPECT_EQ(ParamPurpose(*FindParamOption(kParamOverflow), nullptr),
            "how grey levels past the ends are mapped");
}

TEST(ParamOptionNames, FindAnyNameWithOrWithoutDashes) {
  struct Case {
    std::string_view name;
    int32_t id;  // -1: none
  };
  const Case cases[] = {
      {"--contrast", kParamContrast},
      {"sharpness", kParamContrast},
      {"seed", kParamRandomSeed},
      {"--cycle", kParamCycleRevolutions},
      {"cycle-evolution", kParamCycleEvolution},
      {"cyc", -1},
      {"--", -1},
      {"", -1},
      {"contrast,--sharpness", -1},
  };
  for (const Case& c : cases) {
    const ParamOption* option = FindParamOption(c.name);
    EXPECT_EQ(option != nullptr ? option->id : -1, c.id) << c.name;
  }
  EXPECT_EQ(MainName(*FindParamOption(kParamContrast)), "--contrast");
  EXPECT_EQ(FindParamOption(kParamTilingGroup), nullptr);
}

TEST(Timeline, FramesAndLoops) {
  EXPECT_EQ(EvolutionAtFrame(10, 45, 30, 15), 32.5);
  EXPECT_EQ(EvolutionAtTime(10, 45, 0.5), 32.5);
  EXPECT_EQ(EvolutionAtFrame(-90, 0, 24, 1000), -90);
  // Frame N of a loop is `revolutions` turns after frame 0, exactly.
  struct Loop {
    double revolutions, fps;
    int64_t frames;
  };
  for (const Loop loop : {Loop{1, 30, 120}, Loop{3, 24, 7}, Loop{2, 29.97, 61}}) {
    const double speed = LoopSpeed(loop.revolutions, loop.fps, loop.frames);
    EXPECT_NEAR(EvolutionAtFrame(5, speed, loop.fps, loop.frames), 5 + 360 * loop.revolutions, 1e-9)
        << loop.frames;
  }
  EXPECT_EQ(LoopSpeed(1, 30, 120), 90);
}

TEST(OutputFormats, ByExtensionInAnyCase) {
  struct Case {
    std::string_view path;
    std::string_view extension;  // empty: no format
    VideoFormat video;
  };
  const Case cases[] = {
      {"a.png", ".png", VideoFormat::kNone},   {"dir.mp4/A.PNG", ".png", VideoFormat::kNone},
      {"a.Mp4", ".mp4", VideoFormat::kMp4},    {"a.mov", ".mov", VideoFormat::kMov},
      {"a.WEBM", ".webm", VideoFormat::kWebm}, {"a.gif", ".gif", VideoFormat::kGif},
      {"a.tif", "", VideoFormat::kNone},       {"png", "", VideoFormat::kNone},
  };
  for (const Case& c : cases) {
    const OutputFormat* format = OutputFormatOf(std::filesystem::path(c.path));
    EXPECT_EQ(format != nullptr ? format->extension : "", c.extension) << c.path;
    EXPECT_EQ(VideoFormatOf(c.path), c.video) << c.path;
  }
  EXPECT_EQ(VideoExtensions(), ".mp4, .mov, .webm, .gif");
  for (const OutputFormat& format : OutputFormats()) {
    if (format.video == VideoFormat::kNone) continue;
    EXPECT_EQ(OutputFormatOf(format.video), &format);
    EXPECT_FALSE(format.muxer.empty()) << format.extension;
  }
  EXPECT_EQ(OutputFormatOf(VideoFormat::kNone), nullptr);
}

}  // namespace
}  // namespace mosset::cli
