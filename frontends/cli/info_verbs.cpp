// `mosset about`, `mosset params` and `mosset ui`: the verbs over the info
// texts of the app library.
#include <memory>
#include <ostream>

#include "mosset/app/info.h"
#include "mosset/options/param_options.h"
#include "verb.h"

namespace mosset::cli {

using app::RunAbout;
using app::RunParams;
using app::RunUi;
using app::UiOptions;
using host::ParamInfo;
using options::DisplayName;
using options::FindParam;
using options::FindParamOption;
using options::FormatDefault;
using options::ParamDetails;

namespace {

// Takes no options, so declare is empty, and run returns whatever RunAbout returns.
class AboutVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"about", "print the module's about text", "mosset about"};
  }
  void declare(VerbOptions&, const Runtime*) override {}
  int run(Runtime& runtime, std::ostream& out, std::ostream&) override {
    return RunAbout(runtime, out);
  }
};

class ParamsVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"params", "list the parameters the module registers", "mosset params [--json]"};
  }
  void declare(VerbOptions& o, const Runtime*) override {
    o.flag("--json", json_, "print the parameters as JSON");
  }
  int run(Runtime& runtime, std::ostream& out, std::ostream&) override {
    return RunParams(runtime, json_, out);
  }

 private:
  // Stays false unless parsing sets it through the reference that declare hands out; run passes it
  // on to choose the form of the listing.
  bool json_ = false;
};

// The help of a `ui` option: the parameter's name and default from the
// registry, else the option's purpose.
std::string UiHelp(int32_t id, const Runtime* registry) {
  const ParamInfo* param = FindParam(registry, id);
  // The result of FindParamOption is used without a null check, so id must belong to a parameter
  // that has an option; the calls in UiVerb pass kParamEnableTiling and kParamCycleEvolution.
  if (param == nullptr) return std::string(FindParamOption(id)->purpose);
  return DisplayName(*param) + " (default " + FormatDefault(*param) + ")";
}

// Declares its options against the registry, so that the help can quote the module's own names and
// defaults, then hands the parsed texts to RunUi. No value is checked here.
class UiVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"ui", "show which parameters the module enables and how it names them",
            "mosset ui [--pattern NAME|N] [--tiling [on|off]] [--cycle-evolution [on|off]]"};
  }
  void declare(VerbOptions& o, const Runtime* registry) override {
    const ParamInfo* pattern = FindParam(registry, kParamPattern);
    // The details follow a newline: the manual page turns it into a line break, while the zsh
    // completion drops everything after it. Without a registered pattern parameter the text is
    // just the first line.
    o.text("--pattern", options_.pattern, "NAME|N",
           "pattern kind by name or menu number" +
               (pattern ? "\n[" + ParamDetails(*pattern) + "]" : std::string()));
    // Switches, as in render: alone they mean on.
    o.switchText("--tiling", options_.tiling, "[on|off]", UiHelp(kParamEnableTiling, registry));
    o.switchText("--cycle-evolution", options_.cycleEvolution, "[on|off]",
                 UiHelp(kParamCycleEvolution, registry));
    o.flag("--json", options_.json, "print the result as JSON");
  }
  int run(Runtime& runtime, std::ostream& out, std::ostream& err) override {
    return RunUi(runtime, options_, out, err);
  }

 private:
  UiOptions options_;
};

}  // namespace

// The verb classes are local to this file, so callers reach them only as Verb, through these
// factories.
std::unique_ptr<Verb> MakeAboutVerb() {
  return std::make_unique<AboutVerb>();
}
std::unique_ptr<Verb> MakeParamsVerb() {
  return std::make_unique<ParamsVerb>();
}
std::unique_ptr<Verb> MakeUiVerb() {
  return std::make_unique<UiVerb>();
}

}  // namespace mosset::cli
