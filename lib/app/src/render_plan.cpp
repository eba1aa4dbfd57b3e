/*
 * Turns the command-line options into a RenderPlan, settling values, frames, output files and
 * resource limits before anything is rendered. PlanRender runs the steps in an order that matters:
 * the timeline needs the frame rate and the parameter values, chunks and outputs need the
 * timeline, and the memory check needs the final layer size and the job list. Questions about
 * files, the environment and free memory go through the callbacks in PlanFacts, which SystemFacts
 * binds to the real machine. A request that cannot be honoured throws UsageError, while a missing
 * ffmpeg or too little memory throws RunError.
 */
#include "mosset/app/render_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "mosset/app/frame_list.h"
#include "mosset/app/memory.h"
#include "mosset/app/preset.h"

namespace mosset::app {

using host::ParamInfo;
using host::ParamValues;
using host::Runtime;
using options::EvolutionAtFrame;
using options::FormatDecimal;
using options::Fraction;
using options::FromFixed16;
using options::IsMosaicChoice;
using options::LoopSpeed;
using options::MainName;
using options::OutputFormat;
using options::OutputFormatOf;
using options::ParamOption;
using options::ParamOptions;
using options::ParseDecimal;
using options::ParseFraction;
using options::ParseInteger;
using options::Quoted;
using options::RawFromText;
using options::RequireParam;
using options::RunError;
using options::SetFromText;
using options::ToFixed16;
using options::UsageError;
using options::ValueError;
using options::VideoExtensions;
using options::VideoFormat;

namespace {

namespace fs = std::filesystem;

constexpr int kMaxThreads = 4096;
constexpr double kMaxFps = 1000.0;

double ParseNumber(std::string_view option, const std::string& text) {
  const auto value = ParseDecimal(text);
  if (!value) throw UsageError(std::string(option) + ": " + Quoted(text) + " is not a number");
  return *value;
}

// "29.97" as "2997/100", "2.5e1" as "25": the exact value of a decimal as a
// reduced fraction, or nullopt when its terms do not fit.
std::optional<std::string> ExactRational(std::string_view text) {
  // The value so far is numerator / denominator, and a digit after the point multiplies both by
  // ten. "2.5e1" reaches 25/10, the exponent makes it 250/10, and the reduction leaves 25. The
  // text must already have passed ParseDecimal, because a second '.' is not refused here.
  int64_t numerator = 0, denominator = 1;
  int exponent = 0;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  bool fraction = false;
  // Terms are compared with this limit before they are multiplied, so a term below 2^40 grows to
  // less than 2^44 and cannot overflow int64_t.
  constexpr int64_t kLimit = int64_t{1} << 40;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (numerator >= kLimit || (fraction && denominator >= kLimit)) return std::nullopt;
      numerator = numerator * 10 + (c - '0');
      if (fraction) denominator *= 10;
    } else if (c == 'e' || c == 'E') {
      // The rest of the text is the exponent and is parsed as a whole, which is why the loop can
      // stop here.
      const auto parsed = ParseInteger(text.substr(i + 1));
      if (!parsed || *parsed < -12 || *parsed > 12) return std::nullopt;
      exponent = static_cast<int>(*parsed);
      break;
    } else {
      return std::nullopt;
    }
  }
  for (; exponent > 0; --exponent) {
    if (numerator >= kLimit) return std::nullopt;
    numerator *= 10;
  }
  // A negative exponent scales the denominator instead, so "2997e-2" also gives 2997/100.
  for (; exponent < 0; ++exponent) {
    if (denominator >= kLimit) return std::nullopt;
    denominator *= 10;
  }
  const int64_t divisor = std::gcd(numerator, denominator);
  if (divisor > 1) numerator /= divisor, denominator /= divisor;
  // Zero has no useful rate; the caller's range check refuses it.
  if (numerator == 0) return std::nullopt;
  return denominator == 1 ? std::to_string(numerator)
                          : std::to_string(numerator) + "/" + std::to_string(denominator);
}

// A bare name such as "cells.png" has an empty parent path, which would fail the folder checks, so
// it becomes the current folder.
fs::path FolderOf(const fs::path& file) {
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// Throws unless `file` can be created in its folder. The file itself may or may not exist; only
// its folder is looked at.
void RequireFolder(const PlanFacts& facts, std::string_view option, const fs::path& file) {
  const fs::path folder = FolderOf(file);
  // A path that exists but is no folder gets its own message, so the user is not told that
  // something they can see does not exist.
  if (!facts.isFolder(folder) && facts.exists(folder)) {
    throw UsageError(std::string(option) + ": " + Quoted(folder.string()) + " in " +
                     Quoted(file.string()) + " is a file, not a folder");
  }
  if (!facts.isFolder(folder)) {
    throw UsageError(std::string(option) + ": the folder " + Quoted(FolderOf(file).string()) +
                     " of " + Quoted(file.string()) + " does not exist");
  }
  // Found now, not after the first frame has rendered.
  if (facts.cannotWrite) {
    // The callback returns the reason as text, or nullopt when the folder can be written.
    if (const auto why = facts.cannotWrite(folder)) {
      throw UsageError(std::string(option) + ": cannot write in the folder " +
                       Quoted(folder.string()) + ": " + *why);
    }
  }
}

// Overwrites in `values` only the parameters given on the command line. options.params runs
// parallel to ParamOptions(): entry i holds the text for option i, and an unset entry keeps the
// default or the preset's value.
void ApplyParamOptions(const Runtime& runtime, const RenderOptions& options, ParamValues& values) {
  const auto paramOptions = ParamOptions();
  for (std::size_t i = 0; i < paramOptions.size() && i < options.params.size(); ++i) {
    if (!options.params[i]) continue;
    const ParamOption& option = paramOptions[i];
    const ParamInfo& param = RequireParam(runtime, option.id);
    try {
      SetFromText(values, param, *options.params[i]);
    } catch (const ValueError& error) {
      throw UsageError(std::string(MainName(option)) + ": " + error.what());
    }
  }
}

// Returns the option's text as typed, or an empty optional when it was not given. The reference
// points into `options`, so it must not outlive them.
const std::optional<std::string>& ParamText(const RenderOptions& options, int32_t id) {
  // Static, because the function returns a reference and needs something that lasts to refer to.
  static const std::optional<std::string> kNone;
  const auto paramOptions = ParamOptions();
  for (std::size_t i = 0; i < paramOptions.size() && i < options.params.size(); ++i) {
    if (paramOptions[i].id == id) return options.params[i];
  }
  return kNone;
}

// Quality, downsampling, threads, PNG level and frame rate.
void PlanRequest(const RenderOptions& options, RenderPlan& plan) {
  if (options.quality) {
    const std::string& quality = *options.quality;
    if (quality == "high" || quality == "1") {
      plan.request.quality = 1;
    } else if (quality == "draft" || quality == "0") {
      plan.request.quality = 0;
    } else {
      throw UsageError("--quality: " + Quoted(quality) + " is not high or draft");
    }
  }
  if (options.downsample) {
    try {
      const Fraction ratio = ParseFraction(*options.downsample);
      plan.request.downsampleXNum = ratio.numerator;
      plan.request.downsampleXDen = ratio.denominator;
    } catch (const ValueError& error) {
      throw UsageError(std::string("--downsample: ") + error.what());
    }
  }
  if (options.threads) {
    plan.threads =
        static_cast<int>(ParseWholeOption("--threads", *options.threads, 1, kMaxThreads));
  }
  if (options.pngCompression) {
    plan.png.compressionLevel =
        static_cast<int>(ParseWholeOption("--png-compression", *options.pngCompression, 0, 9));
  }
  if (options.fps) {
    // A fraction as video tools write rates (30000/1001), or a decimal; the
    // encoder gets the exact rational either way.
    const std::string& text = *options.fps;
    if (text.find('/') != std::string::npos) {
      try {
        // The reduced or checked terms come from ParseFraction; the double serves the evolution
        // arithmetic and the text goes to the encoder.
        const Fraction rate = ParseFraction(text);
        plan.fps = static_cast<double>(rate.numerator) / static_cast<double>(rate.denominator);
        plan.fpsText = std::to_string(rate.numerator) + "/" + std::to_string(rate.denominator);
      } catch (const ValueError& error) {
        throw UsageError(std::string("--fps: ") + error.what());
      }
    } else {
      plan.fps = ParseNumber("--fps", text);
      // "29.97" is handed on as "2997/100". When ExactRational gives up, the encoder gets the text
      // as it was typed.
      plan.fpsText = ExactRational(text).value_or(text);
    }
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(plan.fps > 0 && plan.fps <= kMaxFps)) {
      throw UsageError("--fps: " + text + " is outside 0 (exclusive) to 1000");
    }
  }
}

void PlanLayer(const RenderOptions& options, const PlanFacts& facts, RenderPlan& plan) {
  // PlanInputSize later replaces the layer size with that of the input, so a width or height given
  // here would be silently lost.
  if (options.input && (options.width || options.height)) {
    throw UsageError(std::string(options.width ? "--width" : "--height") +
                     ": the layer takes the size of --input; give one or the other");
  }
  const int64_t maxSide = imaging::kMaxImageDimension;
  if (options.width) {
    plan.layerWidth = static_cast<int32_t>(ParseWholeOption("--width", *options.width, 1, maxSide));
  }
  if (options.height) {
    plan.layerHeight =
        static_cast<int32_t>(ParseWholeOption("--height", *options.height, 1, maxSide));
  }
  if (options.input) {
    // Only existence is checked at this point; the header is read in PlanInputSize, after the
    // other options have been found valid.
    plan.input = fs::path(*options.input);
    if (!facts.exists(*plan.input)) {
      throw UsageError("--input: " + Quoted(*options.input) + " does not exist");
    }
  }
  if (options.inputOrientation) {
    // The default word "upright" matches neither branch and leaves the plan's initial value in
    // place. The colour option below works the same way with "srgb".
    if (*options.inputOrientation == "raw") {
      plan.inputOrientation = imaging::Orientation::kAsStored;
    } else if (*options.inputOrientation != "upright") {
      throw UsageError("--input-orientation: " + Quoted(*options.inputOrientation) +
                       " is not upright or raw");
    }
  }
  if (options.inputColour) {
    if (*options.inputColour == "asis") {
      plan.inputColour = imaging::InputColour::kAsStored;
    } else if (*options.inputColour != "srgb") {
      throw UsageError("--input-colour: " + Quoted(*options.inputColour) + " is not srgb or asis");
    }
  }
  if (options.maxMemory) {
    plan.maxMemory = ParseByteSize(*options.maxMemory);
    // A limit of zero is refused together with unreadable text, since no frame could fit in it.
    if (!plan.maxMemory || *plan.maxMemory == 0) {
      throw UsageError("--max-memory: " + Quoted(*options.maxMemory) +
                       " is not a size such as 512M or 4G");
    }
    // Only affects wording: later memory errors name either --max-memory or the memory that is
    // free.
    plan.maxMemoryGiven = true;
  } else if (facts.availableMemory) {
    // This may yield nothing, in which case maxMemory stays empty and the memory check is skipped.
    plan.maxMemory = facts.availableMemory();
  }
}

// Parameter values: the registered defaults, then the preset, then options.
void PlanValues(const Runtime& runtime, const RenderOptions& options, const PlanFacts& facts,
                RenderPlan& plan) {
  // Each later source overwrites only the values it names, so an option wins over the preset and
  // the preset over the default.
  plan.values = runtime.defaults();
  if (options.preset) {
    ApplyPreset(runtime, facts.loadPreset(*options.preset), plan.values,
                "--preset " + Quoted(*options.preset));
  }
  ApplyParamOptions(runtime, options, plan.values);
}

// The frames of the whole list and the evolution of each.
struct Timeline {
  // Both vectors have one entry per frame of the list, and position i in one belongs to position i
  // in the other.
  std::vector<int64_t> frames;
  std::vector<int32_t> evolutionRaw;
};

// Builds the frame list and works out the evolution for each entry. plan.fps and plan.values must
// be final before the call, apart from Cycle Evolution, which --loop switches on here.
Timeline PlanTimeline(const Runtime& runtime, const RenderOptions& options, RenderPlan& plan) {
  const ParamInfo& evolution = RequireParam(runtime, kParamEvolution);
  plan.evolutionIndex = static_cast<std::size_t>(evolution.index);
  // The option's own decimal, not its rounded raw value, so that a frame's
  // evolution is rounded once.
  const auto& evolutionText = ParamText(options, kParamEvolution);
  // The dereference relies on ApplyParamOptions having already put this text through SetFromText,
  // so PlanValues has to run first.
  const double start = evolutionText ? *ParseDecimal(*evolutionText)
                                     : FromFixed16(plan.values.raw(plan.evolutionIndex));
  double speed =
      options.evolutionSpeed ? ParseNumber("--evolution-speed", *options.evolutionSpeed) : 0.0;

  Timeline timeline;
  if (options.loop) {
    const auto loopFrames =
        ParseWholeOption("--loop", *options.loop, 1, static_cast<int64_t>(kMaxFrameCount));
    if (options.evolutionSpeed) {
      throw UsageError("--evolution-speed: --loop chooses the speed; give one or the other");
    }
    const ParamInfo& cycleEvolution = RequireParam(runtime, kParamCycleEvolution);
    const auto& cycleText = ParamText(options, kParamCycleEvolution);
    // Only an explicit "off" on the command line conflicts with --loop. An "off" that comes from
    // the preset or the defaults is simply overridden below.
    if (cycleText && RawFromText(cycleEvolution, *cycleText) == 0) {
      throw UsageError("--cycle-evolution: off cannot loop; --loop turns Cycle Evolution on");
    }
    plan.values.setRaw(static_cast<std::size_t>(cycleEvolution.index), 1);
    const ParamInfo& cycle = RequireParam(runtime, kParamCycleRevolutions);
    // Read from the merged values, so a revolution count from the preset shapes the loop as much
    // as one from an option.
    const double revolutions = plan.values.raw(static_cast<std::size_t>(cycle.index));
    speed = LoopSpeed(revolutions, plan.fps, loopFrames);
    // loopFrames is set only when --loop and --frames are both given, and that is what turns on
    // the range check further down.
    if (options.frames) {
      // Checked once the list is read, below.
      plan.loopFrames = loopFrames;
    }
    // "--loop 48" alone renders frames 0 to 47. With --frames the body never runs, and the list
    // comes from that option while the loop still sets the speed.
    for (int64_t frame = 0; frame < loopFrames && !options.frames; ++frame) {
      timeline.frames.push_back(frame);
    }
  }
  if (options.frames) {
    try {
      timeline.frames = ParseFrameList(*options.frames);
    } catch (const ValueError& error) {
      throw UsageError(std::string("--frames: ") + error.what());
    }
  } else if (timeline.frames.empty()) {
    // Without --frames or --loop the job is the single frame 0.
    timeline.frames.push_back(0);
  }
  if (plan.loopFrames) {
    const int64_t n = *plan.loopFrames;
    // Frames outside the loop are allowed and only the first is named in a warning. For a loop of
    // 48, frame 47 is the last one inside and frame 48 is reported.
    const auto beyond = std::find_if(timeline.frames.begin(), timeline.frames.end(),
                                     [n](int64_t frame) { return frame < 0 || frame >= n; });
    if (beyond != timeline.frames.end()) {
      plan.warnings.push_back("--loop " + std::to_string(n) + ": frame " + std::to_string(*beyond) +
                              " is outside the loop's frames 0 to " + std::to_string(n - 1) +
                              "; frames beyond it repeat earlier ones (frame N is frame 0)");
    }
  }

  plan.evolutionStart = start;
  plan.evolutionSpeed = speed;
  // Every frame of the list, not only this chunk's, so that all chunks of a
  // farm job agree on whether the job is valid.
  for (const int64_t frame : timeline.frames) {
    const double degrees = EvolutionAtFrame(start, speed, plan.fps, frame);
    // ToFixed16 gives no value when the angle does not fit. A high speed can therefore fail at a
    // late frame although the first frames are fine, and the message names the first frame that
    // fails.
    const auto raw = ToFixed16(degrees);
    if (!raw) {
      throw UsageError((options.loop ? std::string("--loop") : std::string("--evolution-speed")) +
                       ": at frame " + std::to_string(frame) + " the evolution reaches " +
                       FormatDecimal(degrees, 3) +
                       " degrees, more than an angle can hold (-32768 to 32767.99998)");
    }
    timeline.evolutionRaw.push_back(*raw);
  }
  return timeline;
}

// The positions of the list that this run renders.
ChunkRange PlanChunk(const RenderOptions& options, const PlanFacts& facts, std::size_t listSize) {
  // Chunks count positions in the frame list, not frame numbers. The result is half-open: `end` is
  // one past the last position rendered.
  if (options.chunkIndex && options.chunkIndexEnv) {
    throw UsageError("--chunk-index-env: give --chunk-index or --chunk-index-env, not both");
  }
  // Without a chunk size the whole list is one chunk, and an index given alone is an error rather
  // than being ignored.
  if (!options.chunkSize) {
    if (options.chunkIndex || options.chunkIndexEnv) {
      throw UsageError(std::string(options.chunkIndex ? "--chunk-index" : "--chunk-index-env") +
                       ": needs --chunk-size K");
    }
    return {0, listSize};
  }
  const auto size =
      ParseWholeOption("--chunk-size", *options.chunkSize, 1, static_cast<int64_t>(kMaxFrameCount));
  // The index has no upper bound of its own here; one past the last chunk is caught below, where
  // the number of chunks can be given in the message.
  constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();
  int64_t index = 0;
  if (options.chunkIndex) {
    index = ParseWholeOption("--chunk-index", *options.chunkIndex, 0, kMaxIndex);
  } else if (options.chunkIndexEnv) {
    // The value comes from the variable whose name the option gives. It then has to pass the same
    // whole-number check as --chunk-index.
    const std::optional<std::string> value = facts.environment(*options.chunkIndexEnv);
    if (!value) {
      throw UsageError("--chunk-index-env: the environment variable " + *options.chunkIndexEnv +
                       " is not set");
    }
    index = ParseWholeOption("--chunk-index-env " + *options.chunkIndexEnv, *value, 0, kMaxIndex);
  } else {
    throw UsageError("--chunk-size: needs --chunk-index I or --chunk-index-env VAR");
  }
  const ChunkRange chunk =
      ChunkOfList(listSize, static_cast<uint64_t>(size), static_cast<uint64_t>(index));
  if (chunk.empty()) {
    // Division rounded up: 10 frames in chunks of 4 make (10 + 4 - 1) / 4 = 3 chunks, numbered 0
    // to 2, and index 3 ends up here.
    const uint64_t chunks =
        (listSize + static_cast<uint64_t>(size) - 1) / static_cast<uint64_t>(size);
    throw UsageError(std::string(options.chunkIndex ? "--chunk-index" : "--chunk-index-env ") +
                     (options.chunkIndex ? "" : *options.chunkIndexEnv) + ": chunk " +
                     std::to_string(index) + " is past the end: the " + std::to_string(listSize) +
                     "-frame list makes " + std::to_string(chunks) + " chunk" +
                     (chunks == 1 ? "" : "s") + " of " + std::to_string(size) + " (0 to " +
                     std::to_string(chunks - 1) + ")");
  }
  return chunk;
}

// Checks the place for --save-preset without writing anything. It refuses to replace the input or
// the preset being read; clashes with rendered frames are left to RequireNoClash.
void PlanSavePreset(const RenderOptions& options, const PlanFacts& facts, const RenderPlan& plan) {
  if (!options.savePreset) return;
  RequireFolder(facts, "--save-preset", *options.savePreset);
  if (plan.input && facts.sameFile(*plan.input, *options.savePreset)) {
    throw UsageError("--save-preset: " + Quoted(*options.savePreset) +
                     " would overwrite the input");
  }
  if (options.preset && facts.sameFile(*options.preset, *options.savePreset)) {
    throw UsageError("--save-preset: " + Quoted(*options.savePreset) +
                     " is the --preset file it reads; save to another name");
  }
}

// -o -: one PNG on standard output, for pipes.
void PlanStandardOutput(const RenderOptions& options, const Timeline& timeline, ChunkRange chunk,
                        RenderPlan& plan) {
  // Both tests are needed: a one-frame chunk of a longer list is refused as well, because the name
  // "-" could not tell the chunks' frames apart.
  if (chunk.end - chunk.begin != 1 || timeline.frames.size() != 1) {
    throw UsageError("-o: - writes one PNG to standard output; " +
                     std::to_string(timeline.frames.size()) +
                     " frames need a file name such as cells_####.png");
  }
  if (options.ffmpegArgs) {
    throw UsageError("--ffmpeg-args: applies to video outputs (" + VideoExtensions() + ") only");
  }
  plan.toStandardOutput = true;
  // "-" parses as an ordinary name without a number, which gives the job and later messages a path
  // to work with.
  plan.output = OutputName::Parse("-");
  plan.jobs =
      FrameJobs({timeline.frames[chunk.begin]}, {timeline.evolutionRaw[chunk.begin]}, *plan.output);
}

// The output file or sequence: its kind, and what its kind allows.
void PlanOutputName(const RenderOptions& options, const PlanFacts& facts, const Timeline& timeline,
                    RenderPlan& plan) {
  try {
    plan.output = OutputName::Parse(*options.output);
  } catch (const ValueError& error) {
    throw UsageError(std::string("-o: ") + error.what());
  }
  const fs::path& path = plan.output->path();
  const std::string quoted = Quoted(path.string());
  const OutputFormat* format = OutputFormatOf(path);
  // kNone is stored for a PNG and for an unknown extension alike. Only the null check below tells
  // them apart, so it must come before kNone is taken to mean PNG.
  plan.videoFormat = format != nullptr ? format->video : VideoFormat::kNone;
  const bool video = plan.videoFormat != VideoFormat::kNone;
  if (format == nullptr) {
    throw UsageError("-o: " + quoted + " is neither a PNG file (.png) nor a video (" +
                     VideoExtensions() + ")");
  }
  if (video && plan.output->numbered()) {
    throw UsageError("-o: " + quoted +
                     " is a video, one file for all frames; its name takes no frame number");
  }
  if (video && options.chunkSize) {
    throw UsageError(
        "--chunk-size: a video is one file and cannot be rendered in chunks; "
        "render the chunks to a PNG sequence (name_####.png)");
  }
  // Counts the whole list and not this run's chunk. With one frame per chunk, each run would
  // otherwise write to the same file.
  if (!video && !plan.output->numbered() && timeline.frames.size() > 1) {
    throw UsageError("-o: " + std::to_string(timeline.frames.size()) +
                     " frames need a frame number in " + quoted +
                     ", e.g. cells_####.png or cells_%04d.png");
  }
  if (!video && options.ffmpegArgs) {
    throw UsageError("--ffmpeg-args: applies to video outputs (" + VideoExtensions() + ") only");
  }
  RequireFolder(facts, "-o", path);
}

// Nothing the run writes may be a file it reads, or another file it
// writes: the names are compared as files (through ./, ../, symbolic and
// hard links). The frames share one folder, which is resolved once, so a
// frame costs a name and, when a file it could clash with exists, a stat.
void RequireNoClash(const RenderOptions& options, const PlanFacts& facts, const Timeline& timeline,
                    ChunkRange chunk, const RenderPlan& plan) {
  // One file that the run reads or writes besides the frames. `clash` is the end of the error
  // message, placed after the quoted frame name.
  struct Other {
    fs::path path;
    std::string clash;
    FileIdentity identity;
  };
  std::vector<Other> others;
  if (plan.input) others.push_back({*plan.input, " would overwrite the input", {}});
  if (options.preset) others.push_back({*options.preset, " would overwrite the --preset file", {}});
  if (options.savePreset) {
    others.push_back(
        {*options.savePreset, " is the --save-preset file too; one would replace the other", {}});
  }
  // With nothing to collide with, the loop over the frames is not needed.
  if (others.empty()) return;
  if (!facts.identify || !facts.inode) {
    // Facts that cannot identify files: compare each pair by name.
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      const fs::path file = plan.output->forFrame(timeline.frames[i]);
      for (const Other& other : others) {
        if (facts.sameFile(other.path, file)) {
          throw UsageError("-o: " + Quoted(file.string()) + other.clash);
        }
      }
    }
    return;
  }
  for (Other& other : others) other.identity = facts.identify(other.path);
  // If none of these files exists yet, no inode can match and the stat for each frame is left out.
  const bool anyExists = std::any_of(others.begin(), others.end(),
                                     [](const Other& other) { return other.identity.inode; });
  // Comparing canonical paths only works if both sides are resolved, so the frames' folder gets
  // the same treatment as the other files.
  const fs::path folder = facts.identify(FolderOf(plan.output->path())).canonical;
  for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
    const fs::path file = plan.output->forFrame(timeline.frames[i]);
    const fs::path canonical = folder / file.filename();
    const auto inode = anyExists ? facts.inode(file) : std::nullopt;
    for (const Other& other : others) {
      // The canonical name catches files that do not exist yet, such as a new --save-preset file.
      // The inode catches hard links and a frame name that is itself a symbolic link.
      if (other.identity.canonical == canonical ||
          (inode && other.identity.inode && *inode == *other.identity.inode)) {
        throw UsageError("-o: " + Quoted(file.string()) + other.clash);
      }
    }
  }
}

// The list is not needed after this: this chunk's part of it moves into
// the plan (all of it, without a copy, when there are no chunks).
void TakeJobs(Timeline& timeline, ChunkRange chunk, RenderPlan& plan) {
  if (chunk.begin == 0 && chunk.end == timeline.frames.size()) {
    plan.jobs =
        FrameJobs(std::move(timeline.frames), std::move(timeline.evolutionRaw), *plan.output);
    return;
  }
  std::vector<int64_t> frames(timeline.frames.begin() + static_cast<std::ptrdiff_t>(chunk.begin),
                              timeline.frames.begin() + static_cast<std::ptrdiff_t>(chunk.end));
  // Cut with the same bounds as the frames, so that each frame keeps its own evolution. A chunk
  // from 4 to 8 takes positions 4 to 7 of both.
  std::vector<int32_t> evolution(
      timeline.evolutionRaw.begin() + static_cast<std::ptrdiff_t>(chunk.begin),
      timeline.evolutionRaw.begin() + static_cast<std::ptrdiff_t>(chunk.end));
  plan.jobs = FrameJobs(std::move(frames), std::move(evolution), *plan.output);
}

// Fills the encoder settings from the finished output name and frame rate. The path of the ffmpeg
// program is added later by PlanResources.
void PlanVideo(const RenderOptions& options, RenderPlan& plan) {
  plan.video.output = plan.output->path();
  plan.video.format = plan.videoFormat;
  // The text form is passed because a double could not hold a rate such as 30000/1001 exactly.
  plan.video.framesPerSecond = plan.fpsText;
  if (options.ffmpegArgs) {
    try {
      plan.video.extraOutputArgs = SplitWords(*options.ffmpegArgs);
    } catch (const ValueError& error) {
      throw UsageError(std::string("--ffmpeg-args: ") + error.what());
    }
  }
}

void PlanOutputs(const RenderOptions& options, const PlanFacts& facts, Timeline& timeline,
                 ChunkRange chunk, RenderPlan& plan) {
  // Runs before the output is looked at, because saving a preset is a valid job without -o.
  PlanSavePreset(options, facts, plan);
  if (!options.output) {
    // plan.output stays empty in this case, which PlanResources takes as the sign that no frames
    // will be rendered.
    if (options.savePreset) return;  // only the preset is wanted
    throw UsageError(
        "-o: an output is required: FILE.png, a sequence such as cells_####.png, or a "
        "video (" +
        VideoExtensions() + ")");
  }
  // Standard output returns early: it has no folder to check and no file that could replace
  // another.
  if (*options.output == "-") return PlanStandardOutput(options, timeline, chunk, plan);
  PlanOutputName(options, facts, timeline, plan);
  RequireNoClash(options, facts, timeline, chunk, plan);
  // TakeJobs may move the vectors out of the timeline, so the checks that read the list have to
  // come before it.
  TakeJobs(timeline, chunk, plan);
  if (plan.videoFormat != VideoFormat::kNone) PlanVideo(options, plan);
}

// The layer's size from an input's header, so that a dry run reads no more
// and the memory the frames need is known before anything is loaded.
void PlanInputSize(const PlanFacts& facts, RenderPlan& plan) {
  if (!plan.input || !facts.imageSize) return;
  imaging::DecodeLimits limits;
  // A dry run keeps the default limits, so its result does not depend on how much memory is free
  // at the moment.
  if (plan.maxMemory && !plan.dryRun) limits.maxMemoryBytes = *plan.maxMemory;
  try {
    const imaging::ImageSize size = facts.imageSize(*plan.input, plan.inputOrientation, limits);
    // Replaces the default layer size, and FramesMemory multiplies these two fields, so this has
    // to happen before the memory check.
    plan.layerWidth = static_cast<int32_t>(size.width);
    plan.layerHeight = static_cast<int32_t>(size.height);
  } catch (const imaging::ImageError& error) {
    ThrowInputError(error, plan);
  }
}

// What the run needs of the machine: ffmpeg for a video, no folder where
// --skip-existing looks for a frame, and memory for the frames.
void PlanResources(const Runtime& runtime, const PlanFacts& facts, RenderPlan& plan) {
  const ParamInfo& pattern = RequireParam(runtime, kParamPattern);
  // Set ahead of the early return, so a dry run has it too. FramesMemory counts one more
  // frame-sized buffer when it is true.
  plan.sampleWorld =
      IsMosaicChoice(pattern, plan.values.raw(static_cast<std::size_t>(pattern.index)));
  // A dry run needs no encoder and no memory, and a run that only saves a preset has no output.
  if (plan.dryRun || !plan.output) return;
  const bool video = plan.videoFormat != VideoFormat::kNone;
  // The lookup is optional: without the callback, video.ffmpeg keeps its initial value and no
  // error is raised.
  if (video && facts.findProgram) {
    const auto ffmpeg = facts.findProgram("ffmpeg");
    if (!ffmpeg) {
      throw RunError("-o " + Quoted(plan.output->path().string()) +
                     ": video output needs the ffmpeg program, which is not on PATH; install it "
                     "or write PNG frames (name_####.png)");
    }
    plan.video.ffmpeg = *ffmpeg;
  }
  // An existing folder would pass for a finished frame if only existence were tested, so each
  // job's path is checked here.
  if (!video && plan.skipExisting && !plan.toStandardOutput) {
    for (const FrameJob& job : plan.jobs) {
      if (facts.isFolder(job.file)) {
        throw UsageError("-o: " + Quoted(job.file.string()) +
                         " is a folder; a frame cannot be written there");
      }
    }
  }
  // Needing exactly the limit is allowed; only more than that is refused.
  if (const uint64_t needed = FramesMemory(plan); plan.maxMemory && needed > *plan.maxMemory) {
    throw RunError(
        "rendering " + std::to_string(plan.layerWidth) + " x " + std::to_string(plan.layerHeight) +
        " frames needs about " + FormatBytes(needed) + " of memory (the layer, the frame, " +
        (FramesInFlight(plan) > 0 ? "frames being written" : std::string("the encoder")) + "); " +
        FormatBytes(*plan.maxMemory) +
        (plan.maxMemoryGiven ? " allowed by --max-memory" : " is available") +
        (plan.maxMemoryGiven ? "" : " (--max-memory sets the limit)"));
  }
}

}  // namespace

// Binds each question in PlanFacts to the real file system, environment and machine. The file
// tests use the error_code overloads, so a path that cannot be examined counts as a "no" instead
// of throwing.
PlanFacts SystemFacts() {
  PlanFacts facts;
  facts.exists = [](const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
  };
  facts.availableMemory = [] { return AvailableMemory(); };
  // stat follows symbolic links, so a link and its target give the same pair of device and inode,
  // as do two hard links.
  facts.inode = [](const fs::path& path) -> std::optional<FileIdentity::Inode> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity::Inode{static_cast<uint64_t>(info.st_dev),
                               static_cast<uint64_t>(info.st_ino)};
  };
  // Captures a copy of the inode callback, which therefore has to be assigned before this line.
  facts.identify = [inode = facts.inode](const fs::path& path) {
    // Absolute first: a relative name whose first part does not exist
    // would stay relative ("a.png") while "./a.png" would not.
    std::error_code error;
    FileIdentity identity;
    identity.canonical = fs::weakly_canonical(fs::absolute(path, error), error);
    // When the path cannot be resolved, the name is only tidied as text: "./a/../b.png" becomes
    // "b.png", and links stay unresolved.
    if (error) identity.canonical = path.lexically_normal();
    identity.inode = inode(path);
    return identity;
  };
  facts.cannotWrite = [](const fs::path& folder) -> std::optional<std::string> {
    // Creating a file in a folder takes write and search permission, hence both flags. errno is
    // read straight after the call, before anything can change it.
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    return std::string(std::strerror(errno));
  };
  facts.isFolder = [](const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
  };
  facts.sameFile = [](const fs::path& a, const fs::path& b) {
    std::error_code error;
    // Two existing files are compared by identity, which sees through hard links. If either is
    // missing, only the resolved names can be compared.
    if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
    // Absolute first: a relative name whose first part does not exist
    // would stay relative ("a.png") while "./a.png" would not.
    const fs::path canonicalA = fs::weakly_canonical(fs::absolute(a, error), error);
    if (error) return false;
    const fs::path canonicalB = fs::weakly_canonical(fs::absolute(b, error), error);
    return !error && canonicalA == canonicalB;
  };
  facts.environment = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // A variable that is set but empty is returned as an empty string, which keeps it apart from
    // one that is not set.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // LoadPreset also accepts the bare name of a shipped preset, so this path need not name a file
  // in the current folder.
  facts.loadPreset = [](const fs::path& path) { return LoadPreset(path.string()); };
  facts.findProgram = [](std::string_view name) { return FindProgram(name); };
  facts.imageSize = [](const fs::path& path, imaging::Orientation orientation,
                       const imaging::DecodeLimits& limits) {
    return imaging::ReadImageSize(path, orientation, &limits);
  };
  return facts;
}

// Produces the complete plan or throws at the first problem found. It writes no file itself.
RenderPlan PlanRender(const Runtime& runtime, const RenderOptions& options,
                      const PlanFacts& facts) {
  RenderPlan plan;
  plan.fpsText = std::string(kDefaultFps);
  plan.layerWidth = kDefaultLayerWidth;
  plan.layerHeight = kDefaultLayerHeight;
  plan.savePreset = options.savePreset;
  plan.dryRun = options.dryRun;
  plan.skipExisting = options.skipExisting;
  plan.quiet = options.quiet;
  plan.stats = options.stats;
  // Comes first because the timeline turns frame numbers into evolution with plan.fps.
  PlanRequest(options, plan);
  PlanLayer(options, facts, plan);
  PlanValues(runtime, options, facts, plan);
  // Must follow PlanValues, whose merged values supply the starting evolution and the cycle
  // length.
  Timeline timeline = PlanTimeline(runtime, options, plan);
  try {
    // Done after the timeline, which may have switched Cycle Evolution on, so that the values
    // checked are the ones used.
    runtime.validate(plan.values);
  } catch (const host::InvalidValueError& error) {
    throw UsageError(error.what());
  }
  const ChunkRange chunk = PlanChunk(options, facts, timeline.frames.size());
  PlanOutputs(options, facts, timeline, chunk, plan);
  // Placed after the option checks, so a mistake in the output name is reported before the input
  // image is opened.
  PlanInputSize(facts, plan);
  PlanResources(runtime, facts, plan);
  return plan;
}

// Always throws. Bad input becomes a UsageError and other image failures a RunError, with the
// --input prefix in both cases.
void ThrowInputError(const imaging::ImageError& error, const RenderPlan& plan) {
  std::string message = std::string("--input: ") + error.what();
  // The hint depends on the wording of the image error: if that phrase changes, the message still
  // appears but no longer says where the limit came from.
  if (message.find(" of memory, more than ") != std::string::npos) {
    message += plan.maxMemoryGiven ? " by --max-memory" : " (free memory; --max-memory sets it)";
  }
  if (error.isBadInput()) throw UsageError(message);
  throw RunError(message);
}

// The number of PNG frames that can be waiting to be written at once. Video and standard output
// count none, and a short job no more than it has frames: one job gives at most 1.
std::size_t FramesInFlight(const RenderPlan& plan) {
  if (plan.videoFormat != VideoFormat::kNone || plan.toStandardOutput) return 0;
  return std::min(kPngFramesInFlight, plan.jobs.size());
}

uint64_t FramesMemory(const RenderPlan& plan) {
  // Each side is widened before the multiplication, so the product is computed in 64 bits and not
  // in int32_t.
  const uint64_t frame = uint64_t(plan.layerWidth) * uint64_t(plan.layerHeight) * sizeof(Pixel8);
  // Counted in whole frames: two are always held, sampleWorld adds one, and each frame in flight
  // adds two. One PNG in flight without sampleWorld comes to 2 + 0 + 2 = 4.
  return frame * (2 + (plan.sampleWorld ? 1 : 0) + 2 * FramesInFlight(plan));
}

// Both ends of the range are allowed, so with 0 to 9 the text "9" passes and "10" is refused.
// Callers cast the result to narrower types and rely on `max` to make it fit.
int64_t ParseWholeOption(std::string_view option, const std::string& text, int64_t min,
                         int64_t max) {
  const auto value = ParseInteger(text);
  const std::string allowed = std::to_string(min) + " to " + std::to_string(max);
  if (!value) {
    throw UsageError(std::string(option) + ": " + Quoted(text) + " is not a whole number (" +
                     allowed + ")");
  }
  if (*value < min || *value > max) {
    throw UsageError(std::string(option) + ": " + text + " is outside " + allowed);
  }
  return *value;
}

}  // namespace mosset::app
