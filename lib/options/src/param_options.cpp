/*
 * Keeps the table that ties parameter ids to their command-line spellings, and joins it with what
 * the loaded module registered to build help texts. One set of lookups goes from an id or a typed
 * name to a table row, another from an id to the runtime's parameter. Purposes come from the
 * table, while defaults, ranges and choices are read from the module. Rows are static, but a
 * parameter found through a runtime lives no longer than that runtime.
 */
#include "mosset/options/param_options.h"

#include <algorithm>
#include <cctype>

#include "mosset/options/errors.h"

namespace mosset::options {

using host::ParamInfo;
using host::Runtime;

namespace {

// Aliases share a row and are separated by a comma without blanks, because FindParamOption splits
// at the comma alone. Overflow is the one row that sets listChoices, so ParamPurpose appends its
// menu.
constexpr ParamOption kParamOptions[] = {
    {kParamPattern, "--pattern", "NAME|N",
     "pattern kind, by name (\"Crystals HQ\", crystals-hq) or menu number"},
    {kParamInvert, "--invert", "[on|off]", "invert the pattern"},
    {kParamContrast, "--contrast,--sharpness", "X",
     "contrast, or sharpness for the Plates and Crystallize kinds"},
    {kParamOverflow, "--overflow", "MODE", "how grey levels past the ends are mapped", true},
    {kParamDisperse, "--disperse", "X", "how far feature points stray from their cell centres"},
    {kParamSize, "--size", "X", "cell size in layer pixels"},
    {kParamOffset, "--offset", "X,Y", "pattern origin in layer pixels"},
    {kParamEnableTiling, "--tiling", "[on|off]",
     "repeat the pattern every Cells Horizontal x Cells Vertical cells"},
    {kParamCellsHorizontal, "--cells-horizontal", "N", "tile width in cells"},
    {kParamCellsVertical, "--cells-vertical", "N", "tile height in cells"},
    {kParamEvolution, "--evolution", "DEG", "evolution angle in degrees, at frame 0"},
    {kParamCycleEvolution, "--cycle-evolution", "[on|off]",
     "make the evolution repeat after whole revolutions"},
    {kParamCycleRevolutions, "--cycle", "N", "revolutions after which the evolution repeats"},
    {kParamRandomSeed, "--seed", "N", "random seed"},
};

}  // namespace

std::span<const ParamOption> ParamOptions() {
  return kParamOptions;
}

const ParamOption* FindParamOption(int32_t id) {
  const auto found = std::find_if(std::begin(kParamOptions), std::end(kParamOptions),
                                  [&](const ParamOption& option) { return option.id == id; });
  return found == std::end(kParamOptions) ? nullptr : &*found;
}

// Dashes are stripped from the given name and from the table's, so "seed", "-seed" and "--seed"
// all match. The rest must be equal in full and in case: "see" and "Seed" find nothing.
const ParamOption* FindParamOption(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  if (name.empty()) return nullptr;
  for (const ParamOption& option : kParamOptions) {
    std::string_view names = option.names;
    while (!names.empty()) {
      // When no comma is left, find gives npos and min turns it into the remaining length, so the
      // last name is taken whole. In "--contrast,--sharpness" the comma is at 10; the step below
      // then drops 11 characters and leaves "--sharpness".
      const std::size_t comma = std::min(names.find(','), names.size());
      std::string_view one = names.substr(0, comma);
      while (one.starts_with('-')) one.remove_prefix(1);
      if (one == name) return &option;
      names.remove_prefix(std::min(comma + 1, names.size()));
    }
  }
  return nullptr;
}

// For a single name find gives npos, and substr then returns the whole text.
std::string_view MainName(const ParamOption& option) {
  return option.names.substr(0, option.names.find(','));
}

const ParamInfo& RequireParam(const Runtime& runtime, int32_t id) {
  if (const ParamInfo* param = FindParam(&runtime, id)) return *param;
  throw RunError("the module " + runtime.modulePath().string() +
                 " registers no parameter with id " + std::to_string(id));
}

const ParamInfo* FindParam(const Runtime* runtime, int32_t id) {
  // A null runtime is accepted so that help can be written without a loaded module.
  if (runtime == nullptr) return nullptr;
  for (const ParamInfo& param : runtime->params()) {
    if (param.id == id) return &param;
  }
  return nullptr;
}

// Checkboxes and points get the default alone.
std::string ParamDetails(const ParamInfo& param) {
  std::string details = "default " + FormatDefault(param);
  if (param.kind == kParamFixedSlider || param.kind == kParamIntSlider) {
    details += "; " + FormatValidRange(param) + " (slider " + FormatSliderRange(param) + ")";
  } else if (param.kind == kParamPopup) {
    // The choices come with their menu numbers, which RawFromText accepts as well as the names.
    details += "; " + SelectableChoices(param);
  } else if (param.kind == kParamAngle) {
    details += " degrees; any angle";
  }
  return details;
}

// Only blanks turn into dashes; other characters are kept, in lower case. NormalizeChoiceName
// drops both, so "Soft Clamp" and "soft-clamp" meet again as "softclamp".
std::string ChoiceOptionWord(std::string_view choice) {
  std::string word;
  for (const char c : choice) {
    word += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

std::string ParamPurpose(const ParamOption& option, const Runtime* runtime) {
  std::string purpose(option.purpose);
  if (runtime == nullptr || !option.listChoices) return purpose;
  const ParamInfo* param = FindParam(runtime, option.id);
  // An unregistered id, or one registered as another kind, falls back to the plain purpose, so
  // help never fails over it.
  if (param == nullptr || param->kind != kParamPopup) return purpose;
  std::string words;
  for (const std::string& choice : param->choices) {
    if (IsSeparatorChoice(choice)) continue;
    if (!words.empty()) words += ", ";
    words += ChoiceOptionWord(choice);
  }
  return purpose + " (" + words + ")";
}

std::string OptionWord(const ParamOption& option) {
  std::string_view name = MainName(option);
  while (name.starts_with('-')) name.remove_prefix(1);
  return std::string(name);
}

std::span<const int32_t> MosaicPatternValues() {
  // Static, because the returned span points into this array after the function ends.
  static constexpr int32_t kMosaicValues[] = {5, 11};  // Crystallize, Crystallize HQ
  return kMosaicValues;
}

bool IsMosaicChoice(const ParamInfo& pattern, int32_t choice) {
  // The menu's size is checked as well as the list: in a menu of ten choices, 11 is no mosaic kind
  // although it is listed. Testing for less than 1 first keeps a negative number from becoming a
  // huge size.
  if (choice < 1 || static_cast<std::size_t>(choice) > pattern.choices.size()) return false;
  const auto values = MosaicPatternValues();
  return std::find(values.begin(), values.end(), choice) != values.end();
}

int PatternKindCount(const ParamInfo& pattern) {
  return static_cast<int>(
      std::count_if(pattern.choices.begin(), pattern.choices.end(),
                    [](const std::string& c) { return !IsSeparatorChoice(c); }));
}

}  // namespace mosset::options
