// Query strings of the preview's interface in `mosset render` terms: each key
// is a render option's name without the dashes (`size`, `offset`,
// `evolution-speed`), each value the option's text, so that a URL and a
// command line with the same options mean the same frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/info_verbs.h"
#include "cli/render_verb.h"

namespace mosset::preview {

// Keys of the interface itself, not render options.
inline constexpr std::string_view kPageKey = "page";     // which page asks (for dropping)
inline constexpr std::string_view kSequenceKey = "seq";  // its request counter
inline constexpr std::string_view kLayerKey = "layer";   // an uploaded input layer

using Query = std::multimap<std::string, std::string>;

struct RenderQuery {
  cli::RenderOptions options;
  std::optional<std::string> page;
  uint64_t sequence = 0;
  std::optional<std::string> layer;
};

// Throws cli::UsageError worded as the command line words it: an unknown
// option, or one that has no meaning here (threads, chunks, dry runs).
RenderQuery ParseRenderQuery(const Query& query);

// Whether `mosset ui` (and so ParseUiQuery) takes the parameter's option.
bool TakenByUi(std::string_view registered);

// The options `mosset ui` takes: pattern, tiling, cycle-evolution.
cli::UiOptions ParseUiQuery(const Query& query);

// One entry per parameter option of `render`, for the page: the option's
// names without dashes and whether it is a switch.
struct OptionName {
  std::vector<std::string> names;  // the first one is the main name
  std::string_view registered;
  bool isSwitch = false;
};
std::vector<OptionName> ParamOptionNames();

}  // namespace mosset::preview
