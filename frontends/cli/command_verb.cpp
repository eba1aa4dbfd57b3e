// `mosset command ffmpeg|melt|gst [render options] -o OUT`: prints the
// command line with which that host writes what `mosset render` would.
#include <ostream>

#include "mosset/app/host_command.h"
#include "mosset/options/errors.h"
#include "render_verb.h"
#include "verb.h"

namespace mosset::cli {

using app::BuildHostCommand;
using app::HostCommand;
using app::ParseCommandHost;
using app::RenderOptions;
using app::SystemFacts;
using options::kExitSuccess;
using options::Quoted;
using options::UsageError;

namespace {

// Parsing fills host_ and options_ through the references that declare hands out, and run then
// reads both. They are members so that they still exist when the parser writes to them.
class CommandVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"command", "print the ffmpeg, melt or gst-launch-1.0 command for render's options",
            "mosset command ffmpeg|melt|gst [render options] -o FILE"};
  }
  void declare(VerbOptions& o, const Runtime* registry) override {
    o.requiredText("host", host_, "HOST", "ffmpeg, melt or gst (gst-launch-1.0)");
    DeclareRenderOptions(o, registry, options_);
  }
  int run(Runtime& runtime, std::ostream& out, std::ostream& err) override {
    // The dereference relies on requiredText having refused a command line without a host. A word
    // that is no known host comes back empty and ends in a usage error.
    const auto host = ParseCommandHost(*host_);
    if (!host) throw UsageError(Quoted(*host_) + " is not a host; give ffmpeg, melt or gst");
    const HostCommand command = BuildHostCommand(runtime, *host, options_, SystemFacts());
    if (!options_.quiet) {
      // Notes go to err, so that out holds the command line alone and a shell can capture or pipe
      // it.
      for (const std::string& note : command.notes) err << "mosset: note: " << note << "\n";
    }
    out << command.line << "\n";
    return kExitSuccess;
  }

 private:
  std::optional<std::string> host_;
  RenderOptions options_;
};

}  // namespace

std::unique_ptr<Verb> MakeCommandVerb() {
  return std::make_unique<CommandVerb>();
}

}  // namespace mosset::cli
