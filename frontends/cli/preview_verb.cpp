// `mosset preview`: the verb's options, on top of the preview server.
#include <ostream>

#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "mosset/preview/preview.h"
#include "verb.h"

namespace mosset::cli {

using options::ParseInteger;
using options::Quoted;
using options::UsageError;

namespace {

class PreviewVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"preview", "a live web page with a control for every parameter, on this machine",
            "mosset preview [--port N] [--bind ADDR] [--open]"};
  }

  void declare(VerbOptions& o, const Runtime*) override {
    // The default shown is the one options_ holds at this point, before run() can overwrite it.
    o.text("--port", port_, "N",
           "TCP port (default " + std::to_string(options_.port) + "; 0 picks a free one)");
    o.text("--bind", bind_, "ADDR",
           "listen on this address instead of 127.0.0.1; anyone who can reach it can use the "
           "renderer");
    o.flag("--open", options_.open, "open the page in the desktop's browser");
  }

  int run(Runtime& runtime, std::ostream& out, std::ostream& err) override {
    if (port_) {
      const auto value = ParseInteger(*port_);
      // The range is checked before the cast to int: 65535 passes, while 65536, -1 and text that
      // is no integer are refused.
      if (!value || *value < 0 || *value > 65535) {
        throw UsageError("--port: " + Quoted(*port_) + " is not a port number (0 to 65535)");
      }
      options_.port = static_cast<int>(*value);
    }
    if (bind_) {
      options_.bind = *bind_;
      // Kept apart from the address itself, so that giving the default address explicitly still
      // differs from giving none.
      options_.bindGiven = true;
    }
    return preview::RunPreview(runtime, options_, out, err);
  }

 private:
  preview::PreviewOptions options_;
  // Filled by the parser through the references declare() hands out; an option left out stays
  // empty, and the value already in options_ stands.
  std::optional<std::string> port_, bind_;
};

}  // namespace

std::unique_ptr<Verb> MakePreviewVerb() {
  return std::make_unique<PreviewVerb>();
}

}  // namespace mosset::cli
