#include <string.h>

#include "host/entry_points.h"
#include "host/param_table.h"
#include "host/string_table.h"

namespace {

// Every parameter starts from a cleared record, so no byte of an earlier
// parameter leaks into the next one; the host copies the record at each add.
void FillRecord(HostInData* inData, const ParamSpec& spec, ParamDef& def) {
  memset(&def, 0, sizeof def);
  def.id = spec.id;
  def.kind = spec.kind;
  def.flags = spec.flags;
  if (spec.nameEntry != kNoStringEntry) {
    inData->utils->copyText(def.name, sizeof def.name, FetchString(inData, spec.nameEntry));
  }
  switch (spec.kind) {
    case kParamPopup:
      def.u.popup.value = spec.defaultValue;
      def.u.popup.numChoices = CountChoices(spec.text);
      def.u.popup.defaultChoice = static_cast<int16_t>(spec.defaultValue);
      // The host keeps the pointer: the text lives as long as the loaded table.
      def.u.popup.choices = FetchString(inData, spec.textEntry);
      break;
    case kParamCheckbox:
      def.u.checkbox.value = spec.defaultValue;
      def.u.checkbox.defaultValue = static_cast<uint8_t>(spec.defaultValue);
      def.u.checkbox.label = FetchString(inData, spec.textEntry);
      break;
    case kParamIntSlider:
    case kParamFixedSlider:
      def.u.slider.value = spec.defaultValue;
      def.u.slider.validMin = spec.validMin;
      def.u.slider.validMax = spec.validMax;
      def.u.slider.sliderMin = spec.sliderMin;
      def.u.slider.sliderMax = spec.sliderMax;
      def.u.slider.defaultValue = spec.defaultValue;
      def.u.slider.precision = spec.precision;
      break;
    case kParamPoint:
      def.u.point.x = def.u.point.xDefault = spec.defaultValue;
      def.u.point.y = def.u.point.yDefault = spec.defaultY;
      def.u.point.restrictBounds = 0;
      break;
    case kParamAngle:
      def.u.angle.value = def.u.angle.defaultValue = spec.defaultValue;
      break;
    default:  // group start and end: no value
      break;
  }
}

}  // namespace

int32_t SetupParams(HostInData* inData, HostOutData* outData, ParamDef* /*params*/[],
                    LayerWorld* /*output*/) {
  ParamDef def;
  for (const ParamSpec& spec : kParamSpecs) {
    FillRecord(inData, spec, def);
    const int32_t error = inData->addParam(inData->effectRef, -1, &def);
    if (error != kErrNone) return error;
  }
  outData->numParams = kParamCount;
  return kErrNone;
}
