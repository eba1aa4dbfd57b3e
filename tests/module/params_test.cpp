/*
 * Checks the parameters that the module registers and how it later adjusts their controls. The
 * first fixture runs global set-up, then inspects the definitions that parameter set-up hands to
 * the host. The second registers the same definitions, turns them into a held parameter list,
 * changes some held values and sends an update command. Its tests read the records sent back
 * through the parameter suite, which arrive in a fixed order: invert, overflow, contextual slider,
 * revolutions, horizontal cells, vertical cells.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mosset/contract/param_ids.h"
#include "recording_host.h"

namespace {

using mosset::testing::RecordingHost;

class ParamsSetup : public ::testing::Test {
 protected:
  // Global set-up has to come first: the host's fetchString reads the table that set-up loads.
  void SetUp() override { ASSERT_EQ(host.Run(kCmdGlobalSetup), 0); }
  RecordingHost host;
};

TEST_F(ParamsSetup, AddsEighteenParametersInIdOrder) {
  // An impossible count, so that the final value must come from the command.
  host.out.numParams = -7;
  ASSERT_EQ(host.Run(kCmdParamsSetup), 0);
  ASSERT_EQ(host.added.size(), 18u);
  int expectedId = 1;
  for (const auto& call : host.calls) {
    if (call.service != "addParam") continue;
    EXPECT_EQ(call.args[0], -1);  // append
    EXPECT_EQ(call.args[1], expectedId++);
  }
  // One more than was added, since the input layer counts as parameter 0.
  EXPECT_EQ(host.out.numParams, 19);
}

TEST_F(ParamsSetup, KindsNamesAndFlags) {
  ASSERT_EQ(host.Run(kCmdParamsSetup), 0);
  struct Expected {
    int32_t kind;
    const char* name;
    int32_t flags;
  };
  // Row i describes id i + 1. Kind 7 is a popup, 4 a checkbox, 2 and 1 are sliders, 6 is a point
  // and 3 an angle. Kinds 13 and 14 open and close a group, so ids 8 to 12 and 14 to 18 form the
  // two groups. A checkbox has a blank name, as its visible text is in the label.
  const Expected expected[18] = {
      {7, "Mosset", 0x40},
      {4, " ", 0},
      {2, "Contextual Slider", 0},
      {7, "Overflow", 0},
      {2, "Disperse", 0},
      {2, "Size", 0},
      {6, "Offset", 0},
      {13, "Tiling Options", 0x20},
      {4, " ", 0x40},
      {1, "Cells Horizontal", 0x40},
      {1, "Cells Vertical", 0x40},
      {14, "", 0x40},
      {3, "Evolution", 0x40},
      {13, "Evolution Options", 0x20},
      {4, " ", 0x40},
      {1, "Cycle (in Revolutions)", 0x40},
      {1, "Random Seed", 0x20},
      {14, "", 0},
  };
  for (int i = 0; i < 18; ++i) {
    const ParamDef& def = host.added[i];
    EXPECT_EQ(def.id, i + 1);
    EXPECT_EQ(def.uiFlags, 0) << i + 1;
    EXPECT_EQ(def.kind, expected[i].kind) << i + 1;
    EXPECT_STREQ(def.name, expected[i].name) << i + 1;
    EXPECT_EQ(def.flags, expected[i].flags) << i + 1;
  }
}

TEST_F(ParamsSetup, ValuesRangesAndTexts) {
  ASSERT_EQ(host.Run(kCmdParamsSetup), 0);
  const auto& p = host.added;
  auto at = [&](int id) -> const ParamDef& { return p[id - 1]; };

  EXPECT_EQ(at(1).u.popup.value, 1);
  // The separator "(-" counts as a choice. It takes number 6, so Pillow is 7.
  EXPECT_EQ(at(1).u.popup.numChoices, 13);
  EXPECT_EQ(at(1).u.popup.defaultChoice, 1);
  EXPECT_STREQ(at(1).u.popup.choices,
               "Bubbles|Crystals|Plates|Static Plates|Crystallize|(-|Pillow|Crystals HQ|Plates "
               "HQ|Static Plates HQ|Crystallize HQ|Mixed Crystals|Tubular");
  EXPECT_EQ(at(4).u.popup.numChoices, 3);
  EXPECT_STREQ(at(4).u.popup.choices, "Clip|Soft Clamp|Wrap Back");
  EXPECT_STREQ(at(2).u.checkbox.label, "Invert");
  EXPECT_STREQ(at(9).u.checkbox.label, "Enable Tiling");
  EXPECT_STREQ(at(15).u.checkbox.label, "Cycle Evolution");

  struct Slider {
    int id;
    int32_t value, validMin, validMax, sliderMin, sliderMax;
    uint32_t precision;
  };
  // Ids 3, 5 and 6 hold 16.16 fixed-point numbers: 0x640000 is 100 * 65536, and 0x18000 is 1.5.
  // The other rows hold plain integers. In each row the slider range lies within the valid range.
  const Slider sliders[] = {
      {3, 0x640000, 0, 0x27100000, 0, 0x2580000, 2},
      {5, 0x10000, 0, 0x18000, 0, 0x10000, 2},
      {6, 0x3C0000, 0x20000, 0x7D00000, 0xA0000, 0x1F40000, 1},
      {10, 4, 1, 1000, 2, 20, 0},
      {11, 4, 1, 1000, 2, 20, 0},
      {16, 1, 1, 88, 1, 30, 0},
      {17, 0, 0, 100000, 0, 1000, 0},
  };
  for (const Slider& s : sliders) {
    const SliderValue& v = at(s.id).u.slider;
    EXPECT_EQ(v.value, s.value) << s.id;
    EXPECT_EQ(v.defaultValue, s.value) << s.id;
    EXPECT_EQ(v.validMin, s.validMin) << s.id;
    EXPECT_EQ(v.validMax, s.validMax) << s.id;
    EXPECT_EQ(v.sliderMin, s.sliderMin) << s.id;
    EXPECT_EQ(v.sliderMax, s.sliderMax) << s.id;
    EXPECT_EQ(v.precision, s.precision) << s.id;
    EXPECT_STREQ(v.valueText, "");
  }
  EXPECT_EQ(at(7).u.point.x, 0x320000);
  EXPECT_EQ(at(7).u.point.y, 0x320000);
  EXPECT_EQ(at(7).u.point.xDefault, 0x320000);
  EXPECT_EQ(at(7).u.point.yDefault, 0x320000);
  EXPECT_EQ(at(7).u.point.restrictBounds, 0);
  EXPECT_EQ(at(13).u.angle.value, 0);
  EXPECT_EQ(at(13).u.angle.defaultValue, 0);
}

TEST_F(ParamsSetup, AFailingAddEndsSetUpAtOnce) {
  // First, middle and last add. Even when the 18th fails, the parameter count must stay unwritten.
  for (int k : {1, 6, 18}) {
    // Hides the fixture's host and takes over the callbacks. Once it is destroyed no host is
    // current, so the fixture's host must not run commands after this loop.
    RecordingHost host;
    ASSERT_EQ(host.Run(kCmdGlobalSetup), 0);
    host.FailOn("addParam", k, 1000 + k);
    host.out.numParams = -7;
    EXPECT_EQ(host.Run(kCmdParamsSetup), 1000 + k);
    EXPECT_EQ(host.Count("addParam"), k);
    EXPECT_EQ(host.out.numParams, -7);
    EXPECT_EQ(host.out.outFlags & 0x100, 0);
  }
}

TEST_F(ParamsSetup, SetUpIsRepeatable) {
  ASSERT_EQ(host.Run(kCmdParamsSetup), 0);
  const std::vector<ParamDef> first = host.added;
  // The host appends to this list, so without clearing it the second run would be counted on top
  // of the first.
  host.added.clear();
  ASSERT_EQ(host.Run(kCmdParamsSetup), 0);
  ASSERT_EQ(host.added.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(std::memcmp(&first[i], &host.added[i], sizeof(ParamDef)), 0) << i + 1;
  }
}

// ---- Parameter UI supervision -------------------------------------------

class ParamsUi : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Start();
    // What the host holds before the update, so "as held" is visible.
    std::strcpy(host.Param(kParamContrast).name, "Held Name");
    host.Param(kParamContrast).uiFlags = 0x20;
    host.Param(kParamOverflow).uiFlags = 0x20;
    host.Param(kParamCellsHorizontal).uiFlags = 0;
  }
  // Clears what earlier commands left behind, so a test sees the effects of one command only. The
  // expected return value is 0 even in the tests where the suite cannot be had; those failures are
  // reported through the flags and the message.
  void Update(int32_t command = kCmdUserChangedParam) {
    host.calls.clear();
    host.uiRecords.clear();
    host.out.outFlags = 0;
    std::memset(host.out.message, 0, sizeof host.out.message);
    EXPECT_EQ(host.Run(command, host.list.data()), 0);
  }
  RecordingHost host;
};

TEST_F(ParamsUi, PatternDecidesInvertOverflowAndTheSliderName) {
  struct Case {
    int32_t pattern;
    int32_t invertFlags, overflowFlags;
    const char* sliderName;
  };
  // A uiFlags value of 0x20 goes with a disabled control. Patterns 7 to 11 behave like 1 to 5. The
  // separator, 6, and the values out of range leave the slider's name as held. Row 6 follows one
  // that sent "Sharpness" and still expects "Held Name", so the held list must not be modified by
  // an update.
  const Case cases[] = {
      {1, 0, 0, "Contrast"},      {2, 0, 0, "Contrast"},         {3, 0, 0x20, "Sharpness"},
      {4, 0, 0x20, "Sharpness"},  {5, 0x20, 0x20, "Sharpness"},  {6, 0, 0x20, "Held Name"},
      {7, 0, 0, "Contrast"},      {8, 0, 0, "Contrast"},         {9, 0, 0x20, "Sharpness"},
      {10, 0, 0x20, "Sharpness"}, {11, 0x20, 0x20, "Sharpness"}, {12, 0, 0, "Contrast"},
      {13, 0, 0, "Contrast"},     {0, 0, 0x20, "Held Name"},     {14, 0, 0x20, "Held Name"},
      {-3, 0, 0x20, "Held Name"},
  };
  for (const Case& c : cases) {
    host.Param(kParamPattern).u.popup.value = c.pattern;
    Update();
    ASSERT_EQ(host.uiRecords.size(), 6u) << c.pattern;
    EXPECT_EQ(host.uiRecords[0].id, kParamInvert);
    EXPECT_EQ(host.uiRecords[0].uiFlags, c.invertFlags) << c.pattern;
    EXPECT_EQ(host.uiRecords[1].id, kParamOverflow);
    EXPECT_EQ(host.uiRecords[1].uiFlags, c.overflowFlags) << c.pattern;
    EXPECT_EQ(host.uiRecords[2].id, kParamContrast);
    EXPECT_STREQ(host.uiRecords[2].name, c.sliderName) << c.pattern;
    EXPECT_EQ(host.uiRecords[2].uiFlags, 0x20) << "the slider's flags are sent as held";
  }
}

TEST_F(ParamsUi, CheckboxesEnableTheirCounts) {
  struct Case {
    int32_t cycleValue, tilingValue;
    int32_t revolutionsFlags, cellsFlags;
  };
  // Only the low byte of a checkbox counts.
  const Case cases[] = {{0, 0, 0x20, 0x20},
                        {1, 0, 0, 0x20},
                        {0, 1, 0x20, 0},
                        {0x100, 0x100, 0x20, 0x20},
                        {0x1FF, 0xFF, 0, 0}};
  for (const Case& c : cases) {
    host.Param(kParamCycleEvolution).u.checkbox.value = c.cycleValue;
    host.Param(kParamEnableTiling).u.checkbox.value = c.tilingValue;
    Update();
    ASSERT_EQ(host.uiRecords.size(), 6u);
    EXPECT_EQ(host.uiRecords[3].id, kParamCycleRevolutions);
    EXPECT_EQ(host.uiRecords[3].uiFlags, c.revolutionsFlags);
    EXPECT_EQ(host.uiRecords[4].id, kParamCellsHorizontal);
    EXPECT_EQ(host.uiRecords[4].uiFlags, c.cellsFlags);
    EXPECT_EQ(host.uiRecords[5].id, kParamCellsVertical);
    EXPECT_EQ(host.uiRecords[5].uiFlags, c.cellsFlags);
  }
}

TEST_F(ParamsUi, SendsWholeRecordsAndAcquiresAndReleasesOnce) {
  Update();
  // The single copyText writes the slider's new name, between the overflow record and the slider's
  // own.
  EXPECT_EQ(host.Sequence(),
            (std::vector<std::string>{"acquireSuite", "updateParamUi", "updateParamUi", "copyText",
                                      "updateParamUi", "updateParamUi", "updateParamUi",
                                      "updateParamUi", "releaseSuite"}));
  for (const auto& call : host.calls) {
    if (call.service != "acquireSuite" && call.service != "releaseSuite") continue;
    EXPECT_EQ(call.text, "PF Param Utils Suite");
    EXPECT_EQ(call.args[0], 3);
  }
  EXPECT_EQ(host.out.outFlags, 0x20000);
  // Apart from the replaced field, each record is the parameter as held.
  ParamDef expected = host.Param(kParamCellsVertical);
  expected.uiFlags = host.uiRecords[5].uiFlags;
  EXPECT_EQ(std::memcmp(&expected, &host.uiRecords[5], sizeof expected), 0);
}

TEST_F(ParamsUi, CommandsThirteenAndFourteenAreIdentical) {
  // These values leave the default paths: invert is disabled, the slider becomes "Sharpness" and
  // the cell counts are enabled.
  host.Param(kParamPattern).u.popup.value = 11;
  host.Param(kParamEnableTiling).u.checkbox.value = 1;
  Update(kCmdUserChangedParam);
  // Copied, because the next Update clears both lists.
  const auto calls13 = host.calls;
  const auto records13 = host.uiRecords;
  Update(kCmdUpdateParamsUi);
  ASSERT_EQ(host.calls.size(), calls13.size());
  for (size_t i = 0; i < calls13.size(); ++i) {
    EXPECT_EQ(host.calls[i].service, calls13[i].service);
    EXPECT_EQ(host.calls[i].args, calls13[i].args);
    EXPECT_EQ(host.calls[i].text, calls13[i].text);
  }
  // Equal call lists imply equally many records, as the host stores one for each updateParamUi
  // call.
  for (size_t i = 0; i < records13.size(); ++i) {
    EXPECT_EQ(std::memcmp(&records13[i], &host.uiRecords[i], sizeof(ParamDef)), 0);
  }
}

// Acquiring and releasing both fail here, and each writes the same message buffer, so the later
// text remains.
TEST_F(ParamsUi, WithoutABasicSuiteTheReleaseMessageWins) {
  host.in.basicSuite = nullptr;
  Update();
  EXPECT_TRUE(host.uiRecords.empty());
  EXPECT_EQ(host.out.outFlags, 0x100);
  EXPECT_STREQ(host.out.message, "Failed to release suite.");
  EXPECT_EQ(host.Count("format"), 2);  // the acquire message, then the release one
}

TEST_F(ParamsUi, ASuiteNotGrantedKeepsTheAcquireMessage) {
  // Acquiring still returns 0 but leaves the slot unwritten, so the module has to test the pointer
  // as well as the error code. The release then succeeds and does not replace the message.
  host.grantSuite = false;
  Update();
  EXPECT_TRUE(host.uiRecords.empty());
  EXPECT_EQ(host.out.outFlags, 0x100);
  EXPECT_STREQ(host.out.message, "Failed to acquire suite.");
  EXPECT_EQ(host.Count("releaseSuite"), 1);
  EXPECT_EQ(host.calls.back().text, "PF Param Utils Suite");
}

}  // namespace
