/*
 * Lets the plugins share the command's naming, text reading and rounding by forwarding to its cli
 * functions. The name table in OptionName is the exception: it is kept here by hand and must
 * follow the option names of `render`.
 */
#include "frei0r/options_seam.h"

#include <array>
#include <utility>

#include "cli/numbers.h"
#include "cli/param_values.h"

namespace mosset::frei0r {

std::optional<std::string> OptionName(const host::ParamInfo& param) {
  namespace reg = cli::registered;
  // The 14 must match the entries: with one removed, an empty pair would remain at the end.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNames{{
      {reg::kPattern, "pattern"},
      {reg::kInvert, "invert"},
      {reg::kContextualSlider, "contrast"},
      {reg::kOverflow, "overflow"},
      {reg::kDisperse, "disperse"},
      {reg::kSize, "size"},
      {reg::kOffset, "offset"},
      {reg::kEnableTiling, "tiling"},
      {reg::kCellsHorizontal, "cells-horizontal"},
      {reg::kCellsVertical, "cells-vertical"},
      {reg::kEvolution, "evolution"},
      {reg::kCycleEvolution, "cycle-evolution"},
      {reg::kCycleRevolutions, "cycle"},
      {reg::kRandomSeed, "seed"},
  }};
  if (!cli::HoldsValue(param)) return std::nullopt;
  const std::string shown = cli::DisplayName(param);
  for (const auto& [registered, option] : kNames) {
    if (shown == registered) return std::string(option);
  }
  return std::nullopt;
}

int32_t ChoiceFromText(const host::ParamInfo& param, std::string_view text) {
  return cli::RawFromText(param, text);
}

std::vector<std::string> SelectableChoiceNames(const host::ParamInfo& param) {
  std::vector<std::string> names;
  for (const std::string& choice : param.choices) {
    // Indexes here are not menu numbers: "A", a separator and "B" give "B" index 1, though it is
    // third in the menu.
    if (!cli::IsSeparatorChoice(choice)) names.push_back(choice);
  }
  return names;
}

std::optional<int32_t> ToFixed16(double value) {
  return cli::ToFixed16(value);
}

}  // namespace mosset::frei0r
