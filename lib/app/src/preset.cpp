#include "mosset/app/preset.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "mosset/imaging/atomic_file.h"
#include "mosset/imaging/error.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "mosset/options/param_options.h"

namespace mosset::app {

using host::ParamInfo;
using host::ParamValues;
using host::Runtime;
using options::DisplayName;
using options::HoldsValue;
using options::JsonValue;
using options::NormalizeChoiceName;
using options::Quoted;
using options::QuotedPrefix;
using options::RequireParam;
using options::RunError;
using options::SetFromJson;
using options::UsageError;
using options::ValueError;

namespace {

constexpr std::string_view kPatternKey = "pattern";
constexpr std::string_view kDescriptionKey = "description";
constexpr std::string_view kPresetExtension = ".json";

const ParamInfo* ParamForKey(const Runtime& runtime, const std::string& key) {
  // The checkboxes are all named " ": a blank key must not pick one of them.
  if (key.find_first_not_of(" \t") == std::string::npos) return nullptr;
  if (NormalizeChoiceName(key) == kPatternKey) return &RequireParam(runtime, kParamPattern);
  const ParamInfo* param = runtime.findParam(key);
  return param != nullptr && HoldsValue(*param) ? param : nullptr;
}

std::string KeyForParam(const ParamInfo& param) {
  if (param.id == kParamPattern) return std::string(kPatternKey);
  return DisplayName(param);
}

// A preset is a flat object of a few dozen short values; anything far past
// these bounds is not one, and refusing it early keeps every later step
// (including the error message) small.
constexpr std::uintmax_t kMaxPresetBytes = 1 << 20;
constexpr int kMaxNesting = 16;

std::string ReadPresetText(const std::filesystem::path& path) {
  const std::string name = Quoted(path.string());
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("--preset: cannot open " + name);
  // Checked on the open file, so a swap after the check changes nothing.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) {
    throw UsageError("--preset: " + name + " is not a regular file");
  }
  std::string text;
  text.resize(kMaxPresetBytes + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) throw UsageError("--preset: cannot read " + name);
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxPresetBytes) {
    throw UsageError("--preset: " + name + " is larger than " +
                     std::to_string(kMaxPresetBytes >> 20) +
                     " MiB; a preset is a small JSON object");
  }
  return text;
}

// Watches the parse for what the JSON reader lets through: nesting beyond
// kMaxNesting (deeper values are dropped as they are read, so they cost
// nothing) and a key given twice in one object, which the reader would
// silently collapse. `depth` is the reader's own count of open containers.
struct PresetChecks {
  bool tooDeep = false;
  std::vector<std::set<std::string>> keys;  // of the last object opened at each depth
  std::optional<std::string> repeatedKey;

  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth >= kMaxNesting) {
          tooDeep = true;
          return false;
        }
        if (event == Event::object_start) {
          keys.resize(level + 1);
          keys[level].clear();
        }
        return true;
      case Event::key:
        // A key arrives with its object counted, at level depth - 1.
        if (depth < 1 || depth > kMaxNesting || keys.size() < level) return true;
        if (!keys[level - 1].insert(parsed.get<std::string>()).second && !repeatedKey) {
          repeatedKey = parsed.get<std::string>();
        }
        return true;
      default:
        return true;
    }
  }
};

}  // namespace

nlohmann::json LoadPresetFile(const std::filesystem::path& path) {
  const std::string name = Quoted(path.string());
  const std::string text = ReadPresetText(path);
  PresetChecks checks;
  nlohmann::json preset;
  try {
    // The callback is copied into the parser; keep the results reachable.
    preset = nlohmann::json::parse(
        text, [&checks](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          return checks(depth, event, parsed);
        });
  } catch (const nlohmann::json::parse_error& error) {
    // The reader's own message quotes the token it choked on, which can be
    // the whole file; the position is enough.
    throw UsageError("--preset: " + name + " is not valid JSON (error at byte " +
                     std::to_string(error.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    // Only a number too long for any type gets here, and the reader's
    // message would quote all of it.
    throw UsageError("--preset: " + name + " holds a number too large to read");
  }
  if (checks.tooDeep) {
    throw UsageError("--preset: " + name + " nests deeper than " + std::to_string(kMaxNesting) +
                     " levels; a preset is a flat object of parameter values");
  }
  if (checks.repeatedKey) {
    throw UsageError("--preset: " + name + " gives the key " + QuotedPrefix(*checks.repeatedKey) +
                     " twice");
  }
  if (!preset.is_object()) {
    throw UsageError("--preset: " + Quoted(path.string()) +
                     " must hold a JSON object of parameter names and values");
  }
  return preset;
}

std::filesystem::path ShippedPresetFolder() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (executable.parent_path() / ".." / "share" / "mosset" / "presets").lexically_normal();
}

std::vector<ShippedPreset> ShippedPresets(std::vector<std::string>* problems) {
  std::vector<ShippedPreset> presets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ShippedPresetFolder(), error)) {
    const std::filesystem::path& file = entry.path();
    if (file.extension() != kPresetExtension || !entry.is_regular_file(error)) continue;
    try {
      const nlohmann::json preset = LoadPresetFile(file);
      const auto description = preset.find(kDescriptionKey);
      presets.push_back({file.stem().string(), file,
                         description != preset.end() && description->is_string()
                             ? description->get<std::string>()
                             : std::string()});
    } catch (const UsageError& problem) {
      if (problems != nullptr) problems->push_back(problem.what());
    }
  }
  std::sort(presets.begin(), presets.end(),
            [](const ShippedPreset& a, const ShippedPreset& b) { return a.name < b.name; });
  return presets;
}

bool NamesShippedPreset(const std::string& fileOrName) {
  const std::filesystem::path path = fileOrName;
  std::error_code error;
  return !fileOrName.empty() && fileOrName.find('/') == std::string::npos &&
         path.extension() != kPresetExtension && !std::filesystem::exists(path, error);
}

nlohmann::json LoadPreset(const std::string& fileOrName) {
  if (!NamesShippedPreset(fileOrName)) return LoadPresetFile(fileOrName);
  std::error_code error;
  const std::filesystem::path shipped = ShippedPresetFolder() / (fileOrName + ".json");
  if (std::filesystem::exists(shipped, error)) return LoadPresetFile(shipped);
  std::string names;
  for (const ShippedPreset& preset : ShippedPresets()) {
    names += (names.empty() ? "" : ", ") + preset.name;
  }
  throw UsageError("--preset: " + Quoted(fileOrName) + " is neither a file nor a shipped preset" +
                   (names.empty()
                        ? " (none are installed in " + Quoted(ShippedPresetFolder().string()) + ")"
                        : " (" + names + ")"));
}

void ApplyPreset(const Runtime& runtime, const nlohmann::json& preset, ParamValues& values,
                 const std::string& source) {
  std::map<const ParamInfo*, std::string> given;
  for (const auto& [key, value] : preset.items()) {
    if (key == kDescriptionKey) {
      if (!value.is_string()) {
        throw UsageError(source + ": \"description\" is a line of text, not " +
                         std::string(value.type_name()));
      }
      continue;
    }
    const ParamInfo* param = ParamForKey(runtime, key);
    if (param == nullptr) {
      std::string known;
      for (const auto& candidate : runtime.params()) {
        if (!HoldsValue(candidate)) continue;
        known += (known.empty() ? "" : ", ") + Quoted(KeyForParam(candidate));
      }
      throw UsageError(source + ": unknown key " + QuotedPrefix(key) + "; keys are " + known);
    }
    // Keys match in any letter case, so "Size" and "size" name one value.
    if (const auto [earlier, added] = given.emplace(param, key); !added) {
      throw UsageError(source + ": " + Quoted(earlier->second) + " and " + Quoted(key) +
                       " set the same parameter");
    }
    try {
      SetFromJson(values, *param, value);
    } catch (const ValueError& error) {
      throw UsageError(source + ": " + QuotedPrefix(key) + ": " + error.what());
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

}  // namespace mosset::app
