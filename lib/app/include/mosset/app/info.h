// `mosset about`, `mosset params` and `mosset ui`: what the module tells its
// host, shown as the host received it.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "mosset/options/param_values.h"

namespace mosset::app {

int RunAbout(host::Runtime& runtime, std::ostream& out);

// The registry as a table, or as a JSON array (one object per list entry,
// the input layer first).
int RunParams(const host::Runtime& runtime, bool json, std::ostream& out);
nlohmann::json ParamsAsJson(const host::Runtime& runtime);

struct UiOptions {
  std::optional<std::string> pattern;         // NAME|N
  std::optional<std::string> tiling;          // on|off
  std::optional<std::string> cycleEvolution;  // on|off
  bool json = false;
};

// Runs the UI update on the registered defaults changed by the options and
// prints the state of each parameter the module updated.
int RunUi(host::Runtime& runtime, const UiOptions& options, std::ostream& out, std::ostream& err);

}  // namespace mosset::app
