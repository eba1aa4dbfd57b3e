// What the plugins borrow from the mosset command: the option name of each
// registered parameter and the reading of user text into raw values. Kept in
// one place so the plugins follow the command when its option layer moves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mosset/runtime/runtime.h"

namespace mosset::frei0r {

// The `mosset render` option name of a value parameter without the dashes
// ("pattern", "cells-horizontal"); nullopt for parameters the command does
// not address (the layer, group markers).
std::optional<std::string> OptionName(const host::ParamInfo& param);

// Raw value of a popup from a choice name or menu number, as `--pattern`
// takes it. Throws std::runtime_error with a message naming the choices.
int32_t ChoiceFromText(const host::ParamInfo& param, std::string_view text);

// The selectable choice names, in menu order, separators left out.
std::vector<std::string> SelectableChoiceNames(const host::ParamInfo& param);

// value × 65536 rounded to nearest (halves away from zero); nullopt when it
// does not fit a 16.16 value.
std::optional<int32_t> ToFixed16(double value);

}  // namespace mosset::frei0r
