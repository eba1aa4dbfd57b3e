// Presets: parameter values in a JSON object, keyed by the names the module
// registers (checkboxes by their label), values in user units:
//
//   { "pattern": "Crystals HQ", "Invert": true, "Size": 42.5,
//     "Offset": [10, 20], "Overflow": "Soft Clamp", "Random Seed": 7 }
//
// "pattern" stands for the pattern popup (registered as "Mosset", which is
// accepted too).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mosset/options/param_values.h"

namespace mosset::cli {

// Reads and parses a preset file. Throws UsageError naming the file for a
// missing or unreadable file or invalid JSON that is not an object.
nlohmann::json LoadPresetFile(const std::filesystem::path& path);

// Sets every key of `preset` in `values`. Throws UsageError naming `source`
// and the key for an unknown key, a key that names no value parameter or a
// bad value.
void ApplyPreset(const Runtime& runtime, const nlohmann::json& preset, ParamValues& values,
                 const std::string& source);

// Every value parameter of `values` as a preset.
nlohmann::json MakePreset(const Runtime& runtime, const ParamValues& values);

// A preset as the text a preset file holds.
std::string PresetText(const nlohmann::json& preset);

// Writes a preset atomically. Throws RunError naming the file.
void SavePresetFile(const std::filesystem::path& path, const nlohmann::json& preset);

}  // namespace mosset::cli
