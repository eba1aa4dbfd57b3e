/*
 * Maps OBS's stored settings to the module's parameter values and builds the panel that edits
 * them. ParamSettings is the one mapping from parameters to keys; SetDefaults, MakeProperties,
 * PlanFromSettings and SuperviseUi walk its result, so they agree on the names. SetParam turns a
 * stored value into a raw one, and PlanFromSettings gathers these with the layer size, speed and
 * loop into a FramePlan, whose EvolutionAt then gives the angle of a frame. Failures travel as
 * text, the empty string meaning success.
 */
#include "settings.h"

#include <cmath>
#include <limits>

#include "mosset/options/options.h"

namespace mosset::obs {
namespace {

using host::ParamInfo;

// The largest loop and layer side the source offers.
constexpr int64_t kMaxLoopFrames = 1000000;
// Bounds both the panel and PlanFromSettings, which relies on it to narrow the sides to int32_t
// without loss.
constexpr int kMaxSide = 16384;
// The whole numbers a signed 16.16 value can hold: 32767 * 65536 fits in 32 bits, 32768 * 65536
// does not. Point coordinates share these limits, being stored in the same form.
constexpr double kAngleMin = -32768.0, kAngleMax = 32767.0;

// Leading dashes go and inner ones become underscores: "--cells-horizontal" gives
// "cells_horizontal". Users' saved scenes hold these keys, so another rule here would orphan the
// values stored under them.
std::string KeyOf(std::string_view optionName) {
  std::string key(optionName);
  while (!key.empty() && key.front() == '-') key.erase(key.begin());
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

// Whole-number sliders, popups and checkboxes keep their raw integer; the other kinds are 16.16,
// so raw 98304 becomes 98304 / 65536 = 1.5.
double UserValue(const ParamInfo& param, int32_t raw) {
  return param.kind == kParamIntSlider || param.kind == kParamPopup || param.kind == kParamCheckbox
             ? static_cast<double>(raw)
             : options::FromFixed16(raw);
}

// A text of the locale file, or nullptr when it has none for `key`.
const char* LocaleText(const char* key) {
  // obs_module_get_string tells a missing key by its return value, where obs_module_text would
  // hand back the key itself; MakeProperties needs the difference to fall back to Label.
  const char* text = nullptr;
  return obs_module_get_string(key, &text) ? text : nullptr;
}

// Both halves of a point share the parameter's name, so the axis has to tell them apart.
std::string Label(const ParamSetting& setting) {
  std::string label = options::UserName(*setting.param);
  if (setting.axis != 0) label += setting.axis == 1 ? " X" : " Y";
  return label;
}

// The module's own description wins; the option's line of help stands in only when that is empty.
std::string Describe(const ParamSetting& setting) {
  std::string description = options::UserDescription(*setting.param);
  if (description.empty()) description = setting.purpose;
  return description + " (" + options::ParamDetails(*setting.param) + ")";
}

// The range error of `key`, as the command words it.
std::string OutOfRange(const ParamSetting& setting, double value) {
  return setting.key + ": " + options::FormatDecimal(value, 3) + " is outside " +
         options::FormatValidRange(*setting.param);
}

// Writes one setting into `values` and returns "", or returns the error text and leaves `values`
// as it was. SuperviseUi depends on the latter: it drops the text and goes on with what the
// parameter held.
std::string SetParam(const ParamSetting& setting, obs_data_t* settings, host::ParamValues& values) {
  const ParamInfo& param = *setting.param;
  const auto index = static_cast<std::size_t>(param.index);
  const char* key = setting.key.c_str();
  switch (param.kind) {
    case kParamPopup:
      try {
        // Popups are stored as the choice's word, not its number; a word that cannot be read as a
        // choice throws and becomes this setting's error.
        values.setRaw(index, options::RawFromText(param, obs_data_get_string(settings, key)));
      } catch (const options::ValueError& error) {
        return setting.key + ": " + error.what();
      }
      return "";
    case kParamCheckbox:
      values.setRaw(index, obs_data_get_bool(settings, key) ? 1 : 0);
      return "";
    case kParamIntSlider: {
      const long long value = obs_data_get_int(settings, key);
      // Compared as long long, before the cast, so that a number beyond 32 bits is refused and not
      // wrapped into the range.
      if (value < param.validMin || value > param.validMax) {
        return OutOfRange(setting, static_cast<double>(value));
      }
      values.setRaw(index, static_cast<int32_t>(value));
      return "";
    }
    case kParamFixedSlider:
    case kParamAngle:
    case kParamPoint: {
      const double value = obs_data_get_double(settings, key);
      const auto raw = options::ToFixed16(value);
      // An empty `raw` means the value does not fit 16.16, an error for all three kinds. Only the
      // fixed slider has a narrower range to meet as well, and its limits are raw 16.16 numbers
      // like `raw`.
      if (!raw ||
          (param.kind == kParamFixedSlider && (*raw < param.validMin || *raw > param.validMax))) {
        return OutOfRange(setting, value);
      }
      if (param.kind != kParamPoint) {
        values.setRaw(index, *raw);
      } else if (setting.axis == 1) {
        // Each half of a point writes its own coordinate and passes the other back as it stands,
        // so NAME_x and NAME_y may come in either order.
        values.setPoint(index, *raw, values[index].u.point.y);
      } else {
        values.setPoint(index, values[index].u.point.x, *raw);
      }
      return "";
    }
    default:
      return "";
  }
}

// Brings the panel in line with the module's own UI supervision: which
// parameters are disabled, and what the contextual slider is called.
bool SuperviseUi(void* runtimePointer, obs_properties_t* props, obs_property_t*,
                 obs_data_t* settings) {
  const auto& runtime = *static_cast<const host::Runtime*>(runtimePointer);
  // Rebuilt from the defaults at each change, with the settings laid over them. Error texts are
  // ignored here, so one bad value leaves its parameter at the default while the rest of the panel
  // is still supervised.
  host::ParamValues values = runtime.defaults();
  const auto params = ParamSettings(runtime);
  for (const ParamSetting& setting : params) SetParam(setting, settings, values);
  host::UiUpdateResult result;
  try {
    result = const_cast<host::Runtime&>(runtime).updateUi(values);
  } catch (const std::exception&) {
    // False tells OBS that the panel needs no refresh; it stays as it was before the change.
    return false;
  }
  for (const host::UiParamState& state : result.updates) {
    // No break after a match: a point has two settings with the same index, and both must follow
    // its state.
    for (const ParamSetting& setting : params) {
      if (setting.param->index != state.index) continue;
      obs_property_t* property = obs_properties_get(props, setting.key.c_str());
      if (property == nullptr) continue;
      // One UI flag of any kind is enough to disable the control.
      obs_property_set_enabled(property, state.uiFlags == 0);
      if (!state.name.empty() && setting.param->kind != kParamCheckbox) {
        obs_property_set_description(property, state.name.c_str());
      }
    }
  }
  // True makes OBS refresh the panel, without which the new names and states would not show.
  return true;
}

}  // namespace

// Follows the order of options::ParamOptions. An option whose parameter the module lacks, or whose
// parameter holds no value, gives no setting, so the later walks need no check for a null param.
std::vector<ParamSetting> ParamSettings(const host::Runtime& runtime) {
  std::vector<ParamSetting> settings;
  for (const options::ParamOption& option : options::ParamOptions()) {
    const ParamInfo* param = options::FindParam(&runtime, option.id);
    if (param == nullptr || !options::HoldsValue(*param)) continue;
    const std::string key = KeyOf(options::MainName(option));
    const std::string purpose(option.purpose);
    if (param->kind == kParamPoint) {
      settings.push_back({key + "_x", param, 1, purpose});
      settings.push_back({key + "_y", param, 2, purpose});
    } else {
      settings.push_back({key, param, 0, purpose});
    }
  }
  return settings;
}

std::optional<int32_t> FramePlan::EvolutionAt(int64_t frame) const {
  // With loopFrames 100, frame 250 becomes frame 50. Equal frames of the loop thus give the same
  // raw angle, which lets Source reuse a picture it still holds.
  if (loopFrames > 0) frame %= loopFrames;
  return options::ToFixed16(options::EvolutionAtFrame(startDegrees, speed, fps, frame));
}

// Fills `plan` step by step, so after an error it is only partly set and must be thrown away, as
// Source::update does. The parameters come first because the loop below reads the cycle's
// revolutions from plan.values.
std::string PlanFromSettings(const host::Runtime& runtime, obs_data_t* settings, double fps,
                             FramePlan& plan) {
  plan.values = runtime.defaults();
  plan.fps = fps;
  for (const ParamSetting& setting : ParamSettings(runtime)) {
    if (auto error = SetParam(setting, settings, plan.values); !error.empty()) return error;
  }
  const long long width = obs_data_get_int(settings, kWidthKey);
  const long long height = obs_data_get_int(settings, kHeightKey);
  // Tested while still 64 bits wide; the casts below rely on it.
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
    return "the layer size " + std::to_string(width) + "x" + std::to_string(height) +
           " is outside 1 to " + std::to_string(kMaxSide);
  }
  plan.width = static_cast<int32_t>(width);
  plan.height = static_cast<int32_t>(height);

  const ParamInfo* evolution = options::FindParam(&runtime, kParamEvolution);
  const ParamInfo* cycleEvolution = options::FindParam(&runtime, kParamCycleEvolution);
  const ParamInfo* cycle = options::FindParam(&runtime, kParamCycleRevolutions);
  // Required even without a loop, so that turning one on later cannot fail for a missing
  // parameter.
  if (evolution == nullptr || cycleEvolution == nullptr || cycle == nullptr) {
    return "the module " + runtime.modulePath().string() + " has no evolution parameters";
  }
  plan.evolutionIndex = static_cast<std::size_t>(evolution->index);
  // The setting's own decimal, so that a frame's angle is rounded once.
  for (const ParamSetting& setting : ParamSettings(runtime)) {
    // Comparing pointers is enough, as both were looked up in the same runtime by FindParam.
    if (setting.param == evolution) {
      plan.startDegrees = obs_data_get_double(settings, setting.key.c_str());
    }
  }
  plan.speed = obs_data_get_double(settings, kSpeedKey);
  plan.loopFrames = obs_data_get_int(settings, kLoopKey);
  if (plan.loopFrames < 0 || plan.loopFrames > kMaxLoopFrames) {
    return std::string(kLoopKey) + ": " + std::to_string(plan.loopFrames) + " is outside 0 to " +
           std::to_string(kMaxLoopFrames);
  }
  if (plan.loopFrames > 0) {
    // As `mosset render --loop`: the loop chooses the speed and cycles.
    plan.values.setRaw(static_cast<std::size_t>(cycleEvolution->index), 1);
    // The value SetParam stored above, already checked against the module's range. The speed
    // worked out from it replaces the one read from the settings.
    const double revolutions = plan.values.raw(static_cast<std::size_t>(cycle->index));
    plan.speed = options::LoopSpeed(revolutions, fps, plan.loopFrames);
  }
  // Checks the start only. With a speed other than 0 a later frame can still leave the 16.16
  // range, and nextJob deals with that when it gets there.
  if (!plan.EvolutionAt(0)) {
    return "evolution: " + options::FormatDecimal(plan.startDegrees, 3) +
           " degrees is more than an angle can hold";
  }
  return "";
}

// These are OBS defaults: they show through only where the user has stored no value, so setting
// them again overwrites nothing.
void SetDefaults(const host::Runtime& runtime, obs_data_t* settings, uint32_t width,
                 uint32_t height) {
  obs_data_set_default_int(settings, kWidthKey, width);
  obs_data_set_default_int(settings, kHeightKey, height);
  obs_data_set_default_double(settings, kSpeedKey, 0.0);
  obs_data_set_default_int(settings, kLoopKey, 0);
  for (const ParamSetting& setting : ParamSettings(runtime)) {
    const ParamInfo& param = *setting.param;
    const char* key = setting.key.c_str();
    switch (param.kind) {
      case kParamPopup:
        // Popup values count from 1, so default 1 is choices[0]; at() throws on a default outside
        // the list. The word is stored because SetParam reads a word back.
        obs_data_set_default_string(
            settings, key,
            options::ChoiceOptionWord(
                param.choices.at(static_cast<std::size_t>(param.defaultValue - 1)))
                .c_str());
        break;
      case kParamCheckbox:
        obs_data_set_default_bool(settings, key, param.defaultValue != 0);
        break;
      case kParamIntSlider:
        obs_data_set_default_int(settings, key, param.defaultValue);
        break;
      default:
        // For a point defaultValue is the x coordinate and defaultY the y. Fixed sliders and
        // angles have axis 0 and take defaultValue.
        obs_data_set_default_double(
            settings, key,
            UserValue(param, setting.axis == 2 ? param.defaultY : param.defaultValue));
        break;
    }
  }
}

obs_properties_t* MakeProperties(const host::Runtime* runtime, const std::string& loadError) {
  obs_properties_t* props = obs_properties_create();
  if (runtime == nullptr) {
    obs_properties_add_text(props, "error", loadError.c_str(), OBS_TEXT_INFO);
    return props;
  }
  obs_properties_add_int(props, kWidthKey, obs_module_text("Width"), 1, kMaxSide, 1);
  obs_properties_add_int(props, kHeightKey, obs_module_text("Height"), 1, kMaxSide, 1);
  for (const ParamSetting& setting : ParamSettings(*runtime)) {
    const ParamInfo& param = *setting.param;
    const char* key = setting.key.c_str();
    const std::string label = LocaleText(key) ? LocaleText(key) : Label(setting);
    obs_property_t* property = nullptr;
    switch (param.kind) {
      case kParamPopup:
        property = obs_properties_add_list(props, key, label.c_str(), OBS_COMBO_TYPE_LIST,
                                           OBS_COMBO_FORMAT_STRING);
        for (const options::UserChoice& choice : options::UserChoices(param)) {
          // The user sees the name while the settings store the word, so a translated or reworded
          // name does not touch saved scenes.
          obs_property_list_add_string(property, choice.name.c_str(), choice.word.c_str());
        }
        break;
      case kParamCheckbox:
        property = obs_properties_add_bool(props, key, label.c_str());
        break;
      case kParamIntSlider:
        property = obs_properties_add_int_slider(props, key, label.c_str(), param.validMin,
                                                 param.validMax, 1);
        break;
      case kParamFixedSlider:
        // One step is the last decimal shown: precision 2 gives 10^-2 = 0.01.
        property = obs_properties_add_float_slider(
            props, key, label.c_str(), options::FromFixed16(param.validMin),
            options::FromFixed16(param.validMax),
            std::pow(10.0, -static_cast<int>(param.precision)));
        if (param.id == kParamSize) obs_property_float_set_suffix(property, " px");
        break;
      case kParamAngle:
        property = obs_properties_add_float(props, key, label.c_str(), kAngleMin, kAngleMax, 1.0);
        obs_property_float_set_suffix(property, "\xC2\xB0");
        break;
      case kParamPoint:
        property = obs_properties_add_float(props, key, label.c_str(), kAngleMin, kAngleMax, 1.0);
        obs_property_float_set_suffix(property, " px");
        break;
      default:
        break;
    }
    // A kind without a control of its own has nothing to describe or to watch.
    if (property == nullptr) continue;
    // The callback set below keeps a bare pointer to the runtime, which therefore has to outlive
    // the properties view.
    obs_property_set_long_description(property, Describe(setting).c_str());
    // Any change may enable or rename another parameter; the module
    // decides, as in its own host.
    obs_property_set_modified_callback2(property, SuperviseUi, const_cast<host::Runtime*>(runtime));
  }
  // Speed and loop belong to the source, not to the module, so changing them does not call
  // SuperviseUi.
  obs_property_t* speed = obs_properties_add_float(
      props, kSpeedKey, obs_module_text("EvolutionSpeed"), -36000.0, 36000.0, 1.0);
  obs_property_float_set_suffix(speed, "\xC2\xB0/s");
  obs_property_set_long_description(speed, obs_module_text("EvolutionSpeed.Description"));
  obs_property_t* loop =
      obs_properties_add_int(props, kLoopKey, obs_module_text("Loop"), 0, kMaxLoopFrames, 1);
  obs_property_set_long_description(loop, obs_module_text("Loop.Description"));
  return props;
}

}  // namespace mosset::obs
