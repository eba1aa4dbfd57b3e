/*
 * Builds the text and JSON reports that describe the module behind a Runtime: its about text, its
 * parameter list and the state of its controls. RunParams and RunUi both gather rows and hand them
 * to PrintTable, or build a JSON array when JSON is asked for. Parameters come from the runtime,
 * while option names, descriptions and number formatting come from the options helpers. RunUi also
 * feeds values back: it starts from the defaults, applies the overrides the user gave and reports
 * what the module's UI update returns.
 */
#include "mosset/app/info.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "mosset/options/param_options.h"
#include "mosset/options/user_names.h"

namespace mosset::app {

using host::ParamInfo;
using host::ParamValues;
using host::Runtime;
using options::DisplayName;
using options::FindParamOption;
using options::FindUserText;
using options::FormatDefault;
using options::FormatFixed16;
using options::FormatSliderRange;
using options::FormatValidRange;
using options::HoldsValue;
using options::JsonValue;
using options::kExitSuccess;
using options::KindName;
using options::MainName;
using options::ParamOption;
using options::ParseDecimal;
using options::RawFromText;
using options::RequireParam;
using options::UsageError;
using options::UserChoice;
using options::UserChoices;
using options::UserName;
using options::UserText;
using options::ValueError;

namespace {

using Row = std::vector<std::string>;

// Needs two passes, since a column's width is known only after every row has been measured. Widths
// count bytes, not displayed characters. Rows may differ in length: the width list grows to the
// longest one.
void PrintTable(const std::vector<Row>& rows, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const Row& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the column width plus a gap of two: a 3-byte cell in a column of width 5 gets 4
      // spaces. The last cell gets no padding, and the loop below drops blanks left by empty cells
      // at the end of a row.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
}

// Zero stays a plain "0", and 10 becomes "0xA". A negative value prints as its 32-bit pattern, so
// -1 gives "0xFFFFFFFF".
std::string HexFlags(int32_t flags) {
  if (flags == 0) return "0";
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << flags;
  return text.str();
}

std::string NameCell(const ParamInfo& param) {
  std::string name = param.name;
  const bool blank = name.find_first_not_of(' ') == std::string::npos;
  // Quotes make a name of only spaces visible in the table. A checkbox named " " with the label
  // "Tile" reads "\" \" [Tile]". An empty name stays unquoted.
  if (blank && !name.empty()) name = "\"" + name + "\"";
  if (param.kind == kParamCheckbox && !param.label.empty()) name += " [" + param.label + "]";
  return name;
}

// The menu numbers the module takes, without its separator entries.
std::string ChoicesCell(const ParamInfo& param) {
  std::string cell;
  for (const UserChoice& choice : UserChoices(param)) {
    if (!cell.empty()) cell += ", ";
    cell += std::to_string(choice.value) + " " + choice.name;
  }
  return cell;
}

// Integer sliders pass through unchanged. Other values are written as text and parsed back, so the
// JSON number is the decimal that FormatFixed16 prints. The dereference relies on that text always
// parsing.
nlohmann::json UserNumber(const ParamInfo& param, int32_t raw) {
  if (param.kind == kParamIntSlider) return raw;
  return *ParseDecimal(FormatFixed16(raw));
}

}  // namespace

int RunAbout(Runtime& runtime, std::ostream& out) {
  std::string text = runtime.about();
  // The output ends in a newline whether or not the module's text does, and empty text prints one
  // blank line.
  if (text.empty() || text.back() != '\n') text += '\n';
  out << text;
  return kExitSuccess;
}

// Each entry starts with the fields every parameter has, then gains keys that depend on its kind
// and on what the lookups find. A reader must treat the later keys as optional: they are left out,
// not set to null.
nlohmann::json ParamsAsJson(const Runtime& runtime) {
  // Created as an array explicitly, because a default-constructed value would print as null when
  // there are no parameters.
  nlohmann::json list = nlohmann::json::array();
  const ParamValues defaults = runtime.defaults();
  for (const ParamInfo& param : runtime.params()) {
    nlohmann::json entry = {{"index", param.index},         {"id", param.id},
                            {"kind", KindName(param.kind)}, {"kindCode", param.kind},
                            {"name", param.name},           {"flags", param.flags}};
    if (param.kind == kParamCheckbox) entry["label"] = param.label;
    if (const ParamOption* option = FindParamOption(param.id)) {
      entry["option"] = std::string(MainName(*option));
    }
    if (const UserText* text = FindUserText(param.id)) {
      entry["userName"] = std::string(text->name);
      entry["description"] = std::string(text->description);
      if (!text->unit.empty()) entry["unit"] = std::string(text->unit);
    }
    if (HoldsValue(param)) {
      // Values appear twice: converted for reading, and under a "Raw" key as the module stores
      // them. A point's raw default needs two numbers, so it becomes an array.
      entry["default"] = JsonValue(param, defaults);
      entry["defaultRaw"] = param.kind == kParamPoint
                                ? nlohmann::json::array({param.defaultValue, param.defaultY})
                                : nlohmann::json(param.defaultValue);
    }
    if (param.kind == kParamFixedSlider || param.kind == kParamIntSlider) {
      // A braced pair of numbers turns into a two-element JSON array, lowest bound first.
      entry["valid"] = {UserNumber(param, param.validMin), UserNumber(param, param.validMax)};
      entry["validRaw"] = {param.validMin, param.validMax};
      entry["slider"] = {UserNumber(param, param.sliderMin), UserNumber(param, param.sliderMax)};
      entry["sliderRaw"] = {param.sliderMin, param.sliderMax};
    }
    if (param.kind == kParamFixedSlider) entry["precision"] = param.precision;
    if (param.kind == kParamPopup) {
      // The module's own choices value is kept beside the "userChoices" list, which carries the
      // number, name and word of each choice a user can pick.
      entry["choices"] = param.choices;
      nlohmann::json choices = nlohmann::json::array();
      for (const UserChoice& choice : UserChoices(param)) {
        choices.push_back({{"value", choice.value}, {"name", choice.name}, {"word", choice.word}});
      }
      entry["userChoices"] = std::move(choices);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

int RunParams(const Runtime& runtime, bool json, std::ostream& out) {
  if (json) {
    out << ParamsAsJson(runtime).dump(2) << "\n";
    return kExitSuccess;
  }
  std::vector<Row> rows = {{"ID", "OPTION", "NAME", "REGISTERED AS", "KIND", "DEFAULT",
                            "VALID RANGE", "SLIDER RANGE", "FLAGS", "CHOICES"}};
  for (const ParamInfo& param : runtime.params()) {
    std::string defaultText = FormatDefault(param);
    // A popup's default shows its menu number before its text, matching the "number name" form of
    // the CHOICES column.
    if (param.kind == kParamPopup)
      defaultText = std::to_string(param.defaultValue) + " " + defaultText;
    const ParamOption* option = FindParamOption(param.id);
    rows.push_back({std::to_string(param.id),
                    option != nullptr ? std::string(MainName(*option)) : std::string(),
                    UserName(param), NameCell(param), std::string(KindName(param.kind)),
                    defaultText, FormatValidRange(param), FormatSliderRange(param),
                    HexFlags(param.flags), ChoicesCell(param)});
  }
  PrintTable(rows, out);
  out << "Values in user units: fixed-point sliders as decimals, angles in degrees, points in "
         "layer pixels.\n";
  return kExitSuccess;
}

// Overrides must all be in place before updateUi runs, since the module works out the control
// states from the whole set of values. The module's message goes to err, which keeps the JSON on
// out parseable.
int RunUi(Runtime& runtime, const UiOptions& options, std::ostream& out, std::ostream& err) {
  ParamValues values = runtime.defaults();
  // An option that was not given leaves its default alone. The parameter is looked up by id but
  // its value is stored by index, so the two must not be swapped. A bad value is rethrown as a
  // UsageError with the option's name in front, so the user sees which one to correct.
  const auto set = [&](std::string_view option, int32_t id,
                       const std::optional<std::string>& text) {
    if (!text) return;
    const ParamInfo& param = RequireParam(runtime, id);
    try {
      values.setRaw(static_cast<std::size_t>(param.index), RawFromText(param, *text));
    } catch (const ValueError& error) {
      throw UsageError(std::string(option) + ": " + error.what());
    }
  };
  set("--pattern", kParamPattern, options.pattern);
  set("--tiling", kParamEnableTiling, options.tiling);
  set("--cycle-evolution", kParamCycleEvolution, options.cycleEvolution);

  const host::UiUpdateResult result = runtime.updateUi(values);
  const auto params = runtime.params();
  // The index comes from the module's reply, so it is range-checked, and callers must handle null.
  // The pointer refers into params and must not outlive it.
  const auto registeredName = [&](int32_t index) -> const ParamInfo* {
    return index >= 0 && static_cast<std::size_t>(index) < params.size()
               ? &params[static_cast<std::size_t>(index)]
               : nullptr;
  };
  const auto shownName = [&](const host::UiParamState& state) {
    // Checkboxes are named " " and show their label instead.
    const ParamInfo* param = registeredName(state.index);
    // An empty name counts as blank too, because the search finds nothing in it.
    const bool blank = state.name.find_first_not_of(' ') == std::string::npos;
    return blank && param != nullptr ? DisplayName(*param) : state.name;
  };

  if (!result.message.empty()) err << "mosset: the module says: " << result.message << "\n";
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& state : result.updates) {
      const ParamInfo* param = registeredName(state.index);
      list.push_back({{"index", state.index},
                      {"parameter", param != nullptr ? DisplayName(*param) : ""},
                      {"enabled", (state.uiFlags & kParamUiDisabled) == 0},
                      {"uiFlags", state.uiFlags},
                      {"name", state.name},
                      {"shownAs", shownName(state)}});
    }
    out << list.dump(2) << "\n";
    return kExitSuccess;
  }
  std::vector<Row> rows = {{"ID", "PARAMETER", "STATE", "SHOWN AS"}};
  for (const auto& state : result.updates) {
    const ParamInfo* param = registeredName(state.index);
    // An index that matches no parameter shows as "?" here, but as an empty string in the JSON
    // form.
    rows.push_back({std::to_string(state.index), param != nullptr ? DisplayName(*param) : "?",
                    (state.uiFlags & kParamUiDisabled) == 0 ? "enabled" : "disabled",
                    shownName(state)});
  }
  PrintTable(rows, out);
  return kExitSuccess;
}

}  // namespace mosset::app
