// Presets: parameter values in a JSON object, keyed by the names the module
// registers (checkboxes by their label), values in user units:
//
//   { "pattern": "Crystals HQ", "Invert": true, "Size": 42.5,
//     "Offset": [10, 20], "Overflow": "Soft Clamp", "Random Seed": 7 }
//
// "pattern" stands for the pattern popup (registered as "Mosset", which is
// accepted too). A "description" string is a line for people and sets
// nothing.
//
// Shipped presets are such files in share/mosset/presets, found from the
// command's own bin folder (the package's /usr/bin, the build tree's bin);
// a preset's name is its file name without ".json".
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mosset/options/param_values.h"

namespace mosset::app {

// Reads and parses a preset file. Throws UsageError naming the file for a
// missing or unreadable file or invalid JSON that is not an object.
nlohmann::json LoadPresetFile(const std::filesystem::path& path);

// The folder of the shipped presets, relative to the running executable.
std::filesystem::path ShippedPresetFolder();

struct ShippedPreset {
  std::string name;  // "honeycomb"
  std::filesystem::path file;
  std::string description;
};

// The shipped presets by name. A file that is no valid preset is left out
// and named in `problems`, when given.
std::vector<ShippedPreset> ShippedPresets(std::vector<std::string>* problems = nullptr);

// --preset's argument: the file of that name when there is one, else the
// shipped preset of that name (a word without a slash or ".json"). Throws
// UsageError as LoadPresetFile does, or naming the shipped presets when the
// name is none of them.
nlohmann::json LoadPreset(const std::string& fileOrName);
// Whether LoadPreset takes `fileOrName` as a shipped preset's name: no file
// has that name and it has the form of one.
bool NamesShippedPreset(const std::string& fileOrName);

// Sets every key of `preset` in `values`. Throws UsageError naming `source`
// and the key for an unknown key, a key that names no value parameter or a
// bad value.
void ApplyPreset(const host::Runtime& runtime, const nlohmann::json& preset,
                 host::ParamValues& values, const std::string& source);

// Every value parameter of `values` as a preset.
nlohmann::json MakePreset(const host::Runtime& runtime, const host::ParamValues& values);

// A preset as the text a preset file holds.
std::string PresetText(const nlohmann::json& preset);

// Writes a preset atomically. Throws RunError naming the file.
void SavePresetFile(const std::filesystem::path& path, const nlohmann::json& preset);

}  // namespace mosset::app
