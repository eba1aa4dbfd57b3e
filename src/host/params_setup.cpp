#include <string.h>

#include "host/entry_points.h"
#include "host/param_ids.h"
#include "host/string_table.h"
#include "render/pattern_kinds.h"

namespace {

// Parameters whose values drive the parameter UI carry this flag, so the host
// reports their changes; the flags word is otherwise inherited as registered.
constexpr int32_t kFlagSupervise = 0x40;
constexpr int32_t kFlagGroupOrHidden = 0x20;

// One 16.16 fixed-point unit.
constexpr int32_t kFixedOne = 0x10000;

struct ParamBuilder {
  HostInData* inData;
  ParamDef def;

  // Every parameter starts from a cleared record, so no byte of an earlier
  // parameter leaks into the next one.
  ParamDef& Begin(int32_t id, int32_t kind, int32_t flags, int nameEntry) {
    memset(&def, 0, sizeof def);
    def.id = id;
    def.kind = kind;
    def.flags = flags;
    if (nameEntry >= 0) {
      inData->utils->copyText(def.name, sizeof def.name, FetchString(inData, nameEntry));
    }
    return def;
  }

  int32_t Add() { return inData->addParam(inData->effectRef, -1, &def); }
};

void FillPopup(ParamDef& def, const char* choices, int16_t numChoices) {
  def.u.popup.value = 1;
  def.u.popup.numChoices = numChoices;
  def.u.popup.defaultChoice = 1;
  def.u.popup.choices = choices;
}

void FillCheckbox(ParamDef& def, const char* label) {
  def.u.checkbox.value = 0;
  def.u.checkbox.defaultValue = 0;
  def.u.checkbox.label = label;
}

void FillSlider(ParamDef& def, int32_t value, int32_t validMin, int32_t validMax, int32_t sliderMin,
                int32_t sliderMax, uint32_t precision) {
  def.u.slider.value = value;
  def.u.slider.validMin = validMin;
  def.u.slider.validMax = validMax;
  def.u.slider.sliderMin = sliderMin;
  def.u.slider.sliderMax = sliderMax;
  def.u.slider.defaultValue = value;
  def.u.slider.precision = precision;
}

}  // namespace

int32_t SetupParams(HostInData* inData, HostOutData* outData, ParamDef* /*params*/[],
                    LayerWorld* /*output*/) {
  ParamBuilder b{inData, {}};
  int32_t error;
#define MOSSET_ADD_OR_RETURN() \
  if ((error = b.Add()) != kErrNone) return error

  FillPopup(b.Begin(kParamPattern, kParamPopup, kFlagSupervise, kStrPatternName),
            FetchString(inData, kStrPatternChoices), static_cast<int16_t>(kPatternKindCount));
  MOSSET_ADD_OR_RETURN();

  FillCheckbox(b.Begin(kParamInvert, kParamCheckbox, 0, kStrInvertName),
               FetchString(inData, kStrInvertLabel));
  MOSSET_ADD_OR_RETURN();

  FillSlider(b.Begin(kParamContrast, kParamFixedSlider, 0, kStrContextualSliderName),
             100 * kFixedOne, 0, 10000 * kFixedOne, 0, 600 * kFixedOne, 2);
  MOSSET_ADD_OR_RETURN();

  FillPopup(b.Begin(kParamOverflow, kParamPopup, 0, kStrOverflowName),
            FetchString(inData, kStrOverflowChoices), 3);
  MOSSET_ADD_OR_RETURN();

  FillSlider(b.Begin(kParamDisperse, kParamFixedSlider, 0, kStrDisperseName), kFixedOne, 0,
             kFixedOne + kFixedOne / 2, 0, kFixedOne, 2);
  MOSSET_ADD_OR_RETURN();

  FillSlider(b.Begin(kParamSize, kParamFixedSlider, 0, kStrSizeName), 60 * kFixedOne, 2 * kFixedOne,
             2000 * kFixedOne, 10 * kFixedOne, 500 * kFixedOne, 1);
  MOSSET_ADD_OR_RETURN();

  {
    ParamDef& def = b.Begin(kParamOffset, kParamPoint, 0, kStrOffsetName);
    def.u.point.x = def.u.point.xDefault = 50 * kFixedOne;
    def.u.point.y = def.u.point.yDefault = 50 * kFixedOne;
    def.u.point.restrictBounds = 0;
  }
  MOSSET_ADD_OR_RETURN();

  b.Begin(kParamTilingGroup, kParamGroupStart, kFlagGroupOrHidden, kStrTilingGroupName);
  MOSSET_ADD_OR_RETURN();

  FillCheckbox(b.Begin(kParamEnableTiling, kParamCheckbox, kFlagSupervise, kStrEnableTilingName),
               FetchString(inData, kStrEnableTilingLabel));
  MOSSET_ADD_OR_RETURN();

  FillSlider(
      b.Begin(kParamCellsHorizontal, kParamIntSlider, kFlagSupervise, kStrCellsHorizontalName), 4,
      1, 1000, 2, 20, 0);
  MOSSET_ADD_OR_RETURN();

  FillSlider(b.Begin(kParamCellsVertical, kParamIntSlider, kFlagSupervise, kStrCellsVerticalName),
             4, 1, 1000, 2, 20, 0);
  MOSSET_ADD_OR_RETURN();

  b.Begin(kParamTilingGroupEnd, kParamGroupEnd, kFlagSupervise, -1);
  MOSSET_ADD_OR_RETURN();

  {
    ParamDef& def = b.Begin(kParamEvolution, kParamAngle, kFlagSupervise, kStrEvolutionName);
    def.u.angle.value = 0;
    def.u.angle.defaultValue = 0;
  }
  MOSSET_ADD_OR_RETURN();

  b.Begin(kParamEvolutionGroup, kParamGroupStart, kFlagGroupOrHidden, kStrEvolutionGroupName);
  MOSSET_ADD_OR_RETURN();

  FillCheckbox(
      b.Begin(kParamCycleEvolution, kParamCheckbox, kFlagSupervise, kStrCycleEvolutionName),
      FetchString(inData, kStrCycleEvolutionLabel));
  MOSSET_ADD_OR_RETURN();

  FillSlider(
      b.Begin(kParamCycleRevolutions, kParamIntSlider, kFlagSupervise, kStrCycleRevolutionsName), 1,
      1, 88, 1, 30, 0);
  MOSSET_ADD_OR_RETURN();

  FillSlider(b.Begin(kParamRandomSeed, kParamIntSlider, kFlagGroupOrHidden, kStrRandomSeedName), 0,
             0, 100000, 0, 1000, 0);
  MOSSET_ADD_OR_RETURN();

  b.Begin(kParamEvolutionGroupEnd, kParamGroupEnd, 0, -1);
  MOSSET_ADD_OR_RETURN();
#undef MOSSET_ADD_OR_RETURN

  outData->numParams = kParamCount;
  return kErrNone;
}
