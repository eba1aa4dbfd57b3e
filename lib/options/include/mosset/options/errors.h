// Error kinds of the mosset command and the exit status each one ends with.
#pragma once

#include <stdexcept>
#include <string>

namespace mosset::options {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailure = 1,  // a render, the module or file I/O failed
  kExitUsage = 2,    // the command line, a preset or an input was refused
  kExitInterrupted = 130,
};

// The command line (or a preset, or an input file) cannot be honoured. The
// text is one line that names the option, what was given and what is allowed.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something went wrong while doing the work: a render, a write, the encoder.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that does not parse or lies outside what is allowed. The text says
// what was given and what is allowed, without naming where it came from; the
// caller adds that (an option name, a preset key) and turns it into a
// UsageError.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace mosset::options
