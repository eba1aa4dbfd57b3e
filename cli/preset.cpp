/*
 * Reads parameter values from a JSON object and writes them out as one. LoadPresetFile checks only
 * that the file holds a JSON object; ApplyPreset then resolves each key to a parameter of the
 * registry and stores its value in the ParamValues given. The way back runs from MakePreset
 * through PresetText to SavePresetFile. A preset that cannot be used ends in UsageError, a failed
 * write in RunError.
 */
#include "cli/preset.h"

#include <fstream>
#include <sstream>

#include "cli/errors.h"
#include "cli/numbers.h"
#include "mosset/imaging/atomic_file.h"
#include "mosset/imaging/error.h"

namespace mosset::cli {
namespace {

constexpr std::string_view kPatternKey = "pattern";

// Null means that the key names no parameter that holds a value, which ApplyPreset reports as an
// unknown key.
const ParamInfo* ParamForKey(const Runtime& runtime, const std::string& key) {
  // The checkboxes are all named " ": a blank key must not pick one of them.
  if (key.find_first_not_of(" \t") == std::string::npos) return nullptr;
  if (NormalizeChoiceName(key) == kPatternKey) return runtime.findParam(registered::kPattern);
  const ParamInfo* param = runtime.findParam(key);
  return param != nullptr && HoldsValue(*param) ? param : nullptr;
}

// MakePreset writes these keys and the unknown-key message of ApplyPreset lists them, so the user
// is offered the same names that a saved preset has.
std::string KeyForParam(const ParamInfo& param) {
  if (param.name == registered::kPattern) return std::string(kPatternKey);
  return DisplayName(param);
}

}  // namespace

nlohmann::json LoadPresetFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("--preset: cannot open " + Quoted(path.string()));
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) throw UsageError("--preset: cannot read " + Quoted(path.string()));
  // Without exceptions a syntax error comes back as a discarded value, which an empty file gives
  // too.
  nlohmann::json preset = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (preset.is_discarded()) {
    throw UsageError("--preset: " + Quoted(path.string()) + " is not valid JSON");
  }
  if (!preset.is_object()) {
    throw UsageError("--preset: " + Quoted(path.string()) +
                     " must hold a JSON object of parameter names and values");
  }
  return preset;
}

// Changes values in place: parameters the preset does not name keep what they had, and keys
// handled before a refused one stay applied.
void ApplyPreset(const Runtime& runtime, const nlohmann::json& preset, ParamValues& values,
                 const std::string& source) {
  for (const auto& [key, value] : preset.items()) {
    const ParamInfo* param = ParamForKey(runtime, key);
    if (param == nullptr) {
      std::string known;
      for (const auto& candidate : runtime.params()) {
        if (!HoldsValue(candidate)) continue;
        known += (known.empty() ? "" : ", ") + Quoted(KeyForParam(candidate));
      }
      throw UsageError(source + ": unknown key " + Quoted(key) + "; keys are " + known);
    }
    try {
      SetFromJson(values, *param, value);
    } catch (const ValueError& error) {
      throw UsageError(source + ": " + Quoted(key) + ": " + error.what());
    }
  }
}

nlohmann::json MakePreset(const Runtime& runtime, const ParamValues& values) {
  // ordered_json would keep registration order; a plain object sorts keys,
  // which reads just as well and diffs stably.
  nlohmann::json preset = nlohmann::json::object();
  for (const auto& param : runtime.params()) {
    if (HoldsValue(param)) preset[KeyForParam(param)] = JsonValue(param, values);
  }
  return preset;
}

std::string PresetText(const nlohmann::json& preset) {
  return preset.dump(2) + "\n";
}

void SavePresetFile(const std::filesystem::path& path, const nlohmann::json& preset) {
  try {
    imaging::WriteFileAtomically(path, PresetText(preset));
  } catch (const imaging::ImageError& error) {
    throw RunError(std::string("--save-preset: ") + error.what());
  }
}

}  // namespace mosset::cli
