#include "host/entry_points.h"
#include "host/host_suites.h"
#include "host/param_ids.h"
#include "host/string_table.h"

namespace {

// How the pattern shows Invert, the contextual slider and Overflow.
struct PatternUi {
  bool invertEnabled;
  int sliderNameEntry;  // -1: the name as held
  int overflowFlags;    // -1: the flags as held
};

PatternUi UiForPattern(int32_t pattern) {
  constexpr int kOn = 0;
  constexpr int kOff = kParamUiDisabled;
  switch (pattern) {
    case kPatternBubbles:
    case kPatternCrystals:
    case kPatternPillow:
    case kPatternCrystalsHQ:
    case kPatternMixedCrystals:
    case kPatternTubular:
      return {true, kStrContrast, kOn};
    case kPatternPlates:
    case kPatternStaticPlates:
    case kPatternPlatesHQ:
    case kPatternStaticPlatesHQ:
      return {true, kStrSharpness, kOff};
    case kPatternCrystallize:
    case kPatternCrystallizeHQ:
      return {false, kStrSharpness, kOff};
    default:  // the separator and unknown values
      return {true, -1, -1};
  }
}

bool CheckboxOn(const ParamDef* def) {
  return (def->u.checkbox.value & 0xFF) != 0;
}

}  // namespace

void UpdateParamsUI(HostInData* inData, HostOutData* outData, ParamDef* params[]) {
  const int32_t pattern = params[kParamPattern]->u.popup.value;
  const bool cycleOn = CheckboxOn(params[kParamCycleEvolution]);
  const bool tilingOn = CheckboxOn(params[kParamEnableTiling]);
  const PatternUi ui = UiForPattern(pattern);

  const void* suitePointer = nullptr;
  const int32_t acquired =
      AcquireHostSuite(inData, outData, kParamUtilsSuiteName, kParamUtilsSuiteVersion,
                       FetchString(inData, kStrAcquireSuiteFailed), &suitePointer);
  if (suitePointer != nullptr && acquired == kErrNone) {
    const ParamUtilsSuite3* suite = static_cast<const ParamUtilsSuite3*>(suitePointer);
    const EffectRef ref = inData->effectRef;
    // Each update sends the parameter's whole current record with the one
    // field that changes replaced.
    auto sendFlags = [&](int index, int32_t uiFlags) {
      ParamDef def = *params[index];
      def.uiFlags = uiFlags;
      suite->updateParamUi(ref, index, &def);
    };

    sendFlags(kParamInvert, ui.invertEnabled ? 0 : kParamUiDisabled);
    sendFlags(kParamOverflow,
              ui.overflowFlags >= 0 ? ui.overflowFlags : params[kParamOverflow]->uiFlags);
    {
      ParamDef def = *params[kParamContrast];
      if (ui.sliderNameEntry >= 0) {
        inData->utils->copyText(def.name, sizeof def.name, FetchString(inData, ui.sliderNameEntry));
      }
      suite->updateParamUi(ref, kParamContrast, &def);
    }
    sendFlags(kParamCycleRevolutions, cycleOn ? 0 : kParamUiDisabled);
    sendFlags(kParamCellsHorizontal, tilingOn ? 0 : kParamUiDisabled);
    sendFlags(kParamCellsVertical, tilingOn ? 0 : kParamUiDisabled);
    outData->outFlags |= kOutFlagRefreshUi;
  }
  ReleaseHostSuite(inData, outData, kParamUtilsSuiteName, kParamUtilsSuiteVersion,
                   FetchString(inData, kStrReleaseSuiteFailed));
}
