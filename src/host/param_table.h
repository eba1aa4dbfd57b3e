// The effect's parameters, one row each in registration order. SetupParams
// registers exactly these rows and the string table takes their names,
// choices and labels from them. A new parameter is a new row at the end
// (ids never change: saved projects depend on them), its id in
// param_ids.h and its texts' entries in string_table.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/string_table.h"
#include "mosset/contract/host_contract.h"
#include "mosset/contract/param_ids.h"
#include "render/pattern_kinds.h"

// Parameters whose values drive the parameter UI carry kParamFlagSupervise,
// so the host reports their changes.
enum { kParamFlagSupervise = 0x40, kParamFlagGroupOrHidden = 0x20 };

// A value in the host's 16.16 fixed-point encoding.
constexpr int32_t Fixed(double value) {
  return static_cast<int32_t>(value * 65536.0);
}

// Values are the host's encodings: 16.16 for fixed-point sliders, angles
// and points; the popup's 1-based choice; 0 or 1 for checkboxes.
struct ParamSpec {
  ParamIndex id = kParamInputLayer;
  ParamKind kind = kParamLayer;
  int32_t flags = 0;
  int nameEntry = kNoStringEntry;  // group ends carry no name
  const char* name = nullptr;      // the name's default text
  int textEntry = kNoStringEntry;  // the popup's choices or the checkbox's label
  const char* text = nullptr;      // its default text; choices separated by '|'
  int32_t defaultValue = 0;        // for a point, x
  int32_t defaultY = 0;            // a point's y
  int32_t validMin = 0, validMax = 0;
  int32_t sliderMin = 0, sliderMax = 0;
  uint32_t precision = 0;  // fixed-point sliders: decimals shown
};

// Cells Horizontal, Cells Vertical, the tiling group end, Evolution and
// Cycle (in Revolutions) carry the flags of the parameter registered before
// them, as the effect has always registered them; the host then reports
// their changes too, which the UI handler answers like any other.
inline constexpr ParamSpec kParamSpecs[] = {
    {.id = kParamPattern,
     .kind = kParamPopup,
     .flags = kParamFlagSupervise,
     .nameEntry = kStrPatternName,
     .name = "Mosset",
     .textEntry = kStrPatternChoices,
     .text = kPatternChoices.text,
     .defaultValue = 1},
    {.id = kParamInvert,
     .kind = kParamCheckbox,
     .nameEntry = kStrInvertName,
     .name = " ",
     .textEntry = kStrInvertLabel,
     .text = "Invert"},
    {.id = kParamContrast,
     .kind = kParamFixedSlider,
     .nameEntry = kStrContextualSliderName,
     .name = "Contextual Slider",
     .defaultValue = Fixed(100.0),
     .validMin = Fixed(0.0),
     .validMax = Fixed(10000.0),
     .sliderMin = Fixed(0.0),
     .sliderMax = Fixed(600.0),
     .precision = 2},
    {.id = kParamOverflow,
     .kind = kParamPopup,
     .nameEntry = kStrOverflowName,
     .name = "Overflow",
     .textEntry = kStrOverflowChoices,
     .text = "Clip|Soft Clamp|Wrap Back",
     .defaultValue = kOverflowClip},
    {.id = kParamDisperse,
     .kind = kParamFixedSlider,
     .nameEntry = kStrDisperseName,
     .name = "Disperse",
     .defaultValue = Fixed(1.0),
     .validMin = Fixed(0.0),
     .validMax = Fixed(1.5),
     .sliderMin = Fixed(0.0),
     .sliderMax = Fixed(1.0),
     .precision = 2},
    {.id = kParamSize,
     .kind = kParamFixedSlider,
     .nameEntry = kStrSizeName,
     .name = "Size",
     .defaultValue = Fixed(60.0),
     .validMin = Fixed(2.0),
     .validMax = Fixed(2000.0),
     .sliderMin = Fixed(10.0),
     .sliderMax = Fixed(500.0),
     .precision = 1},
    {.id = kParamOffset,
     .kind = kParamPoint,
     .nameEntry = kStrOffsetName,
     .name = "Offset",
     .defaultValue = Fixed(50.0),
     .defaultY = Fixed(50.0)},
    {.id = kParamTilingGroup,
     .kind = kParamGroupStart,
     .flags = kParamFlagGroupOrHidden,
     .nameEntry = kStrTilingGroupName,
     .name = "Tiling Options"},
    {.id = kParamEnableTiling,
     .kind = kParamCheckbox,
     .flags = kParamFlagSupervise,
     .nameEntry = kStrEnableTilingName,
     .name = " ",
     .textEntry = kStrEnableTilingLabel,
     .text = "Enable Tiling"},
    {.id = kParamCellsHorizontal,
     .kind = kParamIntSlider,
     .flags = kParamFlagSupervise,
     .nameEntry = kStrCellsHorizontalName,
     .name = "Cells Horizontal",
     .defaultValue = 4,
     .validMin = 1,
     .validMax = 1000,
     .sliderMin = 2,
     .sliderMax = 20},
    {.id = kParamCellsVertical,
     .kind = kParamIntSlider,
     .flags = kParamFlagSupervise,
     .nameEntry = kStrCellsVerticalName,
     .name = "Cells Vertical",
     .defaultValue = 4,
     .validMin = 1,
     .validMax = 1000,
     .sliderMin = 2,
     .sliderMax = 20},
    {.id = kParamTilingGroupEnd, .kind = kParamGroupEnd, .flags = kParamFlagSupervise},
    {.id = kParamEvolution,
     .kind = kParamAngle,
     .flags = kParamFlagSupervise,
     .nameEntry = kStrEvolutionName,
     .name = "Evolution"},
    {.id = kParamEvolutionGroup,
     .kind = kParamGroupStart,
     .flags = kParamFlagGroupOrHidden,
     .nameEntry = kStrEvolutionGroupName,
     .name = "Evolution Options"},
    {.id = kParamCycleEvolution,
     .kind = kParamCheckbox,
     .flags = kParamFlagSupervise,
     .nameEntry = kStrCycleEvolutionName,
     .name = " ",
     .textEntry = kStrCycleEvolutionLabel,
     .text = "Cycle Evolution"},
    {.id = kParamCycleRevolutions,
     .kind = kParamIntSlider,
     .flags = kParamFlagSupervise,
     .nameEntry = kStrCycleRevolutionsName,
     .name = "Cycle (in Revolutions)",
     .defaultValue = 1,
     .validMin = 1,
     .validMax = 88,
     .sliderMin = 1,
     .sliderMax = 30},
    {.id = kParamRandomSeed,
     .kind = kParamIntSlider,
     .flags = kParamFlagGroupOrHidden,
     .nameEntry = kStrRandomSeedName,
     .name = "Random Seed",
     .defaultValue = 0,
     .validMin = 0,
     .validMax = 100000,
     .sliderMin = 0,
     .sliderMax = 1000},
    {.id = kParamEvolutionGroupEnd, .kind = kParamGroupEnd},
};

inline constexpr size_t kParamSpecCount = sizeof kParamSpecs / sizeof kParamSpecs[0];

// The number of choices in a '|'-separated text.
constexpr int16_t CountChoices(const char* text) {
  int16_t count = 1;
  for (const char* c = text; *c != '\0'; ++c) count += *c == '|';
  return count;
}

// What the table promises SetupParams and the host.
constexpr bool ParamSpecsAreConsistent() {
  if (kParamSpecCount + 1 != kParamCount) return false;  // parameter 0 is the host's
  for (size_t i = 0; i < kParamSpecCount; ++i) {
    const ParamSpec& p = kParamSpecs[i];
    if (p.id != static_cast<int32_t>(i) + 1) return false;  // the list position is the id
    // Entries, not text pointers, are compared: sanitizer builds cannot
    // compare the address of the kind table's text at compile time. An entry
    // without its text fails to compile where the string table reads it.
    const bool hasText = p.kind == kParamPopup || p.kind == kParamCheckbox;
    if (hasText != (p.textEntry != kNoStringEntry)) return false;
    if ((p.kind != kParamGroupEnd) != (p.nameEntry != kNoStringEntry)) return false;
    const bool slider = p.kind == kParamIntSlider || p.kind == kParamFixedSlider;
    if (slider && !(p.validMin <= p.sliderMin && p.sliderMin <= p.defaultValue &&
                    p.defaultValue <= p.sliderMax && p.sliderMax <= p.validMax)) {
      return false;
    }
    if (p.kind == kParamPopup && !(p.defaultValue >= 1 && p.defaultValue <= CountChoices(p.text)))
      return false;
  }
  return true;
}
static_assert(ParamSpecsAreConsistent(),
              "rows in id order, texts where the kind has them, defaults within the ranges");
static_assert(CountChoices(kPatternChoices.text) == static_cast<int16_t>(kPatternKindCount));
