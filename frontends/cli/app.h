// The mosset command line: verbs, options and help, on top of the runtime.
#pragma once

#include <iosfwd>

namespace mosset::cli {

// Runs `mosset` with the process's arguments and returns its exit status
// (ExitStatus). Output goes to `out`, messages and errors to `err`.
int RunMosset(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace mosset::cli
