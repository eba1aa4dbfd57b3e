// A verb of the mosset command: its options, bound to a struct of its own,
// and what it runs. Adding a verb is one file that defines its Make...Verb()
// and one line in verbs.cpp.
//
// Verbs declare options through VerbOptions, which knows nothing of the
// parser behind it: values stay the text the user gave, so that every value
// is checked (and every error worded) by our own parsers.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::cli {

using host::Runtime;

class VerbOptions {
 public:
  virtual ~VerbOptions() = default;
  // An option taking one value, kept as given; unset when not given.
  // names: "-o,--output"; typeName: "FILE" for the help.
  virtual void text(const std::string& names, std::optional<std::string>& slot,
                    const std::string& typeName, const std::string& description) = 0;
  // Like text, but may be given without a value, which means "on".
  virtual void switchText(const std::string& names, std::optional<std::string>& slot,
                          const std::string& typeName, const std::string& description) = 0;
  // Like text, and the verb refuses to run without it.
  virtual void requiredText(const std::string& names, std::optional<std::string>& slot,
                            const std::string& typeName, const std::string& description) = 0;
  // An option without a value.
  virtual void flag(const std::string& names, bool& slot, const std::string& description) = 0;
  // The options declared after it are listed under `name` in the help; an
  // advanced group only with --help-all.
  virtual void group(const std::string& name, bool advanced = false) {
    (void)name;
    (void)advanced;
  }
};

struct VerbInfo {
  std::string_view name;
  std::string_view summary;  // one line in the command's help
  std::string_view usage;    // after "Usage: " in a usage error
};

class Verb {
 public:
  virtual ~Verb() = default;
  virtual VerbInfo info() const = 0;
  // Declares the options, bound to members of this verb. registry is the
  // loaded module for help texts with its names, defaults and ranges, or
  // null when it could not be loaded.
  virtual void declare(VerbOptions& options, const Runtime* registry) = 0;
  // Runs once the options are parsed; returns the exit status. May throw
  // UsageError, RunError, the runtime's and imaging's errors.
  virtual int run(Runtime& runtime, std::ostream& out, std::ostream& err) = 0;
};

// Every verb, in the order the help lists them.
std::vector<std::unique_ptr<Verb>> MakeVerbs();

}  // namespace mosset::cli
