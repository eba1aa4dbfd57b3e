// `mosset preview`: a local web page with a control for every parameter the
// module registers and the frame they make, served by cpp-httplib.
#pragma once

#include <iosfwd>
#include <string>

#include "mosset/runtime/runtime.h"

namespace mosset::preview {

struct PreviewOptions {
  std::string bind = "127.0.0.1";
  bool bindGiven = false;  // --bind: warn that others can reach the renderer
  int port = 8765;         // 0: any free port
  bool open = false;       // start the desktop's browser on the page
};

// Serves until SIGINT or SIGTERM; returns the exit status. The page's
// address goes to `out` once the server listens; the --bind warning and
// errors to `err`.
int RunPreview(host::Runtime& runtime, const PreviewOptions& options, std::ostream& out,
               std::ostream& err);

}  // namespace mosset::preview
