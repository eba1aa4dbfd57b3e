/*
 * Supplies the wording users see for parameters and popup choices, from a fixed table keyed by
 * parameter id, with the registered parameter data as the fallback for names. Some parameters
 * change their name with the chosen pattern; those names are not assumed but found by running the
 * module's UI update once per pattern choice. FullDescription sits on top: it takes the table's
 * description and adds the pattern kinds for which the alternative name really appears.
 */
#include "mosset/options/user_names.h"

#include <algorithm>

#include "mosset/options/param_options.h"

namespace mosset::options {

using host::ParamInfo;
using host::ParamValues;
using host::Runtime;

namespace {

// Each row holds the id, the name, the alternative name, the description and the unit. An empty
// alternative name or unit means there is none, and the functions below test for that.
constexpr UserText kUserTexts[] = {
    {kParamPattern, "Pattern", "", "The kind of cellular pattern", ""},
    {kParamInvert, "Invert", "", "Swap the dark and light grey levels of the pattern", ""},
    {kParamContrast, "Contrast", "Sharpness",
     "How steeply the grey levels rise across a cell, or for the plate and mosaic kinds how "
     "sharp the cells' borders are",
     ""},
    {kParamOverflow, "Overflow", "", "How grey levels beyond black and white are brought back", ""},
    {kParamDisperse, "Disperse", "", "How far the feature points stray from their cell centres",
     ""},
    {kParamSize, "Size", "", "The width of one cell", "px"},
    {kParamOffset, "Offset", "", "Where the lattice of cells starts", "px"},
    {kParamEnableTiling, "Tiling", "",
     "Repeat the pattern seamlessly every Cells Horizontal by Cells Vertical cells", ""},
    {kParamCellsHorizontal, "Cells Horizontal", "", "The width of the repeating tile in cells", ""},
    {kParamCellsVertical, "Cells Vertical", "", "The height of the repeating tile in cells", ""},
    {kParamEvolution, "Evolution", "", "Turning it moves the feature points smoothly", "degrees"},
    {kParamCycleEvolution, "Cycle Evolution", "",
     "Make the evolution repeat after a whole number of revolutions", ""},
    {kParamCycleRevolutions, "Cycle", "", "The revolutions of Evolution after which it repeats",
     "revolutions"},
    {kParamRandomSeed, "Random Seed", "", "Another seed gives another arrangement of the cells",
     ""},
};

// An empty text counts as blank too, since the search then finds nothing.
bool Blank(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace

std::span<const UserText> UserTexts() {
  return kUserTexts;
}

// The result points into the static table, so it stays valid; null means the id has no row.
const UserText* FindUserText(int32_t id) {
  const auto found = std::find_if(std::begin(kUserTexts), std::end(kUserTexts),
                                  [&](const UserText& text) { return text.id == id; });
  return found == std::end(kUserTexts) ? nullptr : &*found;
}

std::string UserName(const ParamInfo& param) {
  if (const UserText* text = FindUserText(param.id)) return std::string(text->name);
  return DisplayName(param);
}

std::string UserNameWithUnit(const ParamInfo& param) {
  const UserText* text = FindUserText(param.id);
  // Without a unit the plain name is returned, so no empty brackets appear; Size becomes "Size
  // (px)".
  if (text == nullptr || text->unit.empty()) return UserName(param);
  return UserName(param) + " (" + std::string(text->unit) + ")";
}

std::string UserDescription(const ParamInfo& param) {
  const UserText* text = FindUserText(param.id);
  return text != nullptr ? std::string(text->description) : std::string();
}

std::vector<UserChoice> UserChoices(const ParamInfo& popup) {
  std::vector<UserChoice> choices;
  // Parameters of other kinds give an empty list, not an error.
  if (popup.kind != kParamPopup) return choices;
  for (std::size_t i = 0; i < popup.choices.size(); ++i) {
    if (IsSeparatorChoice(popup.choices[i])) continue;
    // The first number is the popup's raw value, which counts separators; the second counts only
    // the entries kept. With a separator second of three choices, the third gets value 3 and
    // position 2.
    choices.push_back({static_cast<int32_t>(i + 1), static_cast<int32_t>(choices.size() + 1),
                       popup.choices[i], ChoiceOptionWord(popup.choices[i])});
  }
  return choices;
}

// Looks up by raw popup value, not by position. The pointer refers to the caller's storage, so the
// choices must outlive it.
const UserChoice* FindUserChoice(std::span<const UserChoice> choices, int32_t value) {
  const auto found = std::find_if(choices.begin(), choices.end(),
                                  [&](const UserChoice& choice) { return choice.value == value; });
  return found == choices.end() ? nullptr : &*found;
}

// Tries the pattern choice on a fresh set of defaults and reads the name the module sends back for
// the parameter. The choice is a raw popup value, as in UserChoice's value.
std::string ShownName(Runtime& runtime, int32_t id, int32_t choice) {
  const ParamInfo* param = FindParam(&runtime, id);
  const ParamInfo* pattern = FindParam(&runtime, kParamPattern);
  if (param == nullptr) return {};
  const std::string fallback = UserName(*param);
  if (pattern == nullptr) return fallback;
  ParamValues values = runtime.defaults();
  values.setRaw(static_cast<std::size_t>(pattern->index), choice);
  const host::UiUpdateResult result = runtime.updateUi(values);
  for (const host::UiParamState& state : result.updates) {
    // Updates arrive in the module's own order and are matched by list index.
    if (state.index != param->index) continue;
    // A blank name or the registered one means that the module has not renamed the parameter, so
    // the table's wording wins over the registered wording.
    if (Blank(state.name) || state.name == param->name) return fallback;
    return state.name;
  }
  // The module sent no update for this parameter.
  return fallback;
}

std::vector<std::string> KindsShowingAltName(Runtime& runtime, int32_t id) {
  std::vector<std::string> kinds;
  const UserText* text = FindUserText(id);
  const ParamInfo* pattern = FindParam(&runtime, kParamPattern);
  // Leaving early here also spares the module a UI update per pattern choice for parameters that
  // have no alternative name.
  if (text == nullptr || text->altName.empty() || pattern == nullptr) return kinds;
  for (const UserChoice& choice : UserChoices(*pattern)) {
    // The comparison is exact, so the table's alternative name must match the module's text letter
    // for letter; otherwise the kind is left out.
    if (ShownName(runtime, id, choice.value) == text->altName) kinds.push_back(choice.name);
  }
  return kinds;
}

std::string FullDescription(Runtime& runtime, const ParamInfo& param) {
  std::string description = UserDescription(param);
  const UserText* text = FindUserText(param.id);
  if (text == nullptr || text->altName.empty()) return description;
  const std::vector<std::string> kinds = KindsShowingAltName(runtime, param.id);
  if (kinds.empty()) return description;
  std::string list;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The last name is joined with "and", the ones between with commas: three kinds read "A, B and
    // C", two read "A and B".
    list += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
  }
  return description + " (it is called " + std::string(text->altName) + " for " + list + ")";
}

}  // namespace mosset::options
