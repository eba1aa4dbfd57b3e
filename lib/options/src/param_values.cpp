/*
 * Converts parameter values between the text or JSON people write and the raw 32-bit values the
 * host keeps, guided by the kind, range and choices in ParamInfo. Text is parsed by kind and
 * stored at the parameter's index. JSON is first checked for its type and then, except for
 * checkboxes, turned into text and sent down the same path, so both forms obey the same limits.
 * Formatting runs the other way and also feeds the JSON writer. A refusal is thrown as ValueError
 * before the parameter's value is stored.
 */
#include "mosset/options/param_values.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"

namespace mosset::options {

using host::ParamInfo;
using host::ParamValues;

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// An empty result means neither word, so that callers can refuse a typing error and not take it
// for off.
std::optional<bool> ParseSwitch(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "on" || lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "off" || lower == "false" || lower == "no" || lower == "0") return false;
  return std::nullopt;
}

bool IsSlider(const ParamInfo& param) {
  return param.kind == kParamFixedSlider || param.kind == kParamIntSlider;
}

// A fixed slider keeps its bounds in 16.16 as well, so raw 131072 reads "2"; an integer slider's
// raw value is already the number to show.
std::string FormatSliderRaw(const ParamInfo& param, int32_t raw) {
  return param.kind == kParamFixedSlider ? FormatFixed16(raw) : std::to_string(raw);
}

// "6", or "6 and 9", the menu numbers that are separators.
std::string SeparatorNumbers(const ParamInfo& param) {
  std::string numbers;
  for (std::size_t i = 0; i < param.choices.size(); ++i) {
    if (!IsSeparatorChoice(param.choices[i])) continue;
    if (!numbers.empty()) numbers += " and ";
    numbers += std::to_string(i + 1);
  }
  return numbers;
}

// Returns the 1-based menu number, separators counted. A whole number is tried before the names,
// so a choice named with digits alone would be reached by its menu position, not its name. Among
// names that normalise alike, the first wins.
int32_t ChoiceFromText(const ParamInfo& param, std::string_view text) {
  const int32_t count = static_cast<int32_t>(param.choices.size());
  // Builds the error without throwing it, so that each refusal ends with the same list of choices.
  const auto refuse = [&](const std::string& why) {
    return ValueError(why + "; choose one of " + SelectableChoices(param));
  };
  if (const auto number = ParseInteger(text)) {
    if (*number < 1 || *number > count) {
      throw refuse(Quoted(text) + " is not a choice number (1 to " + std::to_string(count) + ")");
    }
    // Menu numbers start at 1, the vector at 0; the range test above makes the subtraction valid.
    const auto index = static_cast<std::size_t>(*number - 1);
    if (IsSeparatorChoice(param.choices[index])) {
      throw refuse(Quoted(text) + " is the menu's separator, not a choice (" +
                   SeparatorNumbers(param) + " name no kind)");
    }
    return static_cast<int32_t>(*number);
  }
  const std::string wanted = NormalizeChoiceName(text);
  for (std::size_t i = 0; i < param.choices.size(); ++i) {
    // Text made of blanks and dashes normalises to nothing, which must not match a choice that
    // does the same.
    if (!IsSeparatorChoice(param.choices[i]) && !wanted.empty() &&
        NormalizeChoiceName(param.choices[i]) == wanted) {
      return static_cast<int32_t>(i + 1);
    }
  }
  throw refuse(Quoted(text) + " is not a choice");
}

// The raw value is held in 64 bits until the range check, so a number too big for int32 is
// reported as out of range and does not wrap around.
int32_t SliderFromText(const ParamInfo& param, std::string_view text) {
  const std::string allowed = FormatValidRange(param);
  std::optional<int64_t> raw;
  if (param.kind == kParamFixedSlider) {
    const auto value = ParseDecimal(text);
    if (!value) throw ValueError(Quoted(text) + " is not a number; allowed: " + allowed);
    // Out-of-int32 values are still "outside the range"; clamp them to a
    // sentinel so the range check below reports them.
    const auto fixed = ToFixed16(*value);
    raw = fixed ? *fixed
                : (*value < 0 ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max());
  } else {
    // Whole numbers only: "60.0" is refused here, although a fixed slider would take it.
    raw = ParseInteger(text);
    if (!raw) throw ValueError(Quoted(text) + " is not a whole number; allowed: " + allowed);
  }
  // The registered bounds are raw values, so the comparison follows the conversion. With a fixed
  // slider valid from 2 to 2000, "1.5" becomes 98304, below 131072, and is refused. Rounding has
  // already happened, so 2000.000001 counts as 2000 and is accepted.
  if (*raw < param.validMin || *raw > param.validMax) {
    // The text has parsed as a number by now, so it needs no quoting or escaping.
    throw ValueError(std::string(text) + " is outside the valid range " + allowed);
  }
  return static_cast<int32_t>(*raw);
}

// The tail of a message: callers put the value and the word "degrees" in front. The limits read
// -32768 to 32767.99998.
std::string AngleLimits() {
  return " is more than an angle can hold (" + FormatFixed16(std::numeric_limits<int32_t>::min()) +
         " to " + FormatFixed16(std::numeric_limits<int32_t>::max()) + " degrees)";
}

}  // namespace

// Layers, groups and unknown kinds carry no value. FormatValue and FormatDefault rely on this to
// give an empty text for them.
bool HoldsValue(const ParamInfo& param) {
  switch (param.kind) {
    case kParamPopup:
    case kParamCheckbox:
    case kParamFixedSlider:
    case kParamIntSlider:
    case kParamAngle:
    case kParamPoint:
      return true;
    default:
      return false;
  }
}

std::string DisplayName(const ParamInfo& param) {
  // Other kinds show their name even when a label is set.
  if (param.kind == kParamCheckbox && !param.label.empty()) return param.label;
  return param.name;
}

std::string_view KindName(int32_t kind) {
  switch (kind) {
    case kParamLayer:
      return "layer";
    case kParamIntSlider:
      return "integer";
    case kParamFixedSlider:
      return "fixed";
    case kParamAngle:
      return "angle";
    case kParamCheckbox:
      return "checkbox";
    case kParamPoint:
      return "point";
    case kParamPopup:
      return "popup";
    case kParamGroupStart:
      return "group-start";
    case kParamGroupEnd:
      return "group-end";
    default:
      return "unknown";
  }
}

// Only the first two characters count, so longer separators such as "(---" are recognised too.
bool IsSeparatorChoice(std::string_view choice) {
  return choice.starts_with("(-");
}

// Tabs are dropped as well. Choices that differ only in these characters or in case become the
// same name, and ChoiceFromText then returns the first.
std::string NormalizeChoiceName(std::string_view text) {
  std::string normal;
  for (const char c : text) {
    if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
    normal += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return normal;
}

std::string SelectableChoices(const ParamInfo& param) {
  // Numbered as the menu counts, separators included, so a number read here
  // is the number to give.
  std::string list;
  for (std::size_t i = 0; i < param.choices.size(); ++i) {
    if (IsSeparatorChoice(param.choices[i])) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(i + 1) + " " + param.choices[i];
  }
  return list;
}

// 90 degrees become 5898240. NaN and infinity do not fit either and throw as well.
int32_t AngleFromDegrees(double degrees) {
  const auto raw = ToFixed16(degrees);
  if (!raw) throw ValueError(FormatDecimal(degrees, 6) + " degrees" + AngleLimits());
  return *raw;
}

// Handles the kinds held in one raw value. A point needs two and goes through PointFromText;
// passed here, it meets the default branch and throws.
int32_t RawFromText(const ParamInfo& param, std::string_view text) {
  switch (param.kind) {
    case kParamPopup:
      return ChoiceFromText(param, text);
    case kParamCheckbox: {
      const auto on = ParseSwitch(text);
      if (!on) throw ValueError(Quoted(text) + " is not on or off");
      return *on ? 1 : 0;
    }
    case kParamFixedSlider:
    case kParamIntSlider:
      return SliderFromText(param, text);
    case kParamAngle: {
      const auto degrees = ParseDecimal(text);
      if (!degrees) throw ValueError(Quoted(text) + " is not a number of degrees");
      // Whole turns are kept, not folded into one: 370 degrees become 24248320.
      const auto raw = ToFixed16(*degrees);
      if (!raw) throw ValueError(std::string(text) + " degrees" + AngleLimits());
      return *raw;
    }
    default:
      throw ValueError(DisplayName(param) + " takes no value");
  }
}

std::pair<int32_t, int32_t> PointFromText(const ParamInfo& param, std::string_view text) {
  (void)param;
  // No registered range is checked for points; each coordinate just has to fit 16.16. "50,50.5"
  // gives 3276800 and 3309568.
  const auto [x, y] = ParseDecimalPair(text);
  const auto rawX = ToFixed16(x);
  const auto rawY = ToFixed16(y);
  if (!rawX || !rawY) {
    throw ValueError(Quoted(text) + " is outside what a point can hold (" +
                     FormatFixed16(std::numeric_limits<int32_t>::min()) + " to " +
                     FormatFixed16(std::numeric_limits<int32_t>::max()) + " pixels each)");
  }
  return {*rawX, *rawY};
}

// The slot comes from param.index, the position in ParamValues, not from param.id. The text is
// converted before the setter is called, so a refusal leaves the old value in place.
void SetFromText(ParamValues& values, const ParamInfo& param, std::string_view text) {
  if (param.kind == kParamPoint) {
    const auto [x, y] = PointFromText(param, text);
    values.setPoint(static_cast<std::size_t>(param.index), x, y);
  } else {
    values.setRaw(static_cast<std::size_t>(param.index), RawFromText(param, text));
  }
}

std::string FormatRaw(const ParamInfo& param, int32_t raw) {
  switch (param.kind) {
    case kParamPopup:
      // A number outside the menu is shown as it is, so a stray raw value can still be printed.
      if (raw >= 1 && static_cast<std::size_t>(raw) <= param.choices.size()) {
        return param.choices[static_cast<std::size_t>(raw - 1)];
      }
      return std::to_string(raw);
    case kParamCheckbox:
      // Only the low byte decides: raw 1 is on, raw 256 is off.
      return (raw & 0xFF) != 0 ? "on" : "off";
    case kParamFixedSlider:
    case kParamAngle:
      return FormatFixed16(raw);
    case kParamIntSlider:
      return std::to_string(raw);
    default:
      return "";
  }
}

std::string FormatValue(const ParamInfo& param, const ParamValues& values) {
  const auto index = static_cast<std::size_t>(param.index);
  if (param.kind == kParamPoint) {
    const auto& point = values[index].u.point;
    return FormatFixed16(point.x) + "," + FormatFixed16(point.y);
  }
  return HoldsValue(param) ? FormatRaw(param, values.raw(index)) : "";
}

std::string FormatDefault(const ParamInfo& param) {
  if (param.kind == kParamPoint) {
    // A point's default has its x in defaultValue and its y in defaultY.
    return FormatFixed16(param.defaultValue) + "," + FormatFixed16(param.defaultY);
  }
  return HoldsValue(param) ? FormatRaw(param, param.defaultValue) : "";
}

std::string FormatValidRange(const ParamInfo& param) {
  // Angles and points get an empty text too, not just the kinds without a value.
  if (!IsSlider(param)) return "";
  return FormatSliderRaw(param, param.validMin) + " to " + FormatSliderRaw(param, param.validMax);
}

std::string FormatSliderRange(const ParamInfo& param) {
  if (!IsSlider(param)) return "";
  return FormatSliderRaw(param, param.sliderMin) + " to " + FormatSliderRaw(param, param.sliderMax);
}

nlohmann::json JsonValue(const ParamInfo& param, const ParamValues& values) {
  const auto index = static_cast<std::size_t>(param.index);
  // Numbers go through their shortest decimal text so a preset reads 1.5,
  // not 1.50000762939453125.
  const auto number = [](int32_t raw) { return *ParseDecimal(FormatFixed16(raw)); };
  // Each kind is written in the JSON type SetFromJson expects back: a string for a popup, a
  // boolean for a checkbox, numbers for sliders and angles, an array for a point.
  switch (param.kind) {
    case kParamPopup:
      return FormatRaw(param, values.raw(index));
    case kParamCheckbox:
      return (values.raw(index) & 0xFF) != 0;
    case kParamFixedSlider:
    case kParamAngle:
      return number(values.raw(index));
    case kParamIntSlider:
      return values.raw(index);
    case kParamPoint:
      return nlohmann::json::array(
          {number(values[index].u.point.x), number(values[index].u.point.y)});
    default:
      // Layers and groups give null, which SetFromJson does not take back: it throws for these
      // kinds.
      return nullptr;
  }
}

namespace {

// A JSON value for a message: as written when short, otherwise its start.
std::string Excerpt(const nlohmann::json& value) {
  // Strings are escaped and shortened by QuotedPrefix; other values are dumped as JSON and cut
  // below.
  if (value.is_string()) return QuotedPrefix(value.get_ref<const std::string&>());
  constexpr std::size_t kLimit = 60;
  std::string text = value.dump();
  if (text.size() > kLimit) text = text.substr(0, kLimit) + "...";
  return text;
}

// A number as text for the command-line parsers. An integral value written
// with a fraction or an exponent (1e3, 5.0) is given as a whole number, so
// integer parameters take it.
std::string NumberText(const nlohmann::json& number) {
  if (!number.is_number()) throw ValueError(Excerpt(number) + " is not a number");
  if (number.is_number_float()) {
    const double value = number.get<double>();
    constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact
    // JSON 1e3 is held as a float and would be dumped as "1000.0", which ParseInteger refuses; the
    // cast gives "1000". A value with a fraction, such as 1.5, skips this and is dumped as it is.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < kLimit) {
      return std::to_string(static_cast<int64_t>(value));
    }
  }
  return number.dump();
}

}  // namespace

void SetFromJson(ParamValues& values, const ParamInfo& param, const nlohmann::json& value) {
  const auto index = static_cast<std::size_t>(param.index);
  const auto numberText = [](const nlohmann::json& number) { return NumberText(number); };
  switch (param.kind) {
    case kParamPopup:
      // A bare JSON number is refused, but a string such as "7" passes on to ChoiceFromText, which
      // reads it as a menu number.
      if (!value.is_string()) throw ValueError(Excerpt(value) + " is not a choice name");
      // ChoiceFromText quotes the full text in its error, so an overlong string is refused here,
      // where Excerpt shortens it.
      if (value.get_ref<const std::string&>().size() > 200) {
        throw ValueError(Excerpt(value) + " is not a choice; choose one of " +
                         SelectableChoices(param));
      }
      values.setRaw(index, RawFromText(param, value.get<std::string>()));
      return;
    case kParamCheckbox:
      // Stricter than the command line: 1 and "on" are refused, only true and false pass.
      if (!value.is_boolean()) throw ValueError(Excerpt(value) + " is not true or false");
      values.setRaw(index, value.get<bool>() ? 1 : 0);
      return;
    case kParamFixedSlider:
    case kParamIntSlider:
    case kParamAngle:
      // Going through text applies the slider's range and the angle's limits exactly as for typed
      // values.
      values.setRaw(index, RawFromText(param, numberText(value)));
      return;
    case kParamPoint:
      if (!value.is_array() || value.size() != 2) {
        throw ValueError(Excerpt(value) + " is not a point [x, y]");
      }
      // Rebuilds the command-line form, so [1.5, 20] is parsed as "1.5,20". An element that is not
      // a number throws in NumberText before the point is set.
      SetFromText(values, param, numberText(value[0]) + "," + numberText(value[1]));
      return;
    default:
      throw ValueError(DisplayName(param) + " takes no value");
  }
}

}  // namespace mosset::options
