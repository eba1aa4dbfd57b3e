#include "cli/render_verb.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <ostream>
#include <thread>

#include "cli/errors.h"
#include "cli/frame_list.h"
#include "cli/interrupt.h"
#include "cli/numbers.h"
#include "cli/output_name.h"
#include "cli/preset.h"
#include "cli/progress.h"
#include "cli/video_encoder.h"
#include "mosset/imaging/imaging.h"

namespace mosset::cli {
namespace {

namespace fs = std::filesystem;

constexpr ParamOption kParamOptions[] = {
    {"--pattern", registered::kPattern, "NAME|N",
     "pattern kind, by name (\"Crystals HQ\", crystals-hq) or menu number"},
    {"--invert", registered::kInvert, "[on|off]", "invert the pattern", true},
    {"--contrast,--sharpness", registered::kContextualSlider, "X",
     "contrast, or sharpness for the Plates and Crystallize kinds"},
    {"--overflow", registered::kOverflow, "MODE",
     "how grey levels past the ends are mapped (clip, soft-clamp, wrap-back)"},
    {"--disperse", registered::kDisperse, "X",
     "how far feature points stray from their cell centres"},
    {"--size", registered::kSize, "X", "cell size in layer pixels"},
    {"--offset", registered::kOffset, "X,Y", "pattern origin in layer pixels"},
    {"--tiling", registered::kEnableTiling, "[on|off]",
     "repeat the pattern every Cells Horizontal x Cells Vertical cells", true},
    {"--cells-horizontal", registered::kCellsHorizontal, "N", "tile width in cells"},
    {"--cells-vertical", registered::kCellsVertical, "N", "tile height in cells"},
    {"--evolution", registered::kEvolution, "DEG", "evolution angle in degrees, at frame 0"},
    {"--cycle-evolution", registered::kCycleEvolution, "[on|off]",
     "make the evolution repeat after whole revolutions", true},
    {"--cycle", registered::kCycleRevolutions, "N",
     "revolutions after which the evolution repeats"},
    {"--seed", registered::kRandomSeed, "N", "random seed"},
};

constexpr int kMaxThreads = 4096;
constexpr double kMaxFps = 1000.0;

std::string MainName(std::string_view names) {
  return std::string(names.substr(0, names.find(',')));
}

int64_t ParseWhole(std::string_view option, const std::string& text, int64_t min, int64_t max) {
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

double ParseNumber(std::string_view option, const std::string& text) {
  const auto value = ParseDecimal(text);
  if (!value) throw UsageError(std::string(option) + ": " + Quoted(text) + " is not a number");
  return *value;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
  const fs::path canonicalA = fs::weakly_canonical(a, error);
  const fs::path canonicalB = fs::weakly_canonical(b, error);
  return !error && canonicalA == canonicalB;
}

fs::path FolderOf(const fs::path& file) {
  return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

void RequireFolder(std::string_view option, const fs::path& file) {
  std::error_code error;
  if (!fs::is_directory(FolderOf(file), error)) {
    throw UsageError(std::string(option) + ": the folder " + Quoted(FolderOf(file).string()) +
                     " of " + Quoted(file.string()) + " does not exist");
  }
}

std::string LowerExtension(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// One frame to render: its number, its evolution and where it goes.
struct FrameJob {
  int64_t frame = 0;
  int32_t evolutionRaw = 0;
  fs::path file;
};

// Encodes and writes PNGs on worker threads while later frames render. PNG
// compression can take longer than a render, so frames are kept in flight;
// at most `limit` of them, to bound memory.
class PngSequenceWriter {
 public:
  PngSequenceWriter(std::size_t limit, imaging::PngWriteOptions options)
      : limit_(std::max<std::size_t>(1, limit)), options_(options) {}
  ~PngSequenceWriter() {
    for (auto& write : inFlight_) write.wait();
  }
  void submit(fs::path file, host::Image frame) {
    if (inFlight_.size() >= limit_) waitForOldest();
    inFlight_.push_back(
        std::async(std::launch::async, [this, file = std::move(file), frame = std::move(frame)] {
          imaging::SavePng(file, frame, options_);
        }));
  }
  // Waits for every frame in flight; rethrows the first error.
  void finish() {
    while (!inFlight_.empty()) waitForOldest();
  }

 private:
  void waitForOldest() {
    std::future<void> oldest = std::move(inFlight_.front());
    inFlight_.pop_front();
    oldest.get();
  }

  std::size_t limit_;
  imaging::PngWriteOptions options_;
  std::deque<std::future<void>> inFlight_;
};

// Everything `render` will do, fully checked.
struct RenderPlan {
  ParamValues values;
  std::size_t evolutionIndex = 0;
  host::RenderRequest request;
  int threads = 0;
  imaging::PngWriteOptions png;
  double fps = 30;
  std::string fpsText{kDefaultFps};
  std::vector<FrameJob> jobs;  // the frames of this run (this chunk)
  std::optional<std::string> chunkNote;
  std::optional<OutputName> output;
  VideoFormat videoFormat = VideoFormat::kNone;
  VideoSettings video;
  std::optional<fs::path> input;
  int32_t layerWidth = kDefaultLayerWidth;
  int32_t layerHeight = kDefaultLayerHeight;
};

void ApplyParamOptions(const Runtime& runtime, const RenderOptions& options, ParamValues& values) {
  for (std::size_t i = 0; i < std::size(kParamOptions) && i < options.params.size(); ++i) {
    if (!options.params[i]) continue;
    const ParamOption& option = kParamOptions[i];
    const ParamInfo& param = RequireParam(runtime, option.registered);
    try {
      SetFromText(values, param, *options.params[i]);
    } catch (const ValueError& error) {
      throw UsageError(MainName(option.names) + ": " + error.what());
    }
  }
}

const std::optional<std::string>& ParamText(const RenderOptions& options,
                                            std::string_view registeredName) {
  static const std::optional<std::string> kNone;
  for (std::size_t i = 0; i < std::size(kParamOptions) && i < options.params.size(); ++i) {
    if (kParamOptions[i].registered == registeredName) return options.params[i];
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
    plan.threads = static_cast<int>(ParseWhole("--threads", *options.threads, 1, kMaxThreads));
  }
  if (options.pngCompression) {
    plan.png.compressionLevel =
        static_cast<int>(ParseWhole("--png-compression", *options.pngCompression, 0, 9));
  }
  if (options.fps) {
    plan.fps = ParseNumber("--fps", *options.fps);
    if (!(plan.fps > 0 && plan.fps <= kMaxFps)) {
      throw UsageError("--fps: " + *options.fps + " is outside 0 (exclusive) to 1000");
    }
    plan.fpsText = *options.fps;
  }
}

void PlanLayer(const RenderOptions& options, RenderPlan& plan) {
  if (options.input && (options.width || options.height)) {
    throw UsageError(std::string(options.width ? "--width" : "--height") +
                     ": the layer takes the size of --input; give one or the other");
  }
  const int64_t maxSide = imaging::kMaxImageDimension;
  if (options.width) {
    plan.layerWidth = static_cast<int32_t>(ParseWhole("--width", *options.width, 1, maxSide));
  }
  if (options.height) {
    plan.layerHeight = static_cast<int32_t>(ParseWhole("--height", *options.height, 1, maxSide));
  }
  if (options.input) {
    plan.input = fs::path(*options.input);
    std::error_code error;
    if (!fs::exists(*plan.input, error)) {
      throw UsageError("--input: " + Quoted(*options.input) + " does not exist");
    }
  }
}

// Parameter values: the registered defaults, then the preset, then options.
void PlanValues(const Runtime& runtime, const RenderOptions& options, RenderPlan& plan) {
  plan.values = runtime.defaults();
  if (options.preset) {
    ApplyPreset(runtime, LoadPresetFile(*options.preset), plan.values,
                "--preset " + Quoted(*options.preset));
  }
  ApplyParamOptions(runtime, options, plan.values);
}

// The frames of the whole list and the evolution of each.
struct Timeline {
  std::vector<int64_t> frames;
  std::vector<int32_t> evolutionRaw;
};

Timeline PlanTimeline(const Runtime& runtime, const RenderOptions& options, RenderPlan& plan) {
  const ParamInfo& evolution = RequireParam(runtime, registered::kEvolution);
  plan.evolutionIndex = static_cast<std::size_t>(evolution.index);
  // The option's own decimal, not its rounded raw value, so that a frame's
  // evolution is rounded once.
  const auto& evolutionText = ParamText(options, registered::kEvolution);
  const double start = evolutionText ? *ParseDecimal(*evolutionText)
                                     : FromFixed16(plan.values.raw(plan.evolutionIndex));
  double speed =
      options.evolutionSpeed ? ParseNumber("--evolution-speed", *options.evolutionSpeed) : 0.0;

  Timeline timeline;
  if (options.loop) {
    const auto loopFrames =
        ParseWhole("--loop", *options.loop, 1, static_cast<int64_t>(kMaxFrameCount));
    if (options.evolutionSpeed) {
      throw UsageError("--evolution-speed: --loop chooses the speed; give one or the other");
    }
    const ParamInfo& cycleEvolution = RequireParam(runtime, registered::kCycleEvolution);
    const auto& cycleText = ParamText(options, registered::kCycleEvolution);
    if (cycleText && RawFromText(cycleEvolution, *cycleText) == 0) {
      throw UsageError("--cycle-evolution: off cannot loop; --loop turns Cycle Evolution on");
    }
    plan.values.setRaw(static_cast<std::size_t>(cycleEvolution.index), 1);
    // Frame N lands exactly `revolutions` turns after frame 0, where the
    // cycled evolution repeats.
    const ParamInfo& cycle = RequireParam(runtime, registered::kCycleRevolutions);
    const double revolutions = plan.values.raw(static_cast<std::size_t>(cycle.index));
    speed = revolutions * 360.0 * plan.fps / static_cast<double>(loopFrames);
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
    timeline.frames.push_back(0);
  }

  // Every frame of the list, not only this chunk's, so that all chunks of a
  // farm job agree on whether the job is valid.
  for (const int64_t frame : timeline.frames) {
    const double degrees = EvolutionAtFrame(start, speed, plan.fps, frame);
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
ChunkRange PlanChunk(const RenderOptions& options, std::size_t listSize, RenderPlan& plan) {
  if (options.chunkIndex && options.chunkIndexEnv) {
    throw UsageError("--chunk-index-env: give --chunk-index or --chunk-index-env, not both");
  }
  if (!options.chunkSize) {
    if (options.chunkIndex || options.chunkIndexEnv) {
      throw UsageError(std::string(options.chunkIndex ? "--chunk-index" : "--chunk-index-env") +
                       ": needs --chunk-size K");
    }
    return {0, listSize};
  }
  const auto size =
      ParseWhole("--chunk-size", *options.chunkSize, 1, static_cast<int64_t>(kMaxFrameCount));
  constexpr int64_t kMaxIndex = std::numeric_limits<int64_t>::max();
  int64_t index = 0;
  if (options.chunkIndex) {
    index = ParseWhole("--chunk-index", *options.chunkIndex, 0, kMaxIndex);
  } else if (options.chunkIndexEnv) {
    const char* value = std::getenv(options.chunkIndexEnv->c_str());
    if (value == nullptr) {
      throw UsageError("--chunk-index-env: the environment variable " + *options.chunkIndexEnv +
                       " is not set");
    }
    index = ParseWhole("--chunk-index-env " + *options.chunkIndexEnv, value, 0, kMaxIndex);
  } else {
    throw UsageError("--chunk-size: needs --chunk-index I or --chunk-index-env VAR");
  }
  const ChunkRange chunk =
      ChunkOfList(listSize, static_cast<uint64_t>(size), static_cast<uint64_t>(index));
  if (chunk.empty()) {
    plan.chunkNote = "chunk " + std::to_string(index) + " (" + std::to_string(size) +
                     " frames each) is past the end of the " + std::to_string(listSize) +
                     "-frame list: nothing to render";
  }
  return chunk;
}

void PlanOutputs(const RenderOptions& options, const Timeline& timeline, ChunkRange chunk,
                 RenderPlan& plan) {
  if (options.savePreset) RequireFolder("--save-preset", *options.savePreset);
  if (!options.output) {
    if (options.savePreset) return;  // only the preset is wanted
    throw UsageError(
        "-o: an output is required: FILE.png, a sequence such as cells_####.png, or a "
        "video (.mp4, .mov, .webm, .gif)");
  }
  try {
    plan.output = OutputName::Parse(*options.output);
  } catch (const ValueError& error) {
    throw UsageError(std::string("-o: ") + error.what());
  }
  const fs::path& path = plan.output->path();
  const std::string quoted = Quoted(path.string());
  plan.videoFormat = VideoFormatOf(path);
  const bool video = plan.videoFormat != VideoFormat::kNone;
  if (!video && LowerExtension(path) != ".png") {
    throw UsageError("-o: " + quoted +
                     " is neither a PNG file (.png) nor a video (.mp4, .mov, .webm, .gif)");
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
  if (!video && !plan.output->numbered() && timeline.frames.size() > 1) {
    throw UsageError("-o: " + std::to_string(timeline.frames.size()) +
                     " frames need a frame number in " + quoted +
                     ", e.g. cells_####.png or cells_%04d.png");
  }
  if (!video && options.ffmpegArgs) {
    throw UsageError("--ffmpeg-args: applies to video outputs (.mp4, .mov, .webm, .gif) only");
  }
  RequireFolder("-o", path);

  for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
    FrameJob job{timeline.frames[i], timeline.evolutionRaw[i],
                 plan.output->forFrame(timeline.frames[i])};
    if (plan.input && SameFile(*plan.input, job.file)) {
      throw UsageError("-o: " + Quoted(job.file.string()) + " would overwrite the input");
    }
    plan.jobs.push_back(std::move(job));
  }

  if (video) {
    plan.video.output = path;
    plan.video.format = plan.videoFormat;
    plan.video.framesPerSecond = plan.fpsText;
    if (options.ffmpegArgs) {
      try {
        plan.video.extraOutputArgs = SplitWords(*options.ffmpegArgs);
      } catch (const ValueError& error) {
        throw UsageError(std::string("--ffmpeg-args: ") + error.what());
      }
    }
  }
}

// Checks every option and works out everything the run will do; nothing is
// rendered or written here.
RenderPlan PlanRender(const Runtime& runtime, const RenderOptions& options) {
  RenderPlan plan;
  PlanRequest(options, plan);
  PlanLayer(options, plan);
  PlanValues(runtime, options, plan);
  const Timeline timeline = PlanTimeline(runtime, options, plan);
  try {
    runtime.validate(plan.values);
  } catch (const host::InvalidValueError& error) {
    throw UsageError(error.what());
  }
  const ChunkRange chunk = PlanChunk(options, timeline.frames.size(), plan);
  PlanOutputs(options, timeline, chunk, plan);
  return plan;
}

host::Image LoadLayer(RenderPlan& plan) {
  if (!plan.input) return imaging::MakeDefaultPicture(plan.layerWidth, plan.layerHeight);
  try {
    host::Image image = imaging::LoadImage(*plan.input);
    plan.layerWidth = image.width;
    plan.layerHeight = image.height;
    return image;
  } catch (const imaging::ImageError& error) {
    if (error.isBadInput()) throw UsageError(std::string("--input: ") + error.what());
    throw RunError(std::string("--input: ") + error.what());
  }
}

void PrintDryRun(const RenderPlan& plan, const RenderOptions& options, std::ostream& out) {
  std::error_code error;
  for (const FrameJob& job : plan.jobs) {
    out << "frame " << job.frame << " -> " << job.file.string() << "  evolution "
        << FormatFixed16(job.evolutionRaw);
    if (options.skipExisting && fs::exists(job.file, error)) out << "  (exists, would be skipped)";
    out << "\n";
  }
  out << plan.jobs.size() << " frame" << (plan.jobs.size() == 1 ? "" : "s") << ", "
      << plan.layerWidth << " x " << plan.layerHeight << " pixels, nothing rendered (--dry-run)\n";
}

}  // namespace

std::span<const ParamOption> RenderParamOptions() {
  return kParamOptions;
}

FramePlan PlanFrame(const Runtime& runtime, const RenderOptions& options, bool layerGiven) {
  const auto refuse = [](bool given, const char* option) {
    if (given)
      throw UsageError(std::string(option) + ": not available here; no file is read or written");
  };
  refuse(options.input.has_value(), "--input");
  refuse(options.output.has_value(), "-o");
  refuse(options.preset.has_value(), "--preset");
  refuse(options.savePreset.has_value(), "--save-preset");
  if (layerGiven && (options.width || options.height)) {
    throw UsageError(std::string(options.width ? "--width" : "--height") +
                     ": the layer takes the size of --input; give one or the other");
  }
  RenderPlan plan;
  PlanRequest(options, plan);
  PlanLayer(options, plan);
  PlanValues(runtime, options, plan);
  const Timeline timeline = PlanTimeline(runtime, options, plan);
  try {
    runtime.validate(plan.values);
  } catch (const host::InvalidValueError& error) {
    throw UsageError(error.what());
  }
  if (timeline.frames.size() != 1) {
    throw UsageError("--frames: " + std::to_string(timeline.frames.size()) +
                     " frames given; one frame is rendered at a time here");
  }
  FramePlan frame{plan.values, plan.values,     plan.request,
                  plan.png,    plan.layerWidth, plan.layerHeight};
  frame.frameValues.setRaw(plan.evolutionIndex, timeline.evolutionRaw.front());
  return frame;
}

host::Image RenderFrame(Runtime& runtime, const ParamValues& values,
                        const host::RenderRequest& request, const host::Image& layer) {
  host::Image frame(layer.width, layer.height);  // zero-filled, like a fresh output world
  const int32_t status = runtime.render(values, request, layer, frame);
  if (status != 0) {
    throw RunError("the module's render failed with code " + std::to_string(status));
  }
  return frame;
}

double EvolutionAtFrame(double start, double speed, double fps, int64_t frame) {
  return start + speed * (static_cast<double>(frame) / fps);
}

int RunRender(Runtime& runtime, const RenderOptions& options, std::ostream& out,
              std::ostream& err) {
  RenderPlan plan = PlanRender(runtime, options);
  if (plan.videoFormat != VideoFormat::kNone) {
    const auto ffmpeg = FindProgram("ffmpeg");
    if (!ffmpeg) {
      throw RunError("-o " + Quoted(plan.output->path().string()) +
                     ": video output needs the ffmpeg program, which is not on PATH; install it "
                     "or write PNG frames (name_####.png)");
    }
    plan.video.ffmpeg = *ffmpeg;
  }
  const host::Image layer = LoadLayer(plan);
  plan.video.width = layer.width;
  plan.video.height = layer.height;

  if (options.dryRun) {
    if (plan.chunkNote) out << *plan.chunkNote << "\n";
    PrintDryRun(plan, options, out);
    return kExitSuccess;
  }
  if (options.savePreset) {
    SavePresetFile(*options.savePreset, MakePreset(runtime, plan.values));
    if (!options.quiet) err << "saved the preset " << *options.savePreset << "\n";
  }
  if (!plan.output) return kExitSuccess;
  if (plan.chunkNote) {
    if (!options.quiet) err << "mosset: " << *plan.chunkNote << "\n";
    return kExitSuccess;
  }

  std::error_code error;
  const bool videoOut = plan.videoFormat != VideoFormat::kNone;
  if (videoOut && options.skipExisting && fs::exists(plan.video.output, error)) {
    if (!options.quiet) err << plan.video.output.string() << " exists, skipped\n";
    return kExitSuccess;
  }
  if (videoOut && plan.videoFormat == VideoFormat::kMp4 &&
      (layer.width % 2 != 0 || layer.height % 2 != 0) && !options.quiet) {
    err << "note: H.264 needs an even width and height; the video is padded by one pixel\n";
  }

  if (plan.threads > 0) runtime.setThreads(plan.threads);
  const InterruptGuard interruptGuard;
  ProgressReporter progress(ChooseProgressStyle(options.quiet, 2), err, plan.jobs.size());
  std::optional<VideoEncoder> video;
  if (videoOut) video.emplace(plan.video);
  // Two frames in flight, each deflated on half the cores: the encoder of
  // one frame overlaps the render of the next without swamping it.
  plan.png.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  PngSequenceWriter pngWriter(2, plan.png);
  const double pixels = static_cast<double>(layer.width) * layer.height;

  for (const FrameJob& job : plan.jobs) {
    if (InterruptGuard::requested() != 0) break;
    if (!videoOut && options.skipExisting && fs::exists(job.file, error)) {
      progress.frameSkipped(job.frame, job.file);
      continue;
    }
    ParamValues values = plan.values;
    values.setRaw(plan.evolutionIndex, job.evolutionRaw);
    const auto start = std::chrono::steady_clock::now();
    host::Image frame;
    try {
      frame = RenderFrame(runtime, values, plan.request, layer);
    } catch (const RunError& error) {
      throw RunError("frame " + std::to_string(job.frame) + ": " + error.what());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (options.stats) {
      progress.note(out, "frame " + std::to_string(job.frame) + ": " +
                             FormatDecimal(seconds * 1e3, 3) + " ms, " +
                             FormatDecimal(seconds * 1e9 / pixels, 2) + " ns/pixel");
    }
    if (video) {
      video->writeFrame(frame);
    } else {
      pngWriter.submit(job.file, std::move(frame));
    }
    progress.frameDone(job.frame, job.file, seconds);
  }
  try {
    pngWriter.finish();
  } catch (const imaging::ImageError& error) {
    throw RunError(error.what());
  }

  if (const int signal = InterruptGuard::requested(); signal != 0) {
    if (video) video->abandon();
    progress.finish();
    err << "mosset: interrupted; " << progress.framesDone() << " of " << plan.jobs.size()
        << " frames finished" << (video ? ", the video was not written" : "") << "\n";
    return signal == SIGINT ? kExitInterrupted : 128 + signal;
  }
  if (video) video->finish();
  progress.finish();
  if (!options.quiet) {
    const double elapsed = progress.elapsedSeconds();
    err << plan.jobs.size() << " frame" << (plan.jobs.size() == 1 ? "" : "s") << " in "
        << FormatDecimal(elapsed, 2) << " s -> " << plan.output->path().string() << "\n";
  }
  return kExitSuccess;
}

}  // namespace mosset::cli
