// The names and texts people read about the effect's parameters, in every
// host (the command, frei0r and its editors, GEGL, GStreamer, OBS, Python,
// the preview), keyed by the module's parameter ids.
//
// The module registers some parameters under names meant for its own host
// (the pattern popup is named after the effect, the contrast slider is a
// "Contextual Slider" that the UI update renames, the checkboxes are named
// with a blank and carry their text as a label). Those registered names stay
// the host contract, and presets keep accepting them; what a host shows
// comes from here. Kinds, ranges, defaults and choices still come from the
// registry only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/options/param_values.h"

namespace mosset::options {

struct UserText {
  int32_t id = 0;                // ParamIndex
  std::string_view name;         // "Pattern", "Contrast", "Invert"
  std::string_view altName;      // what the module's UI update may rename it to ("Sharpness")
  std::string_view description;  // a sentence without units, ranges, defaults or choices
  // The unit of the value in user terms, for hosts that show one: "px",
  // "degrees", "revolutions"; empty for plain numbers, switches and lists.
  std::string_view unit;
};

// Every parameter that carries a value, in the order of the module's panel.
std::span<const UserText> UserTexts();

// The text of a parameter id, or null when it has none (the layer, groups).
const UserText* FindUserText(int32_t id);

// The name to show for a registered parameter: the table's name, else the
// registered one (the label for a checkbox).
std::string UserName(const host::ParamInfo& param);

// "Size (px)": the name with the unit, for hosts whose controls show none.
std::string UserNameWithUnit(const host::ParamInfo& param);

// The table's description, else an empty text.
std::string UserDescription(const host::ParamInfo& param);

// One choice people pick from a popup. `value` is the menu number the module
// takes (separators are counted, so Pillow is 7); `position` counts only the
// real choices (Pillow is 6) for hosts whose lists are plain 0- or 1-based
// indices.
struct UserChoice {
  int32_t value = 0;
  int32_t position = 0;  // 1-based
  std::string name;      // "Crystals HQ"
  std::string word;      // "crystals-hq", as ChoiceOptionWord spells it
};

// The popup's choices without its separators, in menu order. Empty for a
// parameter that is not a popup.
std::vector<UserChoice> UserChoices(const host::ParamInfo& popup);

// The choice with that menu number, or null (separators and numbers outside
// the menu included).
const UserChoice* FindUserChoice(std::span<const UserChoice> choices, int32_t value);

// The name the module gives parameter `id` while the pattern is menu number
// `choice`, asked through its UI update on the registered defaults: for the
// contrast slider "Contrast" or "Sharpness". The table's name when the
// module leaves the registered name unchanged or sends a blank one.
std::string ShownName(host::Runtime& runtime, int32_t id, int32_t choice);

// The names of the pattern kinds for which the module shows parameter `id`
// under its altName ("Plates, Static Plates, Crystallize, ..."); empty when
// the parameter has no altName.
std::vector<std::string> KindsShowingAltName(host::Runtime& runtime, int32_t id);

// The description with what a host that cannot rename a control must add:
// for the contrast slider, the kinds for which the module calls it
// Sharpness.
std::string FullDescription(host::Runtime& runtime, const host::ParamInfo& param);

}  // namespace mosset::options
