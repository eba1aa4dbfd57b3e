// `mosset render`: checks every option, then renders frames into PNG files,
// a PNG sequence or a video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/param_values.h"
#include "mosset/imaging/image_io.h"

namespace mosset::cli {

// An option that sets one registered parameter.
struct ParamOption {
  std::string_view names;       // option names, the first one the main one
  std::string_view registered;  // the parameter's registered name or checkbox label
  std::string_view valueName;   // for the usage text
  std::string_view purpose;
  bool isSwitch = false;  // checkbox: "--invert" alone means on
};

// The parameter options of `render`, in the order of the module's panel.
std::span<const ParamOption> RenderParamOptions();

// The options exactly as given (nullopt: not given). A switch given without
// a value holds "on".
struct RenderOptions {
  std::vector<std::optional<std::string>> params;  // parallel to RenderParamOptions()
  std::optional<std::string> input, width, height, output;
  std::optional<std::string> quality, downsample, threads;
  std::optional<std::string> frames, fps, evolutionSpeed, loop;
  std::optional<std::string> chunkSize, chunkIndex, chunkIndexEnv;
  std::optional<std::string> preset, savePreset, ffmpegArgs, pngCompression;
  bool dryRun = false;
  bool skipExisting = false;
  bool quiet = false;
  bool stats = false;
};

// Defaults of the options that are not parameters, for the help text too.
inline constexpr int32_t kDefaultLayerWidth = 1920;
inline constexpr int32_t kDefaultLayerHeight = 1080;
inline constexpr std::string_view kDefaultFps = "30";

// Runs the verb; returns the exit status. Throws UsageError for anything
// refused before rendering and RunError (or the runtime's and imaging's
// errors) for failures while rendering.
int RunRender(Runtime& runtime, const RenderOptions& options, std::ostream& out, std::ostream& err);

// One frame of `render` for a caller that keeps it in memory (the preview):
// the options checked exactly as `render` checks them, the frame's evolution
// set in `frameValues`. Options that name files (`input`, `output`, presets) and
// lists of more than one frame are refused with UsageError; `layerGiven`
// says the caller supplies the input layer, which then sets the size.
struct FramePlan {
  ParamValues values;       // what --save-preset would save
  ParamValues frameValues;  // the values of the frame rendered
  host::RenderRequest request;
  imaging::PngWriteOptions png;
  int32_t layerWidth = kDefaultLayerWidth;
  int32_t layerHeight = kDefaultLayerHeight;
};
FramePlan PlanFrame(const Runtime& runtime, const RenderOptions& options, bool layerGiven);

// Renders one frame into a fresh (zero-filled) output of the layer's size, as
// `render` does; throws RunError when the module fails. EncodePng(frame,
// plan.png) then gives the bytes `render -o FILE.png` writes.
host::Image RenderFrame(Runtime& runtime, const ParamValues& values,
                        const host::RenderRequest& request, const host::Image& layer);

// The evolution of a frame in degrees: `start` plus `speed` degrees per
// second for frame / fps seconds, computed in double.
double EvolutionAtFrame(double start, double speed, double fps, int64_t frame);

}  // namespace mosset::cli
