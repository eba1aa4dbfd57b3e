// `mosset command HOST`: the command line with which another host (ffmpeg,
// melt, gst-launch-1.0) writes, through the frei0r plugins, the frames that
// `mosset render` writes with the same options.
//
// The render options are checked by the render planner, so a command is
// printed only for options `mosset render` accepts. Values are given in the
// plugins' units: fractions of the frame width for Size and Offset, [0, 1]
// spans of the valid range for the other sliders, revolutions for angles,
// and the plugins' own speed and loop.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/app/render_plan.h"

namespace mosset::app {

enum class CommandHost { kFfmpeg, kMelt, kGstreamer };

// "ffmpeg", "melt", "gst" (also "gst-launch-1.0"); nullopt otherwise.
std::optional<CommandHost> ParseCommandHost(std::string_view name);
// The names ParseCommandHost takes first: "ffmpeg", "melt", "gst".
std::span<const std::string_view> CommandHostNames();

struct HostCommand {
  std::vector<std::string> arguments;  // program first, unquoted
  std::string line;                    // arguments as one shell-quoted line
  // What the user should know before running it, one line each (also
  // printed with the command: environment such as FREI0R_PATH, frames
  // that a host cannot reproduce exactly).
  std::vector<std::string> notes;
};

// The command for `options` as `mosset render` takes them (the output
// included). Throws UsageError naming the option when the host cannot do
// what the options ask (standard output, a frame list with gaps, a format
// the host's encoder cannot write); RunError when the module lacks a
// parameter.
HostCommand BuildHostCommand(const host::Runtime& runtime, CommandHost host,
                             const RenderOptions& options, const PlanFacts& facts);

// One word for a POSIX shell: left bare when it holds only characters no
// shell treats specially, otherwise in single quotes (a quote inside as
// '\''), so that spaces, quotes, $, backticks and globs stay literal.
std::string ShellQuote(std::string_view word);
std::string ShellLine(std::span<const std::string> words);

// The next multiple of 16 at or above width: ffmpeg hands the frei0r
// plugins rows padded to that, and the plugins cannot see its stride.
int32_t FfmpegPluginWidth(int32_t width);

}  // namespace mosset::app
