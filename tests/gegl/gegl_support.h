// Shared by the GEGL tests: reference frames from `mosset render`, the gegl
// command, and comparisons of pixel rectangles.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mosset/runtime/runtime.h"
#include "tests/cli/cli_runner.h"

namespace mosset::gegl::testing {

using cli::testing::RunResult;
using cli::testing::ScratchFolder;

// A setting as the command line writes it ("size", "33.3"; "offset", "7,3").
using Setting = std::pair<std::string, std::string>;
using Settings = std::vector<Setting>;

// `mosset render` of a width x height layer (or of `input`) with `settings`.
host::Image RenderReference(const ScratchFolder& folder, const Settings& settings, int width,
                            int height, const std::string& input = "");

// The same settings as GEGL property assignments: "offset" becomes offset-x
// and offset-y, on/off become true/false.
std::vector<std::string> GeglProperties(const Settings& settings);

// Runs the gegl command in `folder` with GEGL_PATH at the build's operation
// (unless `env` names another).
RunResult RunGegl(const std::vector<std::string>& args, const ScratchFolder& folder,
                  const cli::testing::EnvChanges& env = {});

// Pixels x..x+w, y..y+h of image.
host::Image Crop(const host::Image& image, int x, int y, int w, int h);

// Where two images first differ, for failure messages ("" when equal).
std::string FirstDifference(const host::Image& a, const host::Image& b);

}  // namespace mosset::gegl::testing
