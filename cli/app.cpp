/*
 * Turns the command line into one call of a verb function and its result into an exit status. The
 * arguments are first scanned by hand for the module path, the module is loaded, and only then are
 * the CLI11 options declared, since their help text quotes the loaded registry. Parsing stores
 * most values as raw text, which is gathered into an options struct for the chosen verb. A failed
 * load is kept rather than reported at once, so help and usage errors work without a module.
 * Exceptions from the verbs end here as one line on the error stream.
 */
#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <ostream>
#include <thread>

#include "cli/errors.h"
#include "cli/gallery_verb.h"
#include "cli/info_verbs.h"
#include "cli/numbers.h"
#include "cli/render_verb.h"
#include "mosset/imaging/error.h"
#include "mosset/imaging/image.h"
#include "mosset/imaging/image_io.h"
#include "preview/preview.h"

namespace mosset::cli {
namespace {

namespace fs = std::filesystem;

// The verb word is compared with this list before CLI11 parses anything, so a subcommand added in
// RunMosset but left out here would be rejected as an unknown verb.
constexpr std::string_view kVerbs[] = {"about", "params", "ui", "render", "gallery", "preview"};

// The module's own message is optional: command 3 with code 5 and no message gives "the module
// failed command 3 with code 5", without a trailing colon.
std::string ModuleErrorText(const host::ModuleError& error) {
  std::string text = "the module failed command " + std::to_string(error.command) + " with code " +
                     std::to_string(error.code);
  if (!error.message.empty()) text += ": " + error.message;
  return text;
}

// The runtime, or why it could not be had. Loading happens before the
// options are parsed because the help text shows the registry's values.
struct LoadedModule {
  // Null exactly when loading threw; error and errorStatus then hold what RunMosset prints and
  // returns.
  std::unique_ptr<Runtime> runtime;
  fs::path path;
  std::string error;
  int errorStatus = kExitSuccess;
};

// Does not let standard exceptions out: each becomes a text and an exit status in the result. A
// module that cannot be loaded counts as a usage error, while one that loads but fails during
// setup counts as a failure. Handlers are tried in order, so the general one has to stay last.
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
  // Overwritten on each match, so the last --module wins, which agrees with the TakeLast policy
  // given to CLI11 in RunMosset. Otherwise the module loaded could differ from the one the parser
  // accepted.
  std::optional<std::string> module;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    // A --module that ends the line has no value to take; it is left for the parser to report.
    // Taking the value with ++i also keeps a path from being examined as an argument itself.
    if (arg == "--module" && i + 1 < argc) {
      module = argv[++i];
    } else if (arg.starts_with("--module=")) {
      // 9 is the length of "--module=", so "--module=/tmp/a.so" yields "/tmp/a.so".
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
    // The separate value has to be skipped too, or "mosset --module a.so render" would give "a.so"
    // as the verb. The "--module=a.so" form is a single argument starting with a dash and is
    // passed over below.
    if (arg == "--module") {
      ++i;
      continue;
    }
    if (!arg.starts_with("-")) return std::string(arg);
  }
  return std::nullopt;
}

// Sliders add their valid range and slider range, popups their choices and angles a note; a
// parameter of another kind shows its default alone.
std::string ParamDetails(const ParamInfo& param) {
  std::string details = "default " + FormatDefault(param);
  if (param.kind == kParamFixedSlider || param.kind == kParamIntSlider) {
    details += "; " + FormatValidRange(param) + " (slider " + FormatSliderRange(param) + ")";
  } else if (param.kind == kParamPopup) {
    details += "; " + SelectableChoices(param);
  } else if (param.kind == kParamAngle) {
    details += " degrees; any angle";
  }
  return details;
}

// Falls back to the bare purpose text when no module is loaded or the module does not register
// this parameter, so help can be built in either case.
std::string ParamHelp(const ParamOption& option, const Runtime* runtime) {
  std::string text(option.purpose);
  const ParamInfo* param = runtime != nullptr ? runtime->findParam(option.registered) : nullptr;
  if (param != nullptr) text += "\n[" + DisplayName(*param) + ": " + ParamDetails(*param) + "]";
  return text;
}

// Options kept as the text given, so that every value is checked (and every
// error worded) by our own parsers.
class OptionTexts {
 public:
  // CLI11 keeps a reference to the slot and writes to it while parsing. That works because
  // std::map never moves its elements when others are inserted, and it requires this object to
  // outlive the parse and stay uncopied. The whole names string is the key, so get must be given
  // the same spelling, such as "-o,--output".
  CLI::Option* add(CLI::App& app, const std::string& names, const std::string& typeName,
                   const std::string& description) {
    auto& slot = texts_[names];
    CLI::Option* option = app.add_option(names, slot, description);
    option->type_name(typeName);
    options_[names] = option;
    return option;
  }
  CLI::Option* addSwitch(CLI::App& app, const std::string& names, const std::string& description) {
    CLI::Option* option = add(app, names, "[on|off]", description);
    // Zero values are allowed, so the switch may stand alone; get relies on this minimum of 0 to
    // recognise a switch.
    option->expected(0, 1);
    return option;
  }
  // Tells an option that was not given (nullopt) from one given with empty text. A name that was
  // never added makes at() throw.
  std::optional<std::string> get(const std::string& names) const {
    const CLI::Option* option = options_.at(names);
    if (option->count() == 0) return std::nullopt;
    const std::string& text = texts_.at(names);
    // A switch given without a value leaves empty text and reads as "on", while "off" after it is
    // returned as typed. For an ordinary option the minimum is not 0, so empty text stays empty
    // and reaches its parser.
    if (text.empty() && option->get_expected_min() == 0) return std::string("on");
    return text;
  }

 private:
  std::map<std::string, std::string> texts_;
  std::map<std::string, CLI::Option*> options_;
};

// Non-owning pointers: the CLI::App in RunMosset owns the subcommands, so these are valid only
// while it lives.
struct Verbs {
  CLI::App* about = nullptr;
  CLI::App* params = nullptr;
  CLI::App* ui = nullptr;
  CLI::App* render = nullptr;
  CLI::App* gallery = nullptr;
  CLI::App* preview = nullptr;
};

// An empty or unrecognised verb gets the general usage line that lists the verbs.
std::string UsageOf(std::string_view verb) {
  if (verb == "render") return "mosset render [options] -o FILE.png|NAME_####.png|FILE.mp4";
  if (verb == "ui")
    return "mosset ui [--pattern NAME|N] [--tiling on|off] [--cycle-evolution on|off]";
  if (verb == "params") return "mosset params [--json]";
  if (verb == "about") return "mosset about";
  if (verb == "gallery") return "mosset gallery -o FILE.png [--width W --height H]";
  if (verb == "preview") return "mosset preview [--port N] [--bind ADDR] [--open]";
  return "mosset [--module PATH] VERB [options]   (verbs: about, params, ui, render, gallery, "
         "preview)";
}

// With a verb the hint reads "mosset render --help"; with an empty one it reads "mosset --help",
// without a doubled space.
void PrintUsageError(std::ostream& err, const std::string& message, std::string_view verb) {
  err << "mosset: " << message << "\n"
      << "Usage: " << UsageOf(verb) << "\n"
      << "Run 'mosset " << (verb.empty() ? "" : std::string(verb) + " ") << "--help' for more.\n";
}

}  // namespace

int RunMosset(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const auto moduleArgument = ModuleArgument(argc, argv);
  const fs::path modulePath =
      moduleArgument ? fs::path(*moduleArgument) : Runtime::DefaultModulePath();
  LoadedModule module = LoadModule(modulePath);
  // Null after a failed load. The option declarations below check it before quoting defaults or
  // ranges.
  const Runtime* registry = module.runtime.get();

  CLI::App app{"Renders cellular patterns with the Mosset effect module, through a stand-in host."};
  app.name("mosset");
  // CLI11 copies these defaults into options and subcommands as they are created, so this must
  // come before them. With it "--width 10 --width 20" means 20 instead of being an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.require_subcommand(1);
  // Subcommands inherit this when created. It lets one pass an option it does not know up to the
  // main command, so --module also works after the verb.
  app.fallthrough();
  // Only gives the parser somewhere to store the value; the path in use was already taken by
  // ModuleArgument. Declaring the option makes CLI11 accept it and list it in the help.
  std::string moduleOptionText;
  app.add_option("--module", moduleOptionText,
                 "the effect module to load (default: libmosset.so beside mosset, or "
                 "$MOSSET_MODULE)\n[now: " +
                     modulePath.string() + "]")
      ->type_name("PATH");

  Verbs verbs;
  verbs.about = app.add_subcommand("about", "print the module's about text");
  verbs.params = app.add_subcommand("params", "list the parameters the module registers");
  verbs.ui =
      app.add_subcommand("ui", "show which parameters the module enables and how it names them");
  verbs.render = app.add_subcommand("render", "render frames to PNG files or a video");
  verbs.gallery =
      app.add_subcommand("gallery", "one contact sheet with a tile of every pattern kind");
  verbs.preview =
      app.add_subcommand("preview", "a live web page with every parameter, on this machine");

  // Put on every verb as well as the main command, because the help of a verb prints that verb's
  // own footer.
  if (!registry) {
    const std::string footer = "Parameter defaults and ranges are not shown: " + module.error;
    app.footer(footer);
    for (CLI::App* verb :
         {verbs.about, verbs.params, verbs.ui, verbs.render, verbs.gallery, verbs.preview}) {
      verb->footer(footer);
    }
  }

  bool paramsJson = false;
  verbs.params->add_flag("--json", paramsJson, "print the parameters as JSON");

  OptionTexts ui;
  UiOptions uiOptions;
  const ParamInfo* patternParam = registry ? registry->findParam(registered::kPattern) : nullptr;
  ui.add(*verbs.ui, "--pattern", "NAME|N",
         "pattern kind by name or menu number" +
             (patternParam ? "\n[" + ParamDetails(*patternParam) + "]" : std::string()));
  ui.add(*verbs.ui, "--tiling", "on|off", "Enable Tiling (default off)");
  ui.add(*verbs.ui, "--cycle-evolution", "on|off", "Cycle Evolution (default off)");
  verbs.ui->add_flag("--json", uiOptions.json, "print the result as JSON");

  // render
  OptionTexts render;
  CLI::App& r = *verbs.render;
  const std::string maxSide = std::to_string(imaging::kMaxImageDimension);
  render.add(r, "-o,--output", "FILE",
             "PNG file, PNG sequence (cells_####.png or cells_%04d.png) or video (.mp4, .mov, "
             ".webm, .gif)");
  render.add(r, "--input", "FILE", "input layer, PNG or JPEG; its size is the layer size");
  render.add(r, "--width", "N",
             "layer width without --input (default " + std::to_string(kDefaultLayerWidth) +
                 ", 1 to " + maxSide + "); the layer is the built-in colour picture");
  render.add(r, "--height", "N",
             "layer height without --input (default " + std::to_string(kDefaultLayerHeight) +
                 ", 1 to " + maxSide + ")");
  // Kept for the whole function: the values are collected after parsing by walking this same list,
  // so the declared names and the names looked up cannot drift apart.
  const auto paramOptions = RenderParamOptions();
  for (const ParamOption& option : paramOptions) {
    const std::string names(option.names);
    if (option.isSwitch) {
      render.addSwitch(r, names, ParamHelp(option, registry));
    } else {
      render.add(r, names, std::string(option.valueName), ParamHelp(option, registry));
    }
  }
  render.add(r, "--quality", "high|draft", "render quality of the request (default high)");
  render.add(r, "--downsample", "NUM/DEN", "horizontal downsampling of the request (default 1/1)");
  // hardware_concurrency may return 0 when the count is unknown; the help then says 1.
  render.add(r, "--threads", "N",
             "workers of the pixel iteration (default: all " +
                 std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " cores)");
  render.add(
      r, "--frames", "LIST",
      "frames to render: 7, 0-99, 0-99:5 or a comma list (default 0; 0 to N-1 with --loop N)");
  render.add(r, "--fps", "F", "frames per second (default " + std::string(kDefaultFps) + ")");
  render.add(r, "--evolution-speed", "DEG", "evolution degrees added per second (default 0)");
  render.add(r, "--loop", "N",
             "an N-frame seamless loop: turns Cycle Evolution on and sets the speed so that frame "
             "N equals frame 0");
  render.add(r, "--chunk-size", "K", "render one chunk of K frames of the list (farms)");
  render.add(r, "--chunk-index", "I", "which chunk, from 0");
  render.add(r, "--chunk-index-env", "VAR",
             "take the chunk index from an environment variable (SLURM_ARRAY_TASK_ID, "
             "JOB_COMPLETION_INDEX)");
  render.add(r, "--preset", "FILE.json", "load parameter values; options override them");
  render.add(r, "--save-preset", "FILE.json", "write the parameter values in effect");
  render.add(r, "--png-compression", "0-9",
             "zlib level of PNG outputs: 0 fastest, 9 smallest (default " +
                 std::to_string(imaging::PngWriteOptions{}.compressionLevel) + ")");
  render.add(r, "--ffmpeg-args", "\"ARGS\"", "extra ffmpeg output options for video outputs");
  // The flags below are bound straight to this struct and written during parsing, whereas the text
  // options are copied into it only once render is chosen.
  RenderOptions renderOptions;
  r.add_flag("--dry-run", renderOptions.dryRun, "print the frames and file names, render nothing");
  r.add_flag("--skip-existing", renderOptions.skipExisting,
             "leave frames whose file exists alone (resumes an interrupted sequence)");
  r.add_flag("-q,--quiet", renderOptions.quiet, "no progress or summary");
  r.add_flag("--stats", renderOptions.stats,
             "print the time of each frame's render command (ms, ns per pixel)");

  // gallery
  OptionTexts gallery;
  // Being required here is what allows the gallery branch to dereference the output without a
  // check. Render's own output is not required, so RunRender can receive it empty.
  gallery.add(*verbs.gallery, "-o,--output", "FILE.png", "the contact sheet to write")->required();
  gallery.add(*verbs.gallery, "--width", "W",
              "width of each tile (default " + std::to_string(kGalleryTileWidth) + ")");
  gallery.add(*verbs.gallery, "--height", "H",
              "height of each tile (default " + std::to_string(kGalleryTileHeight) + ")");

  // preview
  preview::PreviewOptions previewOptions;
  OptionTexts preview;
  preview.add(*verbs.preview, "--port", "N",
              "TCP port (default " + std::to_string(previewOptions.port) + "; 0 picks a free one)");
  preview.add(*verbs.preview, "--bind", "ADDR",
              "listen on this address instead of 127.0.0.1 (anyone who can reach it can render)");
  verbs.preview->add_flag("--open", previewOptions.open, "open the page in the desktop's browser");

  const auto verbWord = VerbArgument(argc, argv);
  // Stays empty unless the word is a known verb, so it also selects between general and
  // verb-specific help and usage text.
  std::string verbName;
  for (const auto verb : kVerbs) {
    if (verbWord && *verbWord == verb) verbName = *verbWord;
  }
  try {
    if (verbWord && verbName.empty()) {
      // Thrown inside the try so that it takes the same path as CLI11's own errors, with the word
      // quoted in the message.
      throw CLI::ParseError("unknown verb " + Quoted(*verbWord), kExitUsage);
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help exceptions derive from ParseError, so they must be caught before it. Without a
    // known verb the help of all subcommands is expanded; with one, app.help() hands over to the
    // subcommand that was parsed.
    out << (verbName.empty() ? app.help("", CLI::AppFormatMode::All) : app.help());
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    // Without a verb word, whatever CLI11 complained about is replaced by the more useful
    // statement that a verb is needed.
    if (!verbWord) {
      message = "a verb is required";
    } else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
      // Keeps CLI11's list of offending arguments from the colon on: a message ending in "not
      // expected: --foo" becomes "unknown option or argument: --foo".
      const auto colon = message.find(": ");
      message = "unknown option or argument" +
                (colon == std::string::npos ? std::string() : message.substr(colon));
    }
    PrintUsageError(err, message, verbName);
    return kExitUsage;
  }

  // The load failure surfaces only here, after help and usage errors have had their turn. Beyond
  // this check the runtime is non-null.
  if (!module.runtime) {
    err << "mosset: " << module.error << "\n";
    return module.errorStatus;
  }
  Runtime& runtime = *module.runtime;

  try {
    if (verbs.about->parsed()) return RunAbout(runtime, out);
    if (verbs.params->parsed()) return RunParams(runtime, paramsJson, out);
    if (verbs.ui->parsed()) {
      uiOptions.pattern = ui.get("--pattern");
      uiOptions.tiling = ui.get("--tiling");
      uiOptions.cycleEvolution = ui.get("--cycle-evolution");
      return RunUi(runtime, uiOptions, out, err);
    }
    if (verbs.gallery->parsed()) {
      GalleryOptions options;
      options.output = *gallery.get("-o,--output");
      options.width = gallery.get("--width");
      options.height = gallery.get("--height");
      return RunGallery(runtime, options, err);
    }
    if (verbs.preview->parsed()) {
      if (const auto port = preview.get("--port")) {
        const auto value = ParseInteger(*port);
        // The check precedes the narrowing cast to int. 0 passes and asks for a free port; 65536
        // or text that is not an integer is a usage error.
        if (!value || *value < 0 || *value > 65535) {
          throw UsageError("--port: " + Quoted(*port) + " is not a port number (0 to 65535)");
        }
        previewOptions.port = static_cast<int>(*value);
      }
      if (const auto bind = preview.get("--bind")) {
        previewOptions.bind = *bind;
        // Records that an address was typed, which the bind text alone would not show if it
        // equalled the default.
        previewOptions.bindGiven = true;
      }
      return preview::RunPreview(runtime, previewOptions, out, err);
    }
    // Reached only for render: exactly one subcommand is required, and the other five have
    // returned above.
    RenderOptions& o = renderOptions;
    o.output = render.get("-o,--output");
    o.input = render.get("--input");
    o.width = render.get("--width");
    o.height = render.get("--height");
    for (const ParamOption& option : paramOptions) {
      // One entry is pushed for every option, given or not, so params[i] belongs to
      // paramOptions[i]. Skipping the absent ones would shift the rest.
      o.params.push_back(render.get(std::string(option.names)));
    }
    o.quality = render.get("--quality");
    o.downsample = render.get("--downsample");
    o.threads = render.get("--threads");
    o.frames = render.get("--frames");
    o.fps = render.get("--fps");
    o.evolutionSpeed = render.get("--evolution-speed");
    o.loop = render.get("--loop");
    o.chunkSize = render.get("--chunk-size");
    o.chunkIndex = render.get("--chunk-index");
    o.chunkIndexEnv = render.get("--chunk-index-env");
    o.preset = render.get("--preset");
    o.savePreset = render.get("--save-preset");
    o.ffmpegArgs = render.get("--ffmpeg-args");
    o.pngCompression = render.get("--png-compression");
    return RunRender(runtime, o, out, err);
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
    // An image error can be the caller's fault or a failure while working, so the exception itself
    // decides the status.
    return error.isBadInput() ? kExitUsage : kExitFailure;
  } catch (const std::exception& error) {
    err << "mosset: " << error.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace mosset::cli
