/*
 * Turns a request's query into option structs that hold text, for rendering or for a UI update.
 * ParseRenderQuery tries each key in a fixed order: the interface's own keys, parameter options,
 * options refused with a reason, then frame options; anything left is unknown. Values are stored
 * unparsed, except the request number, so a malformed width is not noticed here. Both parsers
 * throw UsageError at the first bad key, which is the first in the multimap's sorted order, not in
 * the URL's.
 */
#include "query.h"

#include "mosset/options/options.h"

namespace mosset::preview {
namespace {

using app::RenderOptions;
using Field = std::optional<std::string> RenderOptions::*;

// Render options that are not parameters and that one frame in memory can
// honour.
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
};

// Options that read or write files, and what the server decides for all
// its pages.
constexpr std::string_view kFileOptions[] = {"input",  "output",      "o",
                                             "preset", "save-preset", "input-orientation"};
constexpr std::string_view kServerOptions[] = {
    "threads",       "chunk-size", "chunk-index", "chunk-index-env", "ffmpeg-args", "dry-run",
    "skip-existing", "quiet",      "q",           "stats",           "max-memory",  "module"};

// One letter takes one dash, so "q" reads "-q" and "width" reads "--width" in messages.
std::string Dashed(std::string_view name) {
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

uint64_t ParseSequence(const std::string& text) {
  const auto value = options::ParseInteger(text);
  // Zero must stay refused: RenderQuery::sequence uses it for "no number given".
  if (!value || *value < 1) {
    throw options::UsageError("seq: " + options::Quoted(text) +
                              " is not a request number (1 or more)");
  }
  return static_cast<uint64_t>(*value);
}

template <std::size_t N>
bool Contains(const std::string_view (&names)[N], std::string_view name) {
  for (const std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

}  // namespace

RenderQuery ParseRenderQuery(const host::Runtime& runtime, const Query& query) {
  RenderQuery parsed;
  const auto paramOptions = options::ParamOptions();
  // One entry per parameter option, in table order; nullopt means the query did not give it.
  parsed.options.params.assign(paramOptions.size(), std::nullopt);
  // Equal keys are visited in insertion order and each overwrites the last, so the final value of
  // a repeated key wins.
  for (const auto& [key, value] : query) {
    if (key == kPageKey) {
      parsed.page = value;
    } else if (key == kSequenceKey) {
      parsed.sequence = ParseSequence(value);
    } else if (key == kLayerKey) {
      parsed.layer = value;
    } else if (const options::ParamOption* option = options::FindParamOption(key);
               option != nullptr && !key.starts_with('-')) {
      // The position in the ParamOptions table is the index into params, so FindParamOption has to
      // return a pointer into that same table.
      const auto index = static_cast<std::size_t>(option - paramOptions.data());
      const host::ParamInfo* param = options::FindParam(&runtime, option->id);
      // "?invert" alone is the switch given without a value, as on the
      // command line.
      const bool isSwitch = param != nullptr && param->kind == kParamCheckbox;
      parsed.options.params[index] = value.empty() && isSwitch ? "on" : value;
    } else if (Contains(kFileOptions, key)) {
      throw options::UsageError(Dashed(key) +
                                ": not available here; the preview reads and writes no " +
                                "files (drop an image on the page for an input layer)");
    } else if (Contains(kServerOptions, key)) {
      throw options::UsageError(Dashed(key) +
                                ": not available here; the preview server decides it");
    } else {
      // The table pairs a name with a pointer to member, so a new frame option needs just a new
      // row there.
      bool known = false;
      for (const auto& [name, field] : kFrameOptions) {
        if (name == key) {
          parsed.options.*field = value;
          known = true;
        }
      }
      if (!known) throw options::UsageError("unknown option " + Dashed(key));
    }
  }
  // Checked after the loop because "page" sorts before "seq". A number without a page is accepted.
  if (parsed.page && parsed.sequence == 0) {
    throw options::UsageError("seq: a page numbers its requests from 1");
  }
  return parsed;
}

bool TakenByUi(int32_t parameterId) {
  return parameterId == kParamPattern || parameterId == kParamEnableTiling ||
         parameterId == kParamCycleEvolution;
}

app::UiOptions ParseUiQuery(const Query& query) {
  app::UiOptions options;
  options.json = true;
  for (const auto& [key, value] : query) {
    // No runtime is at hand to tell a checkbox, so an empty value is passed on as it is, not
    // turned into "on".
    const options::ParamOption* option = options::FindParamOption(key);
    if (option == nullptr || key.starts_with('-') || !TakenByUi(option->id)) {
      throw options::UsageError("unknown option " + Dashed(key));
    }
    if (option->id == kParamPattern) options.pattern = value;
    if (option->id == kParamEnableTiling) options.tiling = value;
    if (option->id == kParamCycleEvolution) options.cycleEvolution = value;
  }
  return options;
}

}  // namespace mosset::preview
