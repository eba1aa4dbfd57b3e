// The options library against the real module's registry: every option
// names a registered parameter, every value the module registers can be
// set, and the help's choice words select their choices. Linked without
// any command-line parser, as the bridges link it.
#include "mosset/options/options.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "render/pattern_kinds.h"

namespace mosset::options {

using host::ParamInfo;
using host::Runtime;

namespace {

// The tests of this suite share one Runtime, loaded from MOSSET_MODULE_FILE before the first of
// them and deleted after the last. Whatever a test changed in it would be seen by those that run
// later.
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

// Proves a one-to-one match in two passes. The first goes from options to parameters and fails on
// a repeated id or name, since insert() then returns false in second; the next goes from
// parameters to options and finds those left out.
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
    // Holds in both directions: a checkbox must show "[on|off]", and no other kind may.
    EXPECT_EQ(param.kind == kParamCheckbox, option.valueName == "[on|off]") << option.names;
    std::string_view rest = option.names;
    while (!rest.empty()) {
      // Splits the comma-separated names. min() turns npos into the length of the rest, so the
      // last name needs no special case: "--a,--b" gives comma 3, takes "--a" and drops four
      // characters; then comma equals the length and the rest is emptied. The second min() matters
      // because remove_prefix() past the end is undefined.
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
    // Ids stop short of kParamCount, which makes it the nearest id that is not registered; the
    // expected message shows it to be 19. FAIL() covers the case where the call returns without
    // throwing.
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
      // The separator is skipped but still uses up an index, so the choices after it keep their
      // menu numbers. Those start at 1, hence i + 1 in the check below.
      if (IsSeparatorChoice(param.choices[i])) continue;
      EXPECT_EQ(RawFromText(param, ChoiceOptionWord(param.choices[i])), int32_t(i + 1))
          << param.choices[i];
    }
  }
  // With a runtime, the choice words are read from the module and added in brackets; with a null
  // one, the plain purpose has to do.
  EXPECT_EQ(ParamPurpose(*FindParamOption(kParamOverflow), runtime_),
            "how grey levels past the ends are mapped (clip, soft-clamp, wrap-back)");
  EXPECT_EQ(ParamPurpose(*FindParamOption(kParamOverflow), nullptr),
            "how grey levels past the ends are mapped");
}

TEST_F(OptionsTest, EveryValueParameterHasOneUserNameAndDescription) {
  std::set<std::string> shown;
  for (const ParamInfo& param : runtime_->params()) {
    const UserText* text = FindUserText(param.id);
    // Parameters without a value, such as groups, must have no entry in the table, just as those
    // with a value must have one.
    EXPECT_EQ(text != nullptr, HoldsValue(param)) << param.name;
    if (text == nullptr) continue;
    EXPECT_TRUE(shown.insert(UserName(param)).second) << UserName(param);
    EXPECT_FALSE(text->description.empty()) << text->name;
    // find_first_not_of() returns npos for an empty name as well as for one made of blanks, so
    // this catches both.
    EXPECT_NE(UserName(param).find_first_not_of(' '), std::string::npos) << param.id;
  }
  // The registered names the table replaces for people.
  const auto name = [&](int32_t id) { return UserName(RequireParam(*runtime_, id)); };
  EXPECT_EQ(name(kParamPattern), "Pattern");
  EXPECT_EQ(name(kParamInvert), "Invert");
  EXPECT_EQ(name(kParamContrast), "Contrast");
  EXPECT_EQ(UserNameWithUnit(RequireParam(*runtime_, kParamSize)), "Size (px)");
  // Groups keep their registered names.
  EXPECT_EQ(name(kParamTilingGroup), RequireParam(*runtime_, kParamTilingGroup).name);
}

TEST_F(OptionsTest, UserChoicesLeaveOutTheSeparatorAndKeepTheMenuNumbers) {
  const ParamInfo& pattern = RequireParam(*runtime_, kParamPattern);
  // A choice carries two numbers: value is the raw menu number, which counts the separator, and
  // position is its place among the choices shown, which does not. Pillow comes right after the
  // separator at 6, so its value is 7 and its position 6.
  const std::vector<UserChoice> choices = UserChoices(pattern);
  ASSERT_EQ(choices.size(), 12u);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    EXPECT_EQ(choices[i].position, static_cast<int32_t>(i + 1));
    EXPECT_EQ(RawFromText(pattern, choices[i].word), choices[i].value) << choices[i].word;
    // The menu number written as text must select the same choice as the word does.
    EXPECT_EQ(RawFromText(pattern, std::to_string(choices[i].value)), choices[i].value);
  }
  const UserChoice* pillow = FindUserChoice(choices, 7);
  // Stops the test here, since the next lines read through the pointer.
  ASSERT_NE(pillow, nullptr);
  EXPECT_EQ(pillow->name, "Pillow");
  EXPECT_EQ(pillow->position, 6);
  EXPECT_EQ(FindUserChoice(choices, 6), nullptr);  // the separator
  EXPECT_EQ(FindUserChoice(choices, 14), nullptr);
  EXPECT_TRUE(UserChoices(RequireParam(*runtime_, kParamSize)).empty());
}

// The host side's mosaic kinds are the kinds whose row in the module's table
// samples the input layer, and the registered popup offers the table's kinds.
TEST_F(OptionsTest, MosaicKindsAndTheKindCountAreTheModulesOwn) {
  std::vector<int32_t> sampling;
  int kinds = 0;
  for (const PatternKind& kind : kPatternKinds) {
    if (kind.needsSampleWorld) sampling.push_back(kind.value);
    if (!IsSeparatorChoice(kind.name)) ++kinds;
  }
  const auto listed = MosaicPatternValues();
  // Comparing vectors checks the order too: the host side must list the kinds in the order of the
  // module's table.
  EXPECT_EQ(std::vector<int32_t>(listed.begin(), listed.end()), sampling);

  const ParamInfo& pattern = RequireParam(*runtime_, kParamPattern);
  EXPECT_EQ(PatternKindCount(pattern), kinds);
  // Runs from one below the first menu number to one past the last, so that values outside the
  // menu are shown to be no mosaic kind.
  for (int32_t value = 0; value <= static_cast<int32_t>(pattern.choices.size()) + 1; ++value) {
    // The bounds are tested before the table is read; without them value 0 would index
    // kPatternKinds[-1]. The table is indexed by value - 1, so its rows, the separator's included,
    // must stay in menu order.
    const bool samples = value >= 1 && value <= static_cast<int32_t>(kPatternKindCount) &&
                         kPatternKinds[value - 1].needsSampleWorld;
    EXPECT_EQ(IsMosaicChoice(pattern, value), samples) << value;
  }
}

TEST_F(OptionsTest, TheContrastSliderIsNamedAsTheModulesUiUpdateNamesIt) {
  struct Case {
    const char* pattern;
    const char* shown;
  };
  const ParamInfo& pattern = RequireParam(*runtime_, kParamPattern);
  for (const Case& c : {Case{"bubbles", "Contrast"}, Case{"plates", "Sharpness"},
                        Case{"crystallize-hq", "Sharpness"}, Case{"tubular", "Contrast"}}) {
    // The name depends on the pattern chosen, so each word is first turned into its raw menu
    // value, as a user's option would be.
    EXPECT_EQ(ShownName(*runtime_, kParamContrast, RawFromText(pattern, c.pattern)), c.shown)
        << c.pattern;
  }
  // The separator leaves the name as registered: the table's name stands.
  EXPECT_EQ(ShownName(*runtime_, kParamContrast, 6), "Contrast");
  // Parameters the update does not rename keep their user names.
  EXPECT_EQ(ShownName(*runtime_, kParamInvert, 1), "Invert");

  const std::vector<std::string> sharp = KindsShowingAltName(*runtime_, kParamContrast);
  EXPECT_EQ(sharp, (std::vector<std::string>{"Plates", "Static Plates", "Crystallize", "Plates HQ",
                                             "Static Plates HQ", "Crystallize HQ"}));
  const std::string described = FullDescription(*runtime_, RequireParam(*runtime_, kParamContrast));
  // The description names the other label and then lists the kinds that show it, with commas
  // between them and "and" before the last. Checking both ends avoids spelling out the whole
  // sentence.
  EXPECT_NE(described.find("called Sharpness for Plates, "), std::string::npos) << described;
  EXPECT_NE(described.find(" and Crystallize HQ)"), std::string::npos) << described;
}

TEST(ParamOptionNames, FindAnyNameWithOrWithoutDashes) {
  struct Case {
    std::string_view name;
    int32_t id;  // -1: none
  };
  // Names must match in full: "cyc" does not find "--cycle", and a piece of the comma-separated
  // list such as "contrast,--sharpness" finds nothing, which a plain substring search would get
  // wrong.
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
  // An option with several names has one main name, dashes included: "sharpness" finds this same
  // option, but it is called "--contrast".
  EXPECT_EQ(MainName(*FindParamOption(kParamContrast)), "--contrast");
  EXPECT_EQ(FindParamOption(kParamTilingGroup), nullptr);
}

TEST(Timeline, FramesAndLoops) {
  // Start plus speed times seconds: frame 15 at 30 fps is 0.5 s, so 10 + 45 * 0.5 = 32.5. The next
  // line gives the time directly and must agree.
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
    // A tolerance is needed because the speed is a rounded quotient for cases such as 29.97 fps
    // over 61 frames.
    EXPECT_NEAR(EvolutionAtFrame(5, speed, loop.fps, loop.frames), 5 + 360 * loop.revolutions, 1e-9)
        << loop.frames;
  }
  // The speed is in degrees per second: one turn of 360 in 120 frames at 30 fps takes 4 s, which
  // makes 90.
  EXPECT_EQ(LoopSpeed(1, 30, 120), 90);
}

TEST(OutputFormats, ByExtensionInAnyCase) {
  struct Case {
    std::string_view path;
    std::string_view extension;  // empty: no format
    VideoFormat video;
  };
  // The extension is that of the last path component, so a folder called "dir.mp4" does not make a
  // video, and "png" without a dot has no extension at all.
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
    // Compares addresses: the lookup must return the entry of the shared table itself, not an
    // equal copy.
    EXPECT_EQ(OutputFormatOf(format.video), &format);
    EXPECT_FALSE(format.muxer.empty()) << format.extension;
  }
  EXPECT_EQ(OutputFormatOf(VideoFormat::kNone), nullptr);
}

}  // namespace
}  // namespace mosset::options
