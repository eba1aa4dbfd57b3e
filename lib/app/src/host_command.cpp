/*
 * Builds the command line with which ffmpeg, melt or gst-launch-1.0 renders a plan's frames
 * through the frei0r plugins; it runs nothing itself. BuildHostCommand plans the options as a dry
 * run, refuses what the hosts cannot do, and reduces the plan to a HostJob: one run of consecutive
 * frames, a start angle, a speed and a target name. One builder per host turns that job into an
 * argument vector, with PluginValues supplying the plugin's parameters to all three. ShellLine
 * then quotes the same vector into a line to paste. The checks have to come first, because the
 * builders dereference options and outputs without testing them.
 */
#include "mosset/app/host_command.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "mosset/app/video_encoder.h"
#include "mosset/imaging/error.h"
#include "mosset/imaging/image_io.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"

namespace mosset::app {

using host::ParamInfo;
using host::ParamValues;
using host::Runtime;
using options::ChoiceOptionWord;
using options::EvolutionAtFrame;
using options::FindParamOption;
using options::FormatDecimal;
using options::FormatRaw;
using options::FromFixed16;
using options::HoldsValue;
using options::IsMosaicChoice;
using options::LoopSpeed;
using options::OutputFormat;
using options::OutputFormatOf;
using options::ParamOption;
using options::ParamOptions;
using options::ParseDecimal;
using options::RequireParam;
using options::UsageError;
using options::VideoFormat;

namespace {

// BuildHostCommand indexes this by the numeric value of CommandHost, so the order must match the
// enum's.
constexpr std::string_view kHostNames[] = {"ffmpeg", "melt", "gst"};

// The plugins' speed and loop: [0, 1] spans these.
constexpr double kPluginMinSpeed = -10.0;  // revolutions per second
// HostMotion compares the absolute speed with this maximum alone, so the two limits must stay
// symmetric.
constexpr double kPluginMaxSpeed = 10.0;
// The frame rate at which ffmpeg runs the plugins. Its source hands them
// whole milliseconds, so it runs at 25 frames per second (40 ms each) with
// the speed scaled to give each frame the evolution it has at the render's
// rate; the output keeps the render's rate.
constexpr double kPluginRate = 25.0;
// The same rate as text for the command line. kPluginRate scales the speed, so the two must change
// together.
constexpr std::string_view kPluginRateText = "25";
// melt takes every frame property from the consumer's words; the profile
// only keeps MLT_PROFILE from changing anything else.
constexpr std::string_view kMeltProfile = "atsc_720p_25";

// One frei0r parameter of the plugins, in their order, with its value.
struct PluginValue {
  // `type` says which one of `text`, `on` and `number` holds the value; the others keep their
  // defaults.
  std::string name;
  enum class Type { kText, kSwitch, kNumber } type = Type::kNumber;
  std::string text;
  bool on = false;
  double number = 0;
};

// A double that reads back as the same double.
std::string Exact(double value) {
  // 17 significant digits are enough for a double to survive the round trip, and the longest such
  // text, with sign and exponent, fits well within the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The value in the user's units. Sliders with fractions, angles and points are 16.16 fixed point,
// so a raw 98304 is 1.5; other kinds are whole numbers already.
double User(const ParamInfo& param, int32_t raw) {
  return param.kind == kParamFixedSlider || param.kind == kParamAngle || param.kind == kParamPoint
             ? raw / 65536.0
             : static_cast<double>(raw);
}

// An empty string when the parameter has no option; PluginValues skips such parameters before it
// asks.
std::string OptionWord(int32_t id) {
  const ParamOption* option = FindParamOption(id);
  return option != nullptr ? options::OptionWord(*option) : std::string();
}

// The plugins' parameters for the plan's values: every registered value
// parameter with an option, in registry order (the point as -x and -y),
// then speed and loop. `width` is the frame width the plugin will see.
std::vector<PluginValue> PluginValues(const Runtime& runtime, const ParamValues& values,
                                      double startDegrees, double speedDegrees, int32_t width) {
  // The order matters: ffmpeg receives these values by position, without names. melt and GStreamer
  // receive them by name.
  std::vector<PluginValue> plugin;
  for (const ParamInfo& param : runtime.params()) {
    if (!HoldsValue(param) || FindParamOption(param.id) == nullptr) continue;
    const std::string name = OptionWord(param.id);
    const auto index = static_cast<std::size_t>(param.index);
    PluginValue value;
    value.name = name;
    switch (param.kind) {
      case kParamPopup:
        value.type = PluginValue::Type::kText;
        value.text = ChoiceOptionWord(FormatRaw(param, values.raw(index)));
        break;
      case kParamCheckbox:
        value.type = PluginValue::Type::kSwitch;
        // Only the low byte decides, so a raw value of 0x100 counts as off.
        value.on = (values.raw(index) & 0xFF) != 0;
        break;
      case kParamFixedSlider:
      case kParamIntSlider: {
        const double user = User(param, values.raw(index));
        // The size is passed as a fraction of the frame width, not of the slider's range: 96
        // pixels in a 1920-wide frame is 0.05.
        if (param.id == kParamSize) {
          value.number = user / width;
        } else {
          // Maps the valid range onto 0 to 1: in a range from -100 to 100, a value of 50 becomes
          // 150 / 200 = 0.75.
          const double min = User(param, param.validMin);
          const double max = User(param, param.validMax);
          value.number = (user - min) / (max - min);
        }
        break;
      }
      case kParamAngle:
        // Taken from the caller's start angle rather than from `values`, since HostMotion may have
        // moved the start to a later frame. 90 degrees becomes 0.25, and angles past a full turn
        // go above 1.
        value.number = startDegrees / 360.0;
        break;
      case kParamPoint: {
        PluginValue y;
        y.name = name + "-y";
        value.name += "-x";
        // Both coordinates are divided by the width, y too: the point (960, 540) in a 1920-wide
        // frame becomes 0.5 and 0.28125.
        value.number = values[index].u.point.x / 65536.0 / width;
        y.number = values[index].u.point.y / 65536.0 / width;
        plugin.push_back(std::move(value));
        plugin.push_back(std::move(y));
        // Both halves are already in the list and `value` has been moved from, so the push after
        // the switch must be skipped.
        continue;
      }
      default:
        continue;
    }
    plugin.push_back(std::move(value));
  }
  // Scales the speed onto the plugins' range: 360 degrees per second is 1 revolution, (1 + 10) /
  // 20 = 0.55, and standing still is 0.5.
  const double revolutions = speedDegrees / 360.0;
  plugin.push_back({"speed", PluginValue::Type::kNumber, "", false,
                    (revolutions - kPluginMinSpeed) / (kPluginMaxSpeed - kPluginMinSpeed)});
  // Left at 0 because EvolutionMotion has already turned --loop into a speed.
  plugin.push_back({"loop", PluginValue::Type::kNumber, "", false, 0.0});
  return plugin;
}

// The render's start angle and speed, as the planner takes them.
std::pair<double, double> EvolutionMotion(const Runtime& runtime, const RenderOptions& options,
                                          const RenderPlan& plan) {
  // Reads the options' own text where it was given, which avoids rounding to the 1/65536 degree of
  // the raw value. The parse results are dereferenced unchecked, so PlanRender must have accepted
  // these options first.
  const ParamInfo& evolution = RequireParam(runtime, kParamEvolution);
  const auto& options_ = ParamOptions();
  std::optional<std::string> evolutionText;
  // `options.params` runs parallel to ParamOptions(); the size test covers a caller that filled in
  // fewer entries.
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].id == kParamEvolution && i < options.params.size()) {
      evolutionText = options.params[i];
    }
  }
  const double start =
      evolutionText ? *ParseDecimal(*evolutionText)
                    : FromFixed16(plan.values.raw(static_cast<std::size_t>(evolution.index)));
  double speed = options.evolutionSpeed ? *ParseDecimal(*options.evolutionSpeed) : 0.0;
  // A loop replaces any --evolution-speed: its speed follows from the cycle's revolutions, the
  // frame rate and the number of frames in the loop.
  if (options.loop) {
    const ParamInfo& cycle = RequireParam(runtime, kParamCycleRevolutions);
    const double revolutions = plan.values.raw(static_cast<std::size_t>(cycle.index));
    speed = LoopSpeed(revolutions, plan.fps, std::stoll(*options.loop));
  }
  return {start, speed};
}

// printf-style name for the hosts' image writers: "cells_%04d.png", with a
// literal '%' doubled.
std::string SequencePattern(const OutputName& name) {
  // Frame 0 writes the placeholder as zeros, a frame of all nines as nines,
  // so the two names differ exactly at the placeholder.
  const std::string a = name.forFrame(0).string();
  // With a four-digit placeholder the names are "cells_0000.png" and "cells_" followed by eighteen
  // nines and ".png". They may differ in length, which is why the tail is compared from both ends.
  const std::string b = name.forFrame(999999999999999999).string();
  std::size_t start = 0;
  while (start < a.size() && a[start] == b[start]) ++start;
  // Walks back over the common tail. In the example `start` is 6 and `endA` stops at 10, so the
  // number is 4 digits wide and the pattern is "cells_%04d.png".
  std::size_t endA = a.size(), endB = b.size();
  while (endA > start && a[endA - 1] == b[endB - 1]) --endA, --endB;
  // The hosts read '%' as the start of a number, so "50%_####.png" has to become "50%%_%04d.png".
  const auto escape = [](std::string_view text) {
    std::string escaped;
    for (const char c : text) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return escaped;
  };
  return escape(a.substr(0, start)) + "%0" + std::to_string(endA - start) + "d" +
         escape(a.substr(endA));
}

// A run of consecutive frames: `first` up to `first + count - 1`.
struct Frames {
  int64_t first = 0;
  int64_t count = 1;
};

// Requires at least one job, as it reads the front one. Frames 5, 6, 8 fail at the third job,
// where 7 was expected; stepped and descending lists fail the same way.
Frames ContiguousFrames(const RenderPlan& plan, std::string_view host) {
  Frames frames{plan.jobs.front().frame, static_cast<int64_t>(plan.jobs.size())};
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    if (plan.jobs[i].frame != frames.first + static_cast<int64_t>(i)) {
      throw UsageError("--frames: " + std::string(host) +
                       " renders one run of consecutive frames; give a range such as " +
                       std::to_string(frames.first) + "-" +
                       std::to_string(frames.first + frames.count - 1));
    }
  }
  if (frames.first < 0) {
    throw UsageError("--frames: " + std::string(host) + " starts at frame 0 or later");
  }
  return frames;
}

// Values alone, joined with '|' for filter_params. Without names, the position identifies the
// parameter, so nothing may be dropped or reordered here.
std::string DescribeFfmpegParams(const std::vector<PluginValue>& values) {
  std::string joined;
  for (const PluginValue& value : values) {
    if (!joined.empty()) joined += '|';
    switch (value.type) {
      case PluginValue::Type::kText:
        joined += value.text;
        break;
      case PluginValue::Type::kSwitch:
        joined += value.on ? "y" : "n";
        break;
      case PluginValue::Type::kNumber:
        joined += Exact(value.number);
        break;
    }
  }
  return joined;
}

// One name=value word per parameter. Switches differ by host: GStreamer gets true or false, melt 1
// or 0.
std::vector<std::string> NamedWords(const std::vector<PluginValue>& values, bool gstreamer) {
  std::vector<std::string> words;
  for (const PluginValue& value : values) {
    switch (value.type) {
      case PluginValue::Type::kText:
        words.push_back(value.name + "=" + value.text);
        break;
      case PluginValue::Type::kSwitch:
        words.push_back(value.name + "=" +
                        (gstreamer ? (value.on ? "true" : "false") : (value.on ? "1" : "0")));
        break;
      case PluginValue::Type::kNumber:
        words.push_back(value.name + "=" + Exact(value.number));
        break;
    }
  }
  return words;
}

// The format's encoder options as name=value words for melt's avformat
// consumer, which hands them on to the codec and muxer.
std::vector<std::string> MeltCodecWords(const OutputFormat& format) {
  std::vector<std::string> words;
  // The arguments are read as pairs of flag and value; the bound keeps a flag without a value at
  // the end from being read past.
  for (std::size_t i = 0; i + 1 < format.codecArgs.size(); i += 2) {
    // Drops the leading dash: "-c:v" becomes "c:v", which is renamed below.
    std::string name(format.codecArgs[i].substr(1));
    const std::string value(format.codecArgs[i + 1]);
    if (name == "vf") {
      throw UsageError("-o: melt cannot write " + std::string(format.extension) +
                       " as mosset render does (it needs ffmpeg's filter " + value +
                       "); write a PNG sequence or another video");
    }
    // The avformat consumer knows these options by names without ffmpeg's stream suffix.
    if (name == "c:v") name = "vcodec";
    if (name == "b:v") name = "vb";
    if (name == "profile:v") name = "profile";
    words.push_back(name + "=" + value);
  }
  return words;
}

}  // namespace

// Matches exactly, case included, and gives nullopt for anything else. GStreamer goes by three
// names, of which CommandHostNames lists the short one.
std::optional<CommandHost> ParseCommandHost(std::string_view name) {
  if (name == "ffmpeg") return CommandHost::kFfmpeg;
  if (name == "melt") return CommandHost::kMelt;
  if (name == "gst" || name == "gst-launch-1.0" || name == "gstreamer") {
    return CommandHost::kGstreamer;
  }
  return std::nullopt;
}

std::span<const std::string_view> CommandHostNames() {
  return kHostNames;
}

// Rounds up to a multiple of 16: 1000 becomes 1008, while 1920 stays 1920.
int32_t FfmpegPluginWidth(int32_t width) {
  return (width + 15) / 16 * 16;
}

std::string ShellQuote(std::string_view word) {
  if (word == "!") return "!";  // a pipe of gst-launch-1.0; no shell expands it alone
  // Words made up of these characters stay bare, for a readable line. An empty word needs quotes,
  // or it would vanish from the line. The cast matters because isalnum is undefined for negative
  // char values.
  const bool safe = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(word);
  std::string quoted = "'";
  // No escape works inside single quotes, so a quote closes them, adds \' and opens them again:
  // it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// For display and pasting; a caller that starts the program directly needs the unquoted words
// instead.
std::string ShellLine(std::span<const std::string> words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(word);
  }
  return line;
}

namespace {

// What every host's line is made of.
struct HostJob {
  // A reference, so the plan has to outlive the job. BuildHostCommand holds both as locals.
  const RenderPlan& plan;
  Frames frames;
  double startDegrees = 0;  // the evolution at the host's first frame
  double speedDegrees = 0;  // per second of the host's plugin time
  bool filter = false;      // over --input
  bool video = false;
  int32_t width = 0, height = 0;
  std::string target;  // the file, or the host's pattern of the sequence's names
};

// What the plugins cannot do of a render request, whatever the host.
void RefuseForHosts(const RenderPlan& plan, const RenderOptions& options, CommandHost host,
                    const std::string& hostName) {
  // This check guards the later code, which dereferences `plan.output` without testing it.
  if (!plan.output) throw UsageError("-o: give the file the command is to write");
  if (plan.toStandardOutput) {
    throw UsageError("-o: " + hostName + " is to write a file; standard output is for render");
  }
  if (options.chunkSize || options.chunkIndex || options.chunkIndexEnv) {
    throw UsageError("--chunk-size: a host command renders the whole frame list");
  }
  if (plan.request.quality != 1 || plan.request.downsampleXNum != 1 ||
      plan.request.downsampleXDen != 1) {
    throw UsageError("--quality: the plugins render at high quality and without downsampling");
  }
  if (options.ffmpegArgs && host != CommandHost::kFfmpeg) {
    throw UsageError("--ffmpeg-args: only for ffmpeg");
  }
}

// The evolution at the host's first frame and its speed in the plugins'
// time, within what the host can pass.
std::pair<double, double> HostMotion(const Runtime& runtime, const RenderOptions& options,
                                     const RenderPlan& plan, CommandHost host,
                                     const Frames& frames) {
  // ffmpeg keeps the render's own start, because its command counts from frame 0 and trims away
  // the frames before the first. For the others, a run from frame 60 at 30 fps with 90 degrees per
  // second starts 180 degrees further on.
  const auto [renderStart, renderSpeed] = EvolutionMotion(runtime, options, plan);
  // melt and gst-launch-1.0 count the plugins' time from the first frame
  // they write, so the evolution starts where the render's first frame is.
  const double startDegrees =
      host == CommandHost::kFfmpeg || frames.first == 0
          ? renderStart
          : EvolutionAtFrame(renderStart, renderSpeed, plan.fps, frames.first);
  if (host == CommandHost::kFfmpeg && plan.input && renderSpeed != 0.0) {
    throw UsageError(std::string(options.loop ? "--loop" : "--evolution-speed") +
                     ": ffmpeg's frei0r filter hands the plugin no frame time, so it cannot "
                     "animate an input; use melt or gst, or render still frames");
  }
  // Within these bounds the fraction that PluginValues makes of the angle stays between 0 and 1.
  if (host == CommandHost::kGstreamer && (startDegrees < 0.0 || startDegrees > 360.0)) {
    throw UsageError(
        "--evolution: GStreamer takes the first frame's evolution only from 0 to "
        "360 degrees (it is " +
        FormatDecimal(startDegrees, 3) + "); use ffmpeg or melt");
  }
  // Keeps the turn per frame: 90 degrees per second at 30 fps is 3 degrees a frame, which takes 75
  // degrees per second at the plugins' 25 fps.
  const double speedDegrees =
      host == CommandHost::kFfmpeg ? renderSpeed * kPluginRate / plan.fps : renderSpeed;
  // Tested after the scaling, as this is the speed the plugin gets. At 10 fps, 1800 degrees per
  // second becomes 4500 for ffmpeg and is refused, though melt could take it.
  if (std::fabs(speedDegrees / 360.0) > kPluginMaxSpeed) {
    throw UsageError(std::string(options.loop ? "--loop" : "--evolution-speed") +
                     ": the plugins turn at most 10 revolutions (3600 degrees) per second");
  }
  return {startDegrees, speedDegrees};
}

// Builds one input, one filter chain and one output. ffmpeg applies options to the next file
// named, so the input's options precede "-i" and the target comes last.
std::vector<std::string> FfmpegArguments(const Runtime& runtime, const RenderOptions& options,
                                         const HostJob& job) {
  const RenderPlan& plan = job.plan;
  const Frames& frames = job.frames;
  const int32_t width = job.width, height = job.height;
  const bool filter = job.filter, video = job.video;
  const double startDegrees = job.startDegrees, speedDegrees = job.speedDegrees;
  const std::string& target = job.target;
  const std::string& fps = plan.fpsText;
  const OutputName& output = *plan.output;
  const OutputFormat* format = OutputFormatOf(output.path());
  std::vector<std::string> args;
  // A frame width that is not a multiple of 16 reaches the plugins with
  // padded rows; render at the padded width with the fractions of that
  // width, and crop back.
  const int32_t pluginWidth = FfmpegPluginWidth(width);
  // The pattern matters only when the frame is padded; at a multiple of 16 the mosaic is accepted
  // too.
  const ParamInfo& pattern = RequireParam(runtime, kParamPattern);
  if (pluginWidth != width &&
      IsMosaicChoice(pattern, plan.values.raw(static_cast<std::size_t>(pattern.index)))) {
    // The mosaic samples a scaled copy of the whole layer, which the
    // padding would widen.
    throw UsageError("--pattern: ffmpeg pads this " + std::to_string(width) + "-wide frame to " +
                     std::to_string(pluginWidth) +
                     " for the plugin, which changes the mosaic's colours; use melt or gst, or "
                     "a width that is a multiple of 16");
  }
  // Sizes and points become fractions of the padded width, the one the plugin sees: x = 504 in a
  // 1000-wide frame is 504 / 1008 = 0.5.
  const std::string params = DescribeFfmpegParams(
      PluginValues(runtime, plan.values, startDegrees, speedDegrees, pluginWidth));
  args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  // The filters in the order they run: pad, plugin, crop, trim, new timestamps, then whatever the
  // codec needs. setpts must follow trim, so that its N counts from 0 at the first frame kept; the
  // brackets around the rate let a fraction such as 30000/1001 be inverted as a whole.
  std::vector<std::string> chain;
  if (filter) {
    // "-loop 1" repeats the still image without end, and trim later cuts out the frames wanted.
    args.insert(args.end(), {"-loop", "1", "-framerate", std::string(kPluginRateText), "-i",
                             plan.input->string()});
    chain.push_back("format=rgba");
    if (pluginWidth != width) {
      // The picture stays at the top left and the padding goes to the right, which is why the crop
      // below starts at 0:0.
      chain.push_back("pad=" + std::to_string(pluginWidth) + ":ih:0:0");
    }
    chain.push_back("frei0r=filter_name=mosset_fx:filter_params=" + params);
  } else {
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "frei0r_src=size=" + std::to_string(pluginWidth) + "x" + std::to_string(height) +
                     ":framerate=" + std::string(kPluginRateText) +
                     ":filter_name=mosset:filter_params=" + params});
  }
  if (pluginWidth != width) {
    chain.push_back("crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0");
  }
  // The source never ends by itself; a palette needs the end of the clip.
  chain.push_back("trim=start_frame=" + std::to_string(frames.first) +
                  ":end_frame=" + std::to_string(frames.first + frames.count));
  // Frame n of the output at the render's rate.
  chain.push_back("setpts=N*(" + fps + ")^-1/TB");
  std::vector<std::string> codec;
  if (video) {
    const OutputFormat* row = OutputFormatOf(plan.videoFormat);
    // ffmpeg takes one "-vf" per output stream, so a filter among the codec's arguments moves into
    // the chain, where a second "-vf" would displace it. The increment consumes the filter along
    // with its flag.
    for (std::size_t i = 0; i < row->codecArgs.size(); ++i) {
      if (row->codecArgs[i] == "-vf" && i + 1 < row->codecArgs.size()) {
        chain.emplace_back(row->codecArgs[++i]);
      } else {
        codec.emplace_back(row->codecArgs[i]);
      }
    }
    // Comes after the crop, so it works on the real size: 1001x563 grows to 1002x564.
    if (row->evenSize && (width % 2 != 0 || height % 2 != 0)) {
      chain.push_back("pad=ceil(iw/2)*2:ceil(ih/2)*2");
    }
  }
  std::string graph;
  for (const std::string& part : chain) graph += (graph.empty() ? "" : ",") + part;
  if (!graph.empty()) args.insert(args.end(), {"-vf", graph});
  args.insert(args.end(), {"-r", fps, "-frames:v", std::to_string(frames.count)});
  if (video) {
    args.insert(args.end(), codec.begin(), codec.end());
    // Added after the defaults, because ffmpeg lets the last of a repeated option win.
    if (options.ffmpegArgs) {
      for (std::string& word : SplitWords(*options.ffmpegArgs)) args.push_back(std::move(word));
    }
    args.insert(args.end(), {"-f", std::string(format->muxer), target});
  } else {
    args.insert(args.end(), {"-pix_fmt", "rgba", "-f", "image2"});
    if (output.numbered()) {
      // The image2 muxer would otherwise number its files from 1, whatever the first frame is.
      args.insert(args.end(), {"-start_number", std::to_string(frames.first)});
    } else {
      // Lets image2 write to a plain name that has no number pattern.
      args.insert(args.end(), {"-update", "1"});
    }
    args.push_back(target);
  }
  return args;
}

// The order of words carries meaning: melt gives name=value words to the producer, filter or
// consumer named before them. The plugin's values must therefore come straight after it and before
// "-consumer".
std::vector<std::string> MeltArguments(const Runtime& runtime, const HostJob& job) {
  const RenderPlan& plan = job.plan;
  const Frames& frames = job.frames;
  const int32_t width = job.width, height = job.height;
  const bool filter = job.filter, video = job.video;
  const double startDegrees = job.startDegrees, speedDegrees = job.speedDegrees;
  const std::string& target = job.target;
  const std::string& fps = plan.fpsText;
  const OutputName& output = *plan.output;
  std::vector<std::string> args;
  // Uses the real frame width, as this command does no padding.
  const std::vector<PluginValue> values =
      PluginValues(runtime, plan.values, startDegrees, speedDegrees, width);
  args = {"melt", "-silent", "-quiet", "-profile", std::string(kMeltProfile)};
  if (filter) {
    args.push_back(plan.input->string());
  } else {
    args.push_back("frei0r.mosset");
  }
  // Both ends are inclusive, so 10 frames run from 0 to 9. The first output frame has time 0, and
  // HostMotion has already moved the start angle to suit.
  args.insert(args.end(), {"in=0", "out=" + std::to_string(frames.count - 1)});
  if (filter) args.insert(args.end(), {"-attach", "frei0r.mosset_fx"});
  for (std::string& word : NamedWords(values, false)) args.push_back(std::move(word));
  // Splits the rate for the consumer: "30000/1001" gives 30000 and 1001, and "25" gives 25 and 1.
  const auto [num, den] = [&] {
    const std::size_t slash = fps.find('/');
    return slash == std::string::npos
               ? std::pair<std::string, std::string>{fps, "1"}
               : std::pair<std::string, std::string>{fps.substr(0, slash), fps.substr(slash + 1)};
  }();
  if (num.find('.') != std::string::npos) {
    throw UsageError("--fps: melt takes a rate as a fraction, such as 30000/1001");
  }
  // "an=1" leaves out audio, and the negative real_time keeps melt from dropping frames when
  // rendering is slower than playback.
  args.insert(args.end(), {"-consumer", "avformat:" + target, "width=" + std::to_string(width),
                           "height=" + std::to_string(height), "frame_rate_num=" + num,
                           "frame_rate_den=" + den, "progressive=1", "sample_aspect_num=1",
                           "sample_aspect_den=1", "an=1", "real_time=-1"});
  if (video) {
    for (std::string& word : MeltCodecWords(*OutputFormatOf(plan.videoFormat))) {
      args.push_back(std::move(word));
    }
    // The matrix ffmpeg's scaler uses for mosset render's videos.
    args.push_back("colorspace=601");
  } else {
    args.insert(args.end(), {"vcodec=png", "pix_fmt=rgba", "f=image2"});
    if (output.numbered()) {
      // Numbers the files from the render's first frame, although the producer itself counts from
      // 0.
      args.push_back("start_number=" + std::to_string(frames.first));
    } else {
      args.push_back("update=1");
    }
  }
  return args;
}

// Builds a pipeline of elements linked by "!". Properties belong to the element just before them,
// so each branch ends with the plugin and its values are added next.
std::vector<std::string> GstArguments(const Runtime& runtime, const HostJob& job) {
  const RenderPlan& plan = job.plan;
  const Frames& frames = job.frames;
  const int32_t width = job.width, height = job.height;
  const bool filter = job.filter, video = job.video;
  const double startDegrees = job.startDegrees, speedDegrees = job.speedDegrees;
  const std::string& target = job.target;
  const std::string& fps = plan.fpsText;
  const OutputName& output = *plan.output;
  std::vector<std::string> args;
  args = {"gst-launch-1.0", "-q"};
  // Caps need the rate as a fraction, so "30" becomes "30/1".
  std::string rate = fps.find('/') == std::string::npos ? fps + "/1" : fps;
  if (rate.find('.') != std::string::npos) {
    throw UsageError("--fps: gst-launch-1.0 takes a rate as a fraction, such as 30000/1001");
  }
  const std::vector<PluginValue> values =
      PluginValues(runtime, plan.values, startDegrees, speedDegrees, width);
  if (filter) {
    // imagefreeze repeats the one decoded picture, and num-buffers ends the stream after the
    // frames wanted.
    args.insert(args.end(),
                {"filesrc", "location=" + plan.input->string(), "!", "decodebin", "!",
                 "videoconvert", "!", "imagefreeze", "num-buffers=" + std::to_string(frames.count),
                 "!", "video/x-raw,format=RGBA,framerate=" + rate, "!", "frei0r-filter-mosset-fx"});
  } else {
    args.insert(args.end(), {"frei0r-src-mosset", "num-buffers=" + std::to_string(frames.count)});
  }
  for (std::string& word : NamedWords(values, true)) args.push_back(std::move(word));
  // The source generates its picture, so its size and rate come from the caps after it. With an
  // input, the size is the picture's own and the rate was set ahead of the filter. These caps must
  // follow the plugin's values, or the values would no longer belong to the plugin.
  if (!filter) {
    args.insert(args.end(), {"!", "video/x-raw,format=RGBA,width=" + std::to_string(width) +
                                      ",height=" + std::to_string(height) + ",framerate=" + rate});
  }
  args.insert(args.end(), {"!", "videoconvert"});
  if (video) {
    // The H.264 encoder takes 4:2:0 frames, so the caps make videoconvert deliver I420 rather than
    // RGBA.
    if (plan.videoFormat == VideoFormat::kMp4) {
      args.insert(args.end(), {"!", "video/x-raw,format=I420", "!", "openh264enc", "!", "h264parse",
                               "!", "mp4mux", "!", "filesink", "location=" + target});
    } else if (plan.videoFormat == VideoFormat::kWebm) {
      args.insert(args.end(),
                  {"!", "vp9enc", "!", "webmmux", "!", "filesink", "location=" + target});
    } else {
      throw UsageError("-o: gst-launch-1.0 writes .mp4, .webm or PNG files here");
    }
  } else if (output.numbered()) {
    // The sink fills its counter into the pattern in `target`, and `index` starts that counter at
    // the render's first frame.
    args.insert(args.end(), {"!", "pngenc", "!", "multifilesink", "location=" + target,
                             "index=" + std::to_string(frames.first)});
  } else {
    // With snapshot, pngenc ends the stream after one picture, so the file holds a single PNG.
    args.insert(args.end(),
                {"!", "pngenc", "snapshot=true", "!", "filesink", "location=" + target});
  }
  return args;
}

}  // namespace

HostCommand BuildHostCommand(const Runtime& runtime, CommandHost host, const RenderOptions& options,
                             const PlanFacts& facts) {
  const std::string hostName(kHostNames[static_cast<int>(host)]);
  // A copy, so the caller's options keep their own dryRun.
  RenderOptions checked = options;
  checked.dryRun = true;  // the plan only; nothing of it is carried out
  const RenderPlan plan = PlanRender(runtime, checked, facts);
  // Must run before `plan.output` is dereferenced below; a plan that only saves a preset has no
  // output.
  RefuseForHosts(plan, options, host, hostName);
  const Frames frames = ContiguousFrames(plan, hostName);
  const auto [startDegrees, speedDegrees] = HostMotion(runtime, options, plan, host, frames);

  // The planner took an input's size from its header.
  const OutputName& output = *plan.output;
  // The values are matched to HostJob's fields by position, so a field added or moved there must
  // be followed here.
  const HostJob job{
      plan,
      frames,
      startDegrees,
      speedDegrees,
      plan.input.has_value(),
      plan.videoFormat != VideoFormat::kNone,
      plan.layerWidth,
      plan.layerHeight,
      output.numbered() ? SequencePattern(output) : output.forFrame(frames.first).string()};
  // Without this check every frame would go to the same name and replace the one before it. A
  // video takes many frames in one file, so it is exempt.
  if (!job.video && !output.numbered() && frames.count > 1) {
    throw UsageError("-o: " + output.path().string() +
                     " is one file; name a sequence (cells_####.png) for several frames");
  }
  HostCommand command;
  const std::string extension = plan.input ? plan.input->extension().string() : std::string();
  if (job.filter && (extension == ".jpg" || extension == ".jpeg" || extension == ".JPG" ||
                     extension == ".JPEG")) {
    command.notes.push_back(
        "the host decodes the JPEG input with its own decoder; its colours may differ from "
        "mosset render's by a level or two");
  }
  command.notes.push_back(
      "the host finds the plugins through FREI0R_PATH (the folder of "
      "mosset.so and mosset_fx.so) unless they are installed");
  if (host == CommandHost::kFfmpeg) {
    command.arguments = FfmpegArguments(runtime, options, job);
  } else if (host == CommandHost::kMelt) {
    command.arguments = MeltArguments(runtime, job);
  } else {
    command.arguments = GstArguments(runtime, job);
  }
  // Made from the finished vector, so the line and the arguments cannot differ in anything but
  // quoting.
  command.line = ShellLine(command.arguments);
  return command;
}

}  // namespace mosset::app
