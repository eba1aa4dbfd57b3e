// Reading parameter values in user units (decimals, degrees, choice names,
// on/off) and turning them into the host's raw values, checked against the
// ranges the module registered; and the reverse, for tables and presets.
//
// Nothing here copies the module's parameter table: names, kinds, ranges,
// defaults and choices all come from the runtime's registry.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "mosset/runtime/runtime.h"

namespace mosset::options {

// Parameters that carry a value (not the layer, not group markers).
bool HoldsValue(const host::ParamInfo& param);

// The name people know a parameter by: the label for a checkbox, else the
// registered name.
std::string DisplayName(const host::ParamInfo& param);

// "popup", "checkbox", "fixed", "integer", "angle", "point", "layer",
// "group-start", "group-end".
std::string_view KindName(int32_t kind);

// A popup entry that only separates groups of choices ("(-").
bool IsSeparatorChoice(std::string_view choice);

// Lower case with blanks, dashes and underscores dropped: "Crystals HQ" and
// "crystals-hq" both become "crystalshq".
std::string NormalizeChoiceName(std::string_view text);

// The choices of a popup that can be picked with their menu numbers, which
// count separators too: "1 Bubbles, 2 Crystals, ... 7 Pillow, ...".
std::string SelectableChoices(const host::ParamInfo& param);

// Raw value of `param` from user text. Popups take a choice name (any case,
// blanks or dashes) or its 1-based number; checkboxes on/off, true/false,
// yes/no, 1/0; fixed-point sliders and angles decimals (degrees), rounded to
// the nearest 1/65536; integer sliders whole numbers. Slider values must lie
// within the registered valid range; an angle may be anything its 16.16
// value can hold. Throws ValueError saying what was given and what is
// allowed.
int32_t RawFromText(const host::ParamInfo& param, std::string_view text);
// Point values from "X,Y" in layer pixels.
std::pair<int32_t, int32_t> PointFromText(const host::ParamInfo& param, std::string_view text);
// Degrees as a 16.16 angle; throws ValueError when it does not fit.
int32_t AngleFromDegrees(double degrees);

// Sets `param` in `values` from user text (points included).
void SetFromText(host::ParamValues& values, const host::ParamInfo& param, std::string_view text);

// A raw value in user units: "60", "1.5", "Crystals HQ", "on".
std::string FormatRaw(const host::ParamInfo& param, int32_t raw);
// The current value of a parameter in user units ("50,50" for a point).
std::string FormatValue(const host::ParamInfo& param, const host::ParamValues& values);
// The registered default in user units.
std::string FormatDefault(const host::ParamInfo& param);
// "2 to 2000" in user units; empty for kinds without a range.
std::string FormatValidRange(const host::ParamInfo& param);
std::string FormatSliderRange(const host::ParamInfo& param);

// The value as JSON in user units: choice names, booleans, numbers, [x, y].
nlohmann::json JsonValue(const host::ParamInfo& param, const host::ParamValues& values);
// Sets `param` from a JSON value of that form. Throws ValueError.
void SetFromJson(host::ParamValues& values, const host::ParamInfo& param,
                 const nlohmann::json& value);

}  // namespace mosset::options
