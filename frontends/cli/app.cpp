/*
 * Takes one command line from raw arguments to exit status. Short scans of argv find --module,
 * --version and the verb word before any parser exists; the module is then loaded, the verbs
 * declare their options against its registry, CLI11 parses, and the chosen verb runs on the
 * collected texts. A module that cannot be loaded is kept as a text and a status, so help and
 * version still work, and it is reported just before a verb would run. Errors thrown by verbs
 * become a message and a status in one place.
 */
#include "app.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mosset/imaging/error.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "verb.h"

namespace mosset::cli {

using options::kExitFailure;
using options::kExitSuccess;
using options::kExitUsage;
using options::Quoted;
using options::RunError;
using options::UsageError;

namespace {

namespace fs = std::filesystem;

// Command 1 failing with code 4 and message "x" reads "the module failed command 1 with code 4:
// x"; without a message the colon goes too.
std::string ModuleErrorText(const host::ModuleError& error) {
  std::string text = "the module failed command " + std::to_string(error.command) + " with code " +
                     std::to_string(error.code);
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

// The runtime, or why it could not be had. Loading happens before the
// options are parsed because the help text shows the registry's values.
struct LoadedModule {
  // Null exactly when loading failed; error and errorStatus then say why and what to exit with.
  std::unique_ptr<Runtime> runtime;
  fs::path path;
  std::string error;
  int errorStatus = kExitSuccess;
};

// Loading errors come back as data instead of leaving as exceptions. A module that cannot be
// loaded counts as a usage error, since the path is the user's choice; one that loads but fails
// its setup is a run failure. The general handler stays last, because the first matching one wins.
LoadedModule LoadModule(const fs::path& path) {
  LoadedModule loaded;
  loaded.path = path;
  try {
    host::RuntimeOptions options;
    options.modulePath = path;
    loaded.runtime = std::make_unique<Runtime>(std::move(options));
  } catch (const host::ModuleLoadError& error) {
    loaded.error = std::string("cannot load the module: ") + error.what();
    loaded.errorStatus = kExitUsage;
  } catch (const host::ModuleError& error) {
    loaded.error = "cannot set up the module " + path.string() + ": " + ModuleErrorText(error);
    loaded.errorStatus = kExitFailure;
  } catch (const std::exception& error) {
    loaded.error = "cannot load the module " + path.string() + ": " + error.what();
    loaded.errorStatus = kExitFailure;
  }
  return loaded;
}

// --module PATH or --module=PATH anywhere before a "--".
std::optional<std::string> ModuleArgument(int argc, const char* const* argv) {
  // A later --module replaces an earlier one, which agrees with the parser's TakeLast policy.
  std::optional<std::string> module;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    // A final --module without a path is not taken here; the parser sees it again and refuses it.
    if (arg == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else if (arg.starts_with("--module=")) {
      // 9 is the length of "--module=", so "--module=a.so" gives "a.so".
      module = std::string(arg.substr(9));
    }
  }
  return module;
}

// The verb word: the first argument that is not an option of the main
// command.
std::optional<std::string> VerbArgument(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--module") {
      // Steps over the path, so that `--module a.so render` finds "render" and not "a.so". The
      // "--module=" form is one argument and needs no step.
      ++i;
      continue;
    }
    if (!arg.starts_with("-")) return std::string(arg);
  }
  return std::nullopt;
}

// The parsed options of one verb: CLI11 stores each value as the text given;
// collect() hands it to the slot the verb bound.
class ParsedOptions final : public VerbOptions {
 public:
  ParsedOptions(CLI::App& command, bool showAdvanced)
      : command_(command), showAdvanced_(showAdvanced) {}

  void text(const std::string& names, std::optional<std::string>& slot, const std::string& typeName,
            const std::string& description) override {
    add(names, slot, typeName, description);
  }
  void switchText(const std::string& names, std::optional<std::string>& slot,
                  const std::string& typeName, const std::string& description) override {
    // Zero or one value: `--invert` may stand alone, and collect() then supplies the "on".
    add(names, slot, typeName, description)->expected(0, 1);
  }
  void requiredText(const std::string& names, std::optional<std::string>& slot,
                    const std::string& typeName, const std::string& description) override {
    add(names, slot, typeName, description)->required();
  }
  void flag(const std::string& names, bool& slot, const std::string& description) override {
    // CLI11 writes a flag straight into the verb's bool, so flags have no binding and collect()
    // does not touch them.
    command_.add_flag(names, slot, description)->group(group_);
  }
  void group(const std::string& name, bool advanced) override {
    // CLI11 leaves out the options of the group "".
    group_ = advanced && !showAdvanced_ ? std::string() : name;
  }

  // A switch given without a value holds "on".
  void collect() {
    for (const Binding& binding : bindings_) {
      // An option that was not given leaves its slot alone, so the verb can tell "not given" from
      // an empty text. Only an option whose minimum is 0 values turns an empty text into "on"; an
      // ordinary option keeps the empty text.
      if (binding.option->count() == 0) continue;
      const bool alone = binding.text->empty() && binding.option->get_expected_min() == 0;
      *binding.slot = alone ? std::string("on") : *binding.text;
    }
  }

 private:
  struct Binding {
    CLI::Option* option;
    std::unique_ptr<std::string> text;  // where CLI11 writes; stays put
    std::optional<std::string>* slot;
  };
  CLI::Option* add(const std::string& names, std::optional<std::string>& slot,
                   const std::string& typeName, const std::string& description) {
    // CLI11 keeps a reference to this string until it parses. On the heap its address survives
    // when bindings_ grows and moves its elements.
    auto text = std::make_unique<std::string>();
    CLI::Option* option = command_.add_option(names, *text, description);
    option->type_name(typeName);
    // A positional stays out of the current group, because the empty name of a hidden advanced
    // group would drop it from the help.
    if (!option->get_positional()) option->group(group_);
    bindings_.push_back({option, std::move(text), &slot});
    return option;
  }

  CLI::App& command_;
  bool showAdvanced_ = false;
  std::string group_ = "Options";
  std::vector<Binding> bindings_;
};

// A verb with its command and its parsed options.
struct BoundVerb {
  // The command belongs to the CLI::App, which must outlive this record. The verb and its options
  // are on the heap, so the addresses bound by declare() and used by CLI11 do not change when the
  // record moves.
  std::unique_ptr<Verb> verb;
  CLI::App* command = nullptr;
  std::unique_ptr<ParsedOptions> options;
};

std::string MainUsage(const std::vector<BoundVerb>& verbs) {
  std::string names;
  for (const BoundVerb& bound : verbs) {
    names += (names.empty() ? "" : ", ") + std::string(bound.verb->info().name);
  }
  return "mosset [--module PATH] VERB [options]   (verbs: " + names + ")";
}

// verb: the verb named on the command line, or null.
void PrintUsageError(std::ostream& err, const std::string& message,
                     const std::vector<BoundVerb>& verbs, const BoundVerb* verb) {
  // With the verb "render" the last line says 'mosset render --help'; with no verb it says 'mosset
  // --help'.
  const std::string name = verb != nullptr ? std::string(verb->verb->info().name) : "";
  const std::string usage =
      verb != nullptr ? std::string(verb->verb->info().usage) : MainUsage(verbs);
  err << "mosset: " << message << "\n"
      << "Usage: " << usage << "\n"
      << "Run 'mosset " << (name.empty() ? "" : name + " ") << "--help' for more.\n";
}

// --version before the verb (or with no verb).
bool AsksForVersion(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") return true;
    if (arg == "--") return false;
    if (arg == "--module") {
      // The path is skipped, so it is neither read as the verb nor as --version.
      ++i;
    } else if (!arg.starts_with("-")) {
      return false;  // the verb: what follows is its own
    }
  }
  return false;
}

void PrintVersion(const LoadedModule& module, std::ostream& out) {
  out << "mosset " << MOSSET_VERSION << "\n";
  if (!module.runtime) {
    out << "module " << module.path.string() << ": not loaded (" << module.error << ")\n";
    return;
  }
  // The version word packs major << 19 | minor << 15 | ...; the host shows
  // the first two.
  const auto word = static_cast<uint32_t>(module.runtime->moduleVersion());
  // Room for "0x", eight digits and the NUL, 11 bytes at most.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", word);
  // Word 0x88000 is 1 << 19 plus 1 << 15 and prints as version 1.1. The mask keeps the four minor
  // bits and drops the major ones above them.
  out << "module " << module.path.string() << ": version " << (word >> 19) << "."
      << ((word >> 15) & 0xF) << " (version word " << hex << ")\n";
}

// `mosset help [VERB]` is `mosset [VERB] --help`.
std::vector<const char*> HelpAsOption(int argc, const char* const* argv) {
  // `help render` becomes `render --help`, and a bare `help` becomes `--help`. Only pointers are
  // copied, so the caller's argument strings must outlive the result.
  std::vector<const char*> args(argv, argv + argc);
  const auto verb = VerbArgument(argc, argv);
  if (!verb || *verb != "help") return args;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (std::string_view(args[i]) == "help") {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  args.push_back("--help");
  return args;
}

int RunVerb(int rawArgc, const char* const* rawArgv, std::ostream& out, std::ostream& err) {
  // helpArgs owns the array argv points into and must live as long as argv is used.
  const std::vector<const char*> helpArgs = HelpAsOption(rawArgc, rawArgv);
  const int argc = static_cast<int>(helpArgs.size());
  const char* const* argv = helpArgs.data();
  const auto moduleArgument = ModuleArgument(argc, argv);
  const fs::path modulePath =
      moduleArgument ? fs::path(*moduleArgument) : Runtime::DefaultModulePath();
  LoadedModule module = LoadModule(modulePath);
  const Runtime* registry = module.runtime.get();
  // Answered ahead of the parser, which demands a verb and would refuse a lone --version.
  if (AsksForVersion(argc, argv)) {
    PrintVersion(module, out);
    return kExitSuccess;
  }

  CLI::App app{"Renders cellular patterns with the Mosset effect module, through a stand-in host."};
  app.name("mosset");
  // Subcommands copy these defaults and the fallthrough setting when they are created, so both
  // must be set before add_subcommand. Fallthrough lets --module also stand after the verb.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.require_subcommand(1);
  app.fallthrough();
  // Bound so that the parser accepts and lists --module; the path in use was already read by
  // ModuleArgument.
  std::string moduleOptionText;
  app.add_option("--module", moduleOptionText,
                 "the effect module to load (default: $MOSSET_MODULE, else libmosset.so "
                 "beside mosset, else the installed ../lib/<arch>/mosset/libmosset.so)\n[now: " +
                     modulePath.string() + "]")
      ->type_name("PATH");
  bool versionFlag = false;  // answered before parsing; listed for the help
  app.add_flag("--version", versionFlag, "print the versions of mosset and the module");

  // Needed before declare(), since an option's group, and so its visibility, is fixed when it is
  // added.
  bool showAdvanced = false;
  for (int i = 1; i < argc; ++i)
    showAdvanced = showAdvanced || std::string_view(argv[i]) == "--help-all";
  std::vector<BoundVerb> verbs;
  for (auto& verb : MakeVerbs()) {
    const VerbInfo info = verb->info();
    CLI::App* command = app.add_subcommand(std::string(info.name), std::string(info.summary));
    command->set_help_all_flag("--help-all", "print every option, the advanced ones too");
    verbs.push_back(
        {std::move(verb), command, std::make_unique<ParsedOptions>(*command, showAdvanced)});
  }
  if (!registry) {
    const std::string footer = "Parameter defaults and ranges are not shown: " + module.error;
    app.footer(footer);
    for (BoundVerb& bound : verbs) bound.command->footer(footer);
  }
  // registry is null when the module failed to load; each verb must still declare its options
  // then, or help and parsing would lack them.
  for (BoundVerb& bound : verbs) bound.verb->declare(*bound.options, registry);

  const auto verbWord = VerbArgument(argc, argv);
  BoundVerb* named = nullptr;
  for (BoundVerb& bound : verbs) {
    if (verbWord && *verbWord == bound.verb->info().name) named = &bound;
  }
  try {
    if (verbWord && named == nullptr) {
      // Thrown as a parse error so that it ends in the same usage message as the parser's own.
      throw CLI::ParseError("unknown verb " + Quoted(*verbWord), kExitUsage);
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The verbs with their summaries; a verb's own options under its --help.
    out << app.help();
    if (named == nullptr) out << "\nRun 'mosset help VERB' for the options of a verb.\n";
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    // With a verb parsed, app.help() prints that verb's help, and its advanced options already
    // have visible groups.
    out << (named == nullptr ? app.help("", CLI::AppFormatMode::All) : app.help());
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    // The two help requests derive from ParseError in CLI11, so this handler must follow theirs.
    std::string message = error.what();
    if (!verbWord) {
      message = "a verb is required";
    } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
      // Keeps the parser's list of leftovers but replaces its wording: "...was not expected:
      // --foo" becomes "unknown option or argument: --foo".
      const auto colon = message.find(": ");
      message = "unknown option or argument" +
                (colon == std::string::npos ? std::string() : message.substr(colon));
    }
    PrintUsageError(err, message, verbs, named);
    return kExitUsage;
  }

  // Checked after parsing, so a mistyped option is reported before a missing module.
  if (!module.runtime) {
    err << "mosset: " << module.error << "\n";
    return module.errorStatus;
  }
  Runtime& runtime = *module.runtime;

  try {
    for (BoundVerb& bound : verbs) {
      if (!bound.command->parsed()) continue;
      // Must precede run(), which reads the slots filled here.
      bound.options->collect();
      return bound.verb->run(runtime, out, err);
    }
    return kExitUsage;  // unreachable: the parser requires a verb
  } catch (const UsageError& error) {
    err << "mosset: " << error.what() << "\n";
    return kExitUsage;
  } catch (const host::InvalidValueError& error) {
    err << "mosset: " << error.what() << "\n";
    return kExitUsage;
  } catch (const RunError& error) {
    err << "mosset: " << error.what() << "\n";
    return kExitFailure;
  } catch (const host::ModuleError& error) {
    err << "mosset: " << ModuleErrorText(error) << "\n";
    return kExitFailure;
  } catch (const imaging::ImageError& error) {
    err << "mosset: " << error.what() << "\n";
    // The image error itself decides: bad input counts as a usage error, anything else as a run
    // failure.
    return error.isBadInput() ? kExitUsage : kExitFailure;
  } catch (const std::exception& error) {
    err << "mosset: " << error.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace

int RunMosset(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const int status = RunVerb(argc, argv, out, err);
  // What was printed must have arrived: a full disk or a closed pipe on
  // standard output is a failure, not a success with nothing to show.
  errno = 0;
  out.flush();
  if (!out) {
    // Saved before writing to err, which may change errno. If it is still 0, the message gives no
    // reason.
    const int error = errno;
    err << "mosset: cannot write to standard output"
        << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
    // Only success is turned into failure; an earlier error status is kept, as it tells more.
    return status == kExitSuccess ? kExitFailure : status;
  }
  return status;
}

}  // namespace mosset::cli
