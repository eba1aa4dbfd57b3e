/*
 * Brings the parameter controls in line with the current pattern and checkboxes. The pattern's row
 * in the kind table decides the Invert, Overflow and contextual slider states, while the two
 * checkboxes enable the cycle and cell sliders. Changes reach the host through a suite acquired
 * for this call; a failure to get it shows only in outData, as nothing is returned.
 */
#include "host/entry_points.h"
#include "host/host_suites.h"
#include "host/string_table.h"
#include "mosset/contract/param_ids.h"
#include "render/pattern_kinds.h"

namespace {

bool CheckboxOn(const ParamDef* def) {
  // Only the low byte counts: 0x101 is on, 0x100 is off.
  return (def->u.checkbox.value & 0xFF) != 0;
}

}  // namespace

void UpdateParamsUI(HostInData* inData, HostOutData* outData, ParamDef* params[]) {
  const int32_t pattern = params[kParamPattern]->u.popup.value;
  const bool cycleOn = CheckboxOn(params[kParamCycleEvolution]);
  const bool tilingOn = CheckboxOn(params[kParamEnableTiling]);
  // The separator and values outside the popup leave what they do not decide as held.
  const PatternKind* kind = FindPatternKind(pattern);
  const PatternUi ui = kind != nullptr ? kind->ui : kAsHeldUi;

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
      // Edits a copy, so the host's own record in params stays as it was.
      ParamDef def = *params[index];
      def.uiFlags = uiFlags;
      suite->updateParamUi(ref, index, &def);
    };

    sendFlags(kParamInvert, ui.invertEnabled ? 0 : kParamUiDisabled);
    // A pattern without an opinion sends back the flags already held, so the update changes
    // nothing.
    sendFlags(kParamOverflow,
              ui.overflowFlags != kUiAsHeld ? ui.overflowFlags : params[kParamOverflow]->uiFlags);
    {
      ParamDef def = *params[kParamContrast];
      // The slider is renamed to suit the pattern; with kUiAsHeld it keeps its current name.
      if (ui.sliderNameEntry != kUiAsHeld) {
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
