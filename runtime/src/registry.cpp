// The parameter registry: the host's copy of every parameter the module
// added, the value state built from it, and the range checks on values.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "runtime_impl.h"

namespace mosset::host {

namespace detail {

namespace {

// The name field may fill its whole capacity with no terminator, so the scan stops at
// kParamNameCapacity instead of relying on one.
std::string BoundedName(const char* name) {
  return std::string(name, strnlen(name, kParamNameCapacity));
}

// Empty pieces are kept, so positions stay aligned with popup values: "A||C" gives "A", "" and
// "C". An empty text gives one empty choice, while a null pointer gives none.
std::vector<std::string> SplitChoices(const char* choices) {
  std::vector<std::string> result;
  if (choices == nullptr) return result;
  std::string_view rest(choices);
  while (true) {
    const size_t bar = rest.find('|');
    // With no bar left, find returns npos and substr takes the whole remainder, so the last choice
    // is stored before the loop ends.
    result.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return result;
}

// An empty text counts as blank too, since all_of is true over an empty range. The unsigned char
// parameter matters because isspace is undefined for negative values.
bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The size test must come first: std::equal reads as many characters from b as a has.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A raw value as the user thinks of it: 16.16 values as decimals.
std::string ShowValue(ParamKind kind, int32_t raw) {
  if (kind != kParamFixedSlider) return std::to_string(raw);
  char text[48];
  // For example, raw 98304 prints as "1.50000" and is trimmed to "1.5". Raw 65536 becomes "1."
  // after the zeros go, which is why a trailing point is dropped as well.
  std::snprintf(text, sizeof text, "%.5f", raw / 65536.0);
  std::string shown(text);
  shown.erase(shown.find_last_not_of('0') + 1);
  if (shown.back() == '.') shown.pop_back();
  return shown;
}

}  // namespace

// Turns the module's definition into the host's description, reading only the part of def.u that
// the kind selects. Kinds without a case keep the initial limits and defaults of ParamInfo.
ParamInfo DescribeParam(int32_t index, const ParamDef& def) {
  ParamInfo info;
  info.index = index;
  info.id = def.id;
  info.kind = static_cast<ParamKind>(def.kind);
  info.flags = def.flags;
  // The full definition is kept beside the digest: defaults() starts from it and validate() takes
  // popup limits from it.
  info.def = def;
  // A group end has no name: whatever its name field holds is left over.
  if (def.kind != kParamGroupEnd) info.name = BoundedName(def.name);
  switch (def.kind) {
    case kParamPopup:
      info.choices = SplitChoices(def.u.popup.choices);
      // Popup values count from 1, so three choices allow 1 to 3. The upper limit is the module's
      // numChoices, not the number of strings split out above.
      info.validMin = info.sliderMin = 1;
      info.validMax = info.sliderMax = def.u.popup.numChoices;
      info.defaultValue = def.u.popup.defaultChoice;
      break;
    case kParamCheckbox:
      if (def.u.checkbox.label != nullptr) info.label = def.u.checkbox.label;
      info.defaultValue = def.u.checkbox.defaultValue != 0 ? 1 : 0;
      break;
    case kParamFixedSlider:
      info.precision = def.u.slider.precision;
      // Both slider kinds share the same fields and differ here only in precision. Limits and
      // defaults of a fixed slider stay raw 16.16 numbers.
      [[fallthrough]];
    case kParamIntSlider:
      info.validMin = def.u.slider.validMin;
      info.validMax = def.u.slider.validMax;
      info.sliderMin = def.u.slider.sliderMin;
      info.sliderMax = def.u.slider.sliderMax;
      info.defaultValue = def.u.slider.defaultValue;
      break;
    case kParamAngle:
      info.defaultValue = def.u.angle.defaultValue;
      break;
    case kParamPoint:
      info.defaultValue = def.u.point.xDefault;
      info.defaultY = def.u.point.yDefault;
      break;
    default:
      break;
  }
  return info;
}

// Describes parameter 0, which the host supplies itself. The constructor pushes it first, so that
// each later entry's index equals its position in the registry.
ParamInfo InputLayerInfo() {
  ParamInfo info;
  info.index = 0;
  info.id = 0;
  info.kind = kParamLayer;
  info.name = "Input Layer";
  info.def.kind = kParamLayer;
  return info;
}

// Falls back from name to label to index, so a message can still point at a parameter whose name
// is empty or only spaces.
std::string QuotedNameForMessages(const ParamInfo& info) {
  if (!IsBlank(info.name)) return "'" + info.name + "'";
  if (!info.label.empty()) return "'" + info.label + "'";
  return "parameter " + std::to_string(info.index);
}

}  // namespace detail

// ---- ParamValues -----------------------------------------------------------

void ParamValues::setRaw(std::size_t index, int32_t raw) {
  ParamDef& def = (*this)[index];
  // The kind decides which member of def.u receives the number. No range is checked here; an
  // out-of-range value is refused later, when render() or updateUi() calls validate().
  switch (def.kind) {
    case kParamPopup:
      def.u.popup.value = raw;
      return;
    case kParamCheckbox:
      def.u.checkbox.value = raw;
      return;
    case kParamIntSlider:
    case kParamFixedSlider:
      def.u.slider.value = raw;
      return;
    case kParamAngle:
      def.u.angle.value = raw;
      return;
    default:
      // Points end up here as well, because they hold two coordinates; setPoint() writes those.
      throw InvalidValueError("parameter " + std::to_string(index) +
                              " has no single raw value (kind " + std::to_string(def.kind) + ")");
  }
}

int32_t ParamValues::raw(std::size_t index) const {
  const ParamDef& def = (*this)[index];
  switch (def.kind) {
    case kParamPopup:
      return def.u.popup.value;
    case kParamCheckbox:
      return def.u.checkbox.value;
    case kParamIntSlider:
    case kParamFixedSlider:
      return def.u.slider.value;
    case kParamAngle:
      return def.u.angle.value;
    default:
      throw InvalidValueError("parameter " + std::to_string(index) +
                              " has no single raw value (kind " + std::to_string(def.kind) + ")");
  }
}

void ParamValues::setPoint(std::size_t index, int32_t x, int32_t y) {
  ParamDef& def = (*this)[index];
  // Checked before either coordinate is written, so a refused call leaves the definition
  // unchanged.
  if (def.kind != kParamPoint)
    throw InvalidValueError("parameter " + std::to_string(index) + " is not a point");
  def.u.point.x = x;
  def.u.point.y = y;
}

// ---- The registry of a runtime --------------------------------------------

std::span<const ParamInfo> Runtime::params() const {
  // The span looks into the runtime's own list and must not outlive the runtime.
  return impl_->params;
}

// Names are searched through the whole registry before any checkbox label, so a name match wins
// even over a label registered earlier. Among equal names the first registered is returned, and
// null means no match. The pointer refers to the registry's own entry.
const ParamInfo* Runtime::findParam(std::string_view nameOrLabel) const {
  for (const ParamInfo& info : impl_->params)
    if (!detail::IsBlank(info.name) && detail::EqualsIgnoringCase(info.name, nameOrLabel))
      return &info;
  for (const ParamInfo& info : impl_->params)
    if (info.kind == kParamCheckbox && !info.label.empty() &&
        detail::EqualsIgnoringCase(info.label, nameOrLabel))
      return &info;
  return nullptr;
}

// Gives one definition per registered parameter, in registry order with the input layer included,
// which is the layout validate() expects. If parameter set-up failed before the registry was
// filled, the result is empty, and Command then substitutes a lone input layer.
ParamValues Runtime::defaults() const {
  std::vector<ParamDef> defs;
  defs.reserve(impl_->params.size());
  for (const ParamInfo& info : impl_->params) {
    // Works on a copy, so setting the current value leaves the registry untouched.
    ParamDef def = info.def;
    switch (def.kind) {
      case kParamPopup:
        def.u.popup.value = def.u.popup.defaultChoice;
        break;
      case kParamCheckbox:
        def.u.checkbox.value = def.u.checkbox.defaultValue;
        break;
      case kParamIntSlider:
      case kParamFixedSlider:
        def.u.slider.value = def.u.slider.defaultValue;
        break;
      case kParamAngle:
        def.u.angle.value = def.u.angle.defaultValue;
        break;
      case kParamPoint:
        def.u.point.x = def.u.point.xDefault;
        def.u.point.y = def.u.point.yDefault;
        break;
      default:
        break;
    }
    defs.push_back(def);
  }
  return ParamValues(std::move(defs));
}

void Runtime::validate(const ParamValues& values) const {
  const auto& params = impl_->params;
  // Must precede the loop, which indexes values by registry position.
  if (values.size() != params.size())
    throw InvalidValueError("expected values for " + std::to_string(params.size()) +
                            " parameters, got " + std::to_string(values.size()));
  for (const ParamInfo& info : params) {
    const ParamDef& def = values[static_cast<size_t>(info.index)];
    // Named only when refused: a frame's values are checked without allocating.
    const auto name = [&info] { return detail::QuotedNameForMessages(info); };
    // The range check below picks the field to read by the registered kind, so a definition of
    // another kind has to be refused first.
    if (def.kind != info.kind)
      throw InvalidValueError("parameter " + name() + " (" + std::to_string(info.index) +
                              ") holds a value of kind " + std::to_string(def.kind) +
                              ", registered as kind " + std::to_string(info.kind));
    int32_t value = 0, low = 0, high = 0;
    switch (info.kind) {
      case kParamPopup:
        value = def.u.popup.value;
        low = 1;
        // The limit comes from the registry's definition, not from the one in values, so a
        // caller's edited numChoices cannot widen the range.
        high = info.def.u.popup.numChoices;
        break;
      case kParamIntSlider:
      case kParamFixedSlider:
        value = def.u.slider.value;
        low = info.validMin;
        high = info.validMax;
        break;
      default:
        continue;  // checkboxes take any value; angles and points any position
    }
    // Both ends are allowed: a popup with three choices accepts 1 and 3 but refuses 0 and 4. The
    // first offending parameter in registry order is the one reported.
    if (value < low || value > high)
      throw InvalidValueError("parameter " + name() + " (" + std::to_string(info.index) +
                              "): value " + detail::ShowValue(info.kind, value) +
                              " is outside the allowed range " + detail::ShowValue(info.kind, low) +
                              " to " + detail::ShowValue(info.kind, high));
  }
}

}  // namespace mosset::host
