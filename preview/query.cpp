/*
 * Turns the key and value pairs of a URL query into the option structures that the command line
 * code uses. Values are stored as text and not checked here, except the sequence number, which is
 * parsed at once. ParseRenderQuery tries a key as an interface key, then a parameter option, then
 * a frame option; whatever remains ends in a usage error. ParseUiQuery does the same for a much
 * smaller set of keys.
 */
#include "preview/query.h"

#include "cli/errors.h"
#include "cli/numbers.h"

namespace mosset::preview {
namespace {

using cli::RenderOptions;
using Field = std::optional<std::string> RenderOptions::*;

// Render options that are not parameters and that one frame in memory can
// honour. Files, threads, chunks and encoders are the server's business.
constexpr std::pair<std::string_view, Field> kFrameOptions[] = {
    {"width", &RenderOptions::width},
    {"height", &RenderOptions::height},
    {"quality", &RenderOptions::quality},
    {"downsample", &RenderOptions::downsample},
    {"frames", &RenderOptions::frames},
    {"fps", &RenderOptions::fps},
    {"evolution-speed", &RenderOptions::evolutionSpeed},
    {"loop", &RenderOptions::loop},
    {"png-compression", &RenderOptions::pngCompression},
    // Named so that PlanFrame refuses them in the command's words.
    {"input", &RenderOptions::input},
    {"output", &RenderOptions::output},
    {"o", &RenderOptions::output},
    {"preset", &RenderOptions::preset},
    {"save-preset", &RenderOptions::savePreset},
};

// These names are known but refused, so that the user gets a different message from the one for a
// misspelt option.
constexpr std::string_view kServerOptions[] = {
    "threads",       "chunk-size", "chunk-index", "chunk-index-env", "ffmpeg-args", "dry-run",
    "skip-existing", "quiet",      "q",           "stats",           "module"};

// One-letter names get a single dash, as in "-q", longer ones two.
std::string Dashed(std::string_view name) {
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

uint64_t ParseSequence(const std::string& text) {
  uint64_t value = 0;
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop below cannot overflow.
  // Signs and spaces are rejected as non-digits.
  if (text.empty() || text.size() > 18) {
    throw cli::UsageError("seq: " + cli::Quoted(text) + " is not a request number");
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw cli::UsageError("seq: " + cli::Quoted(text) + " is not a request number");
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// Entries keep the order of RenderParamOptions, and ParseRenderQuery relies on that when it uses a
// position here as the index into params.
std::vector<OptionName> ParamOptionNames() {
  std::vector<OptionName> list;
  for (const cli::ParamOption& option : cli::RenderParamOptions()) {
    OptionName entry{{}, option.registered, option.isSwitch};
    std::string_view names = option.names;
    while (!names.empty()) {
      const auto comma = names.find(',');
      // Without a comma, find gives npos and substr takes the whole rest. "-a,--abc" yields "a"
      // and then "abc".
      std::string_view name = names.substr(0, comma);
      while (name.starts_with('-')) name.remove_prefix(1);
      entry.names.emplace_back(name);
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    list.push_back(std::move(entry));
  }
  return list;
}

RenderQuery ParseRenderQuery(const Query& query) {
  RenderQuery parsed;
  const auto names = ParamOptionNames();
  // One slot per parameter option, made before the loop because values are assigned by index.
  parsed.options.params.resize(names.size());
  // The multimap yields keys in sorted order and equal keys in insertion order, so the last of a
  // repeated key wins. Between two names of one option the later in sort order wins: "output"
  // overrides "o".
  for (const auto& [key, value] : query) {
    if (key == kPageKey) {
      parsed.page = value;
      continue;
    }
    if (key == kSequenceKey) {
      parsed.sequence = ParseSequence(value);
      continue;
    }
    if (key == kLayerKey) {
      parsed.layer = value;
      continue;
    }
    bool known = false;
    for (std::size_t i = 0; i < names.size() && !known; ++i) {
      for (const std::string& name : names[i].names) {
        if (name != key) continue;
        // "?invert" alone is the switch given without a value, as on the
        // command line.
        parsed.options.params[i] = value.empty() && names[i].isSwitch ? "on" : value;
        known = true;
      }
    }
    for (const auto& [name, field] : kFrameOptions) {
      // The guard lets a parameter option take precedence over a frame option of the same name.
      if (!known && name == key) {
        parsed.options.*field = value;
        known = true;
      }
    }
    if (known) continue;
    for (const std::string_view name : kServerOptions) {
      if (name == key) {
        throw cli::UsageError(Dashed(name) + ": not available here; the server decides it");
      }
    }
    throw cli::UsageError("unknown option " + Dashed(key));
  }
  return parsed;
}

// Compares registered parameter names, not option names. The three here correspond to the three
// keys ParseUiQuery accepts, so both must change together.
bool TakenByUi(std::string_view registered) {
  return registered == cli::registered::kPattern || registered == cli::registered::kEnableTiling ||
         registered == cli::registered::kCycleEvolution;
}

cli::UiOptions ParseUiQuery(const Query& query) {
  cli::UiOptions options;
  // Set before any key is read, and no key can turn it off.
  options.json = true;
  for (const auto& [key, value] : query) {
    if (key == "pattern") {
      options.pattern = value;
    } else if (key == "tiling") {
      options.tiling = value;
    } else if (key == "cycle-evolution") {
      options.cycleEvolution = value;
    } else {
      // Even options valid for a render are refused here, "size" for example.
      throw cli::UsageError("unknown option " + Dashed(key));
    }
  }
  return options;
}

}  // namespace mosset::preview
