// `mosset presets`: the shipped presets, one a line, name first.
#include <algorithm>
#include <ostream>

#include "mosset/app/preset.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "verb.h"

namespace mosset::cli {

using app::ApplyPreset;
using app::LoadPresetFile;
using app::ShippedPreset;
using app::ShippedPresetFolder;
using app::ShippedPresets;
using host::ParamValues;
using options::kExitFailure;
using options::kExitSuccess;
using options::Quoted;
using options::UsageError;

namespace {

// Tries each preset on the loaded module before listing it: run() drops the ones that fail and
// keeps the reasons, so the list names only presets that applied.
class PresetsVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"presets", "list the shipped presets, which --preset NAME takes", "mosset presets"};
  }
  void declare(VerbOptions&, const Runtime*) override {}

  int run(Runtime& runtime, std::ostream& out, std::ostream& err) override {
    std::vector<std::string> problems;
    std::vector<ShippedPreset> presets = ShippedPresets(&problems);
    // A preset the module refuses is as broken as one that does not parse.
    std::erase_if(presets, [&](const ShippedPreset& preset) {
      try {
        // Each trial starts from fresh defaults and its values are thrown away; what counts is
        // whether a UsageError comes out. Other exceptions leave run().
        ParamValues values = runtime.defaults();
        ApplyPreset(runtime, LoadPresetFile(preset.file), values,
                    "--preset " + Quoted(preset.name));
        return false;
      } catch (const UsageError& problem) {
        problems.push_back(problem.what());
        return true;
      }
    });
    // Measured after the broken presets are gone, so they do not widen the column. With names of 4
    // and 9 characters the padding is 7 and 2 spaces, and both descriptions start after 11
    // characters.
    std::size_t width = 0;
    for (const ShippedPreset& preset : presets) width = std::max(width, preset.name.size());
    for (const ShippedPreset& preset : presets) {
      out << preset.name << std::string(width + 2 - preset.name.size(), ' ') << preset.description
          << "\n";
    }
    for (const std::string& problem : problems) err << "mosset: " << problem << "\n";
    if (presets.empty() && problems.empty()) {
      err << "mosset: no presets are installed in " << Quoted(ShippedPresetFolder().string())
          << "\n";
    }
    // One broken preset is enough for a failure status, even though the good ones were listed.
    return presets.empty() || !problems.empty() ? kExitFailure : kExitSuccess;
  }
};

}  // namespace

std::unique_ptr<Verb> MakePresetsVerb() {
  return std::make_unique<PresetsVerb>();
}

}  // namespace mosset::cli
