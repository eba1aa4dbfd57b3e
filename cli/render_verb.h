// `mosset render`: checks every option, then renders frames into PNG files,
// a PNG sequence or a video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options/options.h"

namespace mosset::cli {

// The options exactly as given (nullopt: not given). A switch given without
// a value holds "on".
struct RenderOptions {
  std::vector<std::optional<std::string>> params;  // parallel to ParamOptions()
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

}  // namespace mosset::cli
