/*
 * Declares the options of a render and starts it. DeclareRenderOptions binds each option to a
 * field of a RenderOptions the caller owns; the parser fills those fields later, and
 * RenderVerb::run passes the same struct on to RunRender. The parameter options come from a fixed
 * table, with help texts taken from the module when one is loaded. The struct must therefore stay
 * in place from the declaration until the run ends.
 */
#include "render_verb.h"

#include <algorithm>
#include <string>
#include <thread>

#include "mosset/app/render_run.h"
#include "mosset/imaging/imaging.h"
#include "mosset/options/numbers.h"
#include "verb.h"

namespace mosset::cli {

using app::kDefaultFps;
using app::kDefaultLayerHeight;
using app::kDefaultLayerWidth;
using app::RenderOptions;
using app::RunRender;
using host::ParamInfo;
using options::DisplayName;
using options::FindParam;
using options::ParamDetails;
using options::ParamOption;
using options::ParamOptions;
using options::ParamPurpose;
using options::VideoExtensions;

namespace {

// The purpose text comes first; name, range and default follow on a line of their own, when the
// module is loaded and has the parameter. With a null registry the help is the purpose alone.
std::string ParamHelp(const ParamOption& option, const Runtime* registry) {
  std::string text = ParamPurpose(option, registry);
  const ParamInfo* param = FindParam(registry, option.id);
  if (param != nullptr) text += "\n[" + DisplayName(*param) + ": " + ParamDetails(*param) + "]";
  return text;
}

}  // namespace

// Stores references into r and does not read the user's values, so r must outlive the parsing. The
// order of the calls matters: each group() takes in the options declared after it, up to the next
// group().
void DeclareRenderOptions(VerbOptions& o, const Runtime* registry, RenderOptions& r) {
  o.group("Output and layer");
  const std::string maxSide = std::to_string(imaging::kMaxImageDimension);
  o.text("-o,--output", r.output, "FILE",
         "PNG file, PNG sequence (cells_####.png or cells_%04d.png) or video (" +
             VideoExtensions() + ")");
  o.text("--input", r.input, "FILE", "input layer, PNG or JPEG; its size is the layer size");
  o.text("--width", r.width, "N",
         "layer width without --input (default " + std::to_string(kDefaultLayerWidth) + ", 1 to " +
             maxSide + "); the layer is the built-in colour picture");
  o.text("--height", r.height, "N",
         "layer height without --input (default " + std::to_string(kDefaultLayerHeight) +
             ", 1 to " + maxSide + ")");
  o.group("Parameters (names, defaults and ranges from the module)");
  const auto paramOptions = ParamOptions();
  // Sized once, before the loop binds references to its elements: growing the vector afterwards
  // could move them and leave the parser writing to freed memory. Slot i belongs to entry i of
  // ParamOptions(), and a slot without a value means the option was not given.
  r.params.assign(paramOptions.size(), std::nullopt);
  for (std::size_t i = 0; i < paramOptions.size(); ++i) {
    const ParamOption& option = paramOptions[i];
    const std::string names(option.names);
    const std::string valueName(option.valueName);
    // A checkbox alone means on. Without a module every option may go
    // without a value, so that the load error is what gets reported.
    const ParamInfo* param = FindParam(registry, option.id);
    if (param == nullptr || param->kind == kParamCheckbox) {
      o.switchText(names, r.params[i], valueName, ParamHelp(option, registry));
    } else {
      o.text(names, r.params[i], valueName, ParamHelp(option, registry));
    }
  }
  // The second argument marks the group as advanced, which keeps it out of the plain help.
  o.group("Advanced", true);
  o.text("--quality", r.quality, "high|draft", "render quality of the request (default high)");
  o.text("--downsample", r.downsample, "NUM/DEN",
         "horizontal downsampling of the request (default 1/1)");
  // hardware_concurrency() may return 0 when the count is not known; the help then says 1.
  o.text("--threads", r.threads, "N",
         "workers of the pixel iteration (default: all " +
             std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " cores)");
  o.group("Frames and time");
  o.text("--frames", r.frames, "LIST",
         "frames to render: 7, 0-99, 0-99:5 or a comma list (default 0; 0 to N-1 with --loop "
         "N)");
  o.text("--fps", r.fps, "F", "frames per second (default " + std::string(kDefaultFps) + ")");
  o.text("--evolution-speed", r.evolutionSpeed, "DEG",
         "evolution degrees added per second (default 0)");
  o.text("--loop", r.loop, "N",
         "an N-frame seamless loop: turns Cycle Evolution on and sets the speed so that frame "
         "N equals frame 0");
  o.group("Render farms", true);
  o.text("--chunk-size", r.chunkSize, "K", "render one chunk of K frames of the list (farms)");
  o.text("--chunk-index", r.chunkIndex, "I", "which chunk, from 0");
  o.text("--chunk-index-env", r.chunkIndexEnv, "VAR",
         "take the chunk index from an environment variable (SLURM_ARRAY_TASK_ID, "
         "JOB_COMPLETION_INDEX)");
  o.group("Presets");
  o.text("--preset", r.preset, "FILE.json|NAME",
         "load parameter values from a file or a shipped preset (mosset presets lists them); "
         "options override them");
  o.text("--save-preset", r.savePreset, "FILE.json", "write the parameter values in effect");
  // Opens the group of the same name again, for options declared after the presets.
  o.group("Advanced", true);
  // The level is read from a default-constructed PngWriteOptions, so the help follows that struct
  // when its default changes.
  o.text("--png-compression", r.pngCompression, "0-9",
         "deflate level of PNG outputs: 0 fastest, 9 smallest (default " +
             std::to_string(imaging::PngWriteOptions{}.compressionLevel) + ")");
  o.text("--ffmpeg-args", r.ffmpegArgs, "\"ARGS\"",
         "extra ffmpeg output options for video outputs");
  o.text("--input-orientation", r.inputOrientation, "upright|raw",
         "JPEG inputs: turn them as their EXIF orientation says (upright, the default) or keep "
         "the pixels as stored (raw)");
  o.text("--input-colour", r.inputColour, "srgb|asis",
         "inputs tagged with a colour profile or gamma: turn them into sRGB (srgb, the default) "
         "or keep the values as stored (asis)");
  o.text("--max-memory", r.maxMemory, "SIZE",
         "memory the run may take, such as 512M or 4G; more is refused before it is used "
         "(default: the memory available when the run starts)");
  o.group("Runs");
  // Flags write straight into a bool, so unlike the text options they keep no trace of whether
  // they were given.
  o.flag("--dry-run", r.dryRun, "print the frames and file names, render nothing");
  o.flag("--skip-existing", r.skipExisting,
         "leave frames whose file exists alone (resumes an interrupted sequence)");
  o.flag("-q,--quiet", r.quiet, "no progress or summary");
  o.flag("--stats", r.stats, "print the time of each frame's render command (ms, ns per pixel)");
}

namespace {

class RenderVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"render", "render frames to PNG files or a video",
            "mosset render [options] -o FILE.png|NAME_####.png|FILE.mp4"};
  }

  void declare(VerbOptions& o, const Runtime* registry) override {
    DeclareRenderOptions(o, registry, options_);
  }

  // The options arrive here as the text the user typed; nothing in this verb has checked them.
  int run(Runtime& runtime, std::ostream& out, std::ostream& err) override {
    return RunRender(runtime, options_, out, err);
  }

 private:
  // Bound by declare() and read by run(), so both must be called on the same verb object.
  RenderOptions options_;
};

}  // namespace

std::unique_ptr<Verb> MakeRenderVerb() {
  return std::make_unique<RenderVerb>();
}

}  // namespace mosset::cli
