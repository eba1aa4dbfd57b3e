// What the operation shares with the command line: property names (the
// option names), descriptions and the 16.16 conversions. Kinds, ranges,
// defaults and choices come from the module's registry through the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::gegl {

struct NamedParam {
  std::string name;         // property name, as the command line spells the option
  std::string description;  // what the option's help says
  const host::ParamInfo* param = nullptr;
};

// Every parameter that carries a value and has a command-line option, in
// the registry's order (the module's panel).
std::vector<NamedParam> NamedParams(const host::Runtime& runtime);

// value × 65536 rounded to the nearest integer, or nullopt when it does not
// fit int32_t.
std::optional<int32_t> ToFixed16(double value);

// A popup choice that only separates groups ("(-").
bool IsSeparatorChoice(const std::string& choice);

// "Crystals HQ" -> "crystals-hq".
std::string ChoiceNick(const std::string& choice);

}  // namespace mosset::gegl
