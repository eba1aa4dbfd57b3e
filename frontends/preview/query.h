// Query strings of the preview's interface in `mosset render` terms: each key
// is a render option's name without the dashes (`size`, `offset`,
// `evolution-speed`), each value the option's text, so that a URL and a
// command line with the same options mean the same frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mosset/app/info.h"
#include "mosset/app/render_plan.h"

namespace mosset::preview {

// Keys of the interface itself, not render options.
inline constexpr std::string_view kPageKey = "page";     // which page asks (for dropping)
inline constexpr std::string_view kSequenceKey = "seq";  // its request counter
inline constexpr std::string_view kLayerKey = "layer";   // an uploaded input layer

using Query = std::multimap<std::string, std::string>;

struct RenderQuery {
  app::RenderOptions options;
  std::optional<std::string> page;
  uint64_t sequence = 0;
  std::optional<std::string> layer;
};

// Throws options::UsageError worded as the command line words it: an unknown
// option, or one that names a file or is the server's to decide (threads,
// chunks, memory), which no request may set.
RenderQuery ParseRenderQuery(const host::Runtime& runtime, const Query& query);

// Whether `mosset ui` (and so ParseUiQuery) takes the parameter's option.
bool TakenByUi(int32_t parameterId);

// The options `mosset ui` takes: pattern, tiling, cycle-evolution.
app::UiOptions ParseUiQuery(const Query& query);

}  // namespace mosset::preview
