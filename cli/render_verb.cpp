/*
 * Renders the frames of a plan one after another and sends them to PNG files or to a video
 * encoder. RunRender turns the options into a plan; RunRenderPlan loads the layer, renders each
 * job through RenderJob and passes the image on. PNGs go to PngSequenceWriter, which saves them in
 * the background, while video frames go to the encoder in order. Interrupts are polled between
 * frames, and PNGs in flight are finished before the exit status is decided. DeclareRenderOptions
 * connects the command line to the RenderOptions that RenderVerb later runs with.
 */
#include "cli/render_verb.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli/errors.h"
#include "cli/frame_list.h"
#include "cli/interrupt.h"
#include "cli/numbers.h"
#include "cli/output_name.h"
#include "cli/preset.h"
#include "cli/progress.h"
#include "cli/verb.h"
#include "cli/video_encoder.h"
#include "mosset/imaging/imaging.h"

namespace mosset::cli {
namespace {

namespace fs = std::filesystem;

// Encodes and writes PNGs as oneTBB tasks while later frames render, so the
// workers stay busy from one frame to the next. At most `limit` frames are
// in flight, to bound memory. The error reported is that of the earliest
// frame that failed; once one has, submit throws it.
class PngSequenceWriter {
 public:
  // A limit of 0 is raised to 1, since submit would otherwise wait for a slot that can never come
  // free.
  PngSequenceWriter(std::size_t limit, imaging::PngWriteOptions options)
      : limit_(std::max<std::size_t>(1, limit)), options_(options) {}
  // The tasks use this object's members, so they must end before it goes, also when an exception
  // leaves the render loop. An error still stored here is dropped.
  ~PngSequenceWriter() { group_.wait(); }
  PngSequenceWriter(const PngSequenceWriter&) = delete;
  PngSequenceWriter& operator=(const PngSequenceWriter&) = delete;

  // Blocks while the limit is reached. Meant for one calling thread: submitted_ is counted outside
  // the lock and slotFree_ wakes a single waiter. The frame waiting for a slot is held on top of
  // those in flight.
  void submit(fs::path file, host::Image frame) {
    const std::size_t index = submitted_++;
    bool failed;
    {
      std::unique_lock lock(mutex_);
      slotFree_.wait(lock, [&] { return inFlight_ < limit_ || failure_; });
      failed = failure_ != nullptr;
      if (!failed) ++inFlight_;
    }
    // Waits for the remaining tasks before throwing, as one of them may still fail with a lower
    // index.
    if (failed) finish();  // throws the failure
    group_.run([this, index, file = std::move(file), frame = std::move(frame)] {
      std::exception_ptr error;
      // Exceptions from saving are kept inside the task: group_.wait() would otherwise rethrow one
      // without regard to frame order, and tasks not yet started would be cancelled.
      try {
        imaging::SavePng(file, frame, options_);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      // Tasks can finish in any order. If index 5 fails first and index 3 after it, 3 replaces 5;
      // had 3 failed first, 5 would be ignored.
      if (error && (!failure_ || index < failedIndex_)) {
        failure_ = error;
        failedIndex_ = index;
      }
      --inFlight_;
      slotFree_.notify_one();
    });
  }
  // Waits for every frame in flight; rethrows the earliest error.
  void finish() {
    group_.wait();
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::size_t limit_;
  imaging::PngWriteOptions options_;
  tbb::task_group group_;
  std::mutex mutex_;
  std::condition_variable slotFree_;
  std::size_t inFlight_ = 0;
  std::size_t submitted_ = 0;
  std::exception_ptr failure_;
  // Has a meaning only while failure_ is set.
  std::size_t failedIndex_ = 0;
};

// Writes the size of the picture it read back into the plan, where the dry run's summary takes it
// from. Without an input, the plan's own size gives the built-in picture.
host::Image LoadLayer(RenderPlan& plan) {
  if (!plan.input) return imaging::MakeDefaultPicture(plan.layerWidth, plan.layerHeight);
  try {
    imaging::DecodeLimits limits;
    if (plan.maxMemory) limits.maxMemoryBytes = *plan.maxMemory;
    host::Image image = imaging::LoadImage(*plan.input, limits, plan.inputOrientation);
    plan.layerWidth = image.width;
    plan.layerHeight = image.height;
    return image;
  } catch (const imaging::ImageError& error) {
    std::string message = std::string("--input: ") + error.what();
    // The cause is recognised by the wording of the error, so this text must stay in step with the
    // image loader's message.
    if (message.find(" of memory, more than ") != std::string::npos) {
      message += plan.maxMemoryGiven ? " by --max-memory" : " (free memory; --max-memory sets it)";
    }
    if (error.isBadInput()) throw UsageError(message);
    throw RunError(message);
  }
}

void PrintDryRun(const RenderPlan& plan, std::ostream& out) {
  std::error_code error;
  for (const FrameJob& job : plan.jobs) {
    out << "frame " << job.frame << " -> " << job.file.string() << "  evolution "
        << FormatFixed16(job.evolutionRaw);
    // The error_code overload keeps a path that cannot be examined from throwing; it then counts
    // as absent.
    if (plan.skipExisting && fs::exists(job.file, error)) out << "  (exists, would be skipped)";
    out << "\n";
  }
  out << plan.jobs.size() << " frame" << (plan.jobs.size() == 1 ? "" : "s") << ", "
      << plan.layerWidth << " x " << plan.layerHeight << " pixels, nothing rendered (--dry-run)\n";
}

}  // namespace

// Each frame starts from a copy of the plan's values and changes only the evolution, so nothing
// set for one frame carries over into the values of the next.
host::Image RenderJob(Runtime& runtime, const RenderPlan& plan, const FrameJob& job,
                      const host::Image& layer) {
  ParamValues values = plan.values;
  values.setRaw(plan.evolutionIndex, job.evolutionRaw);
  host::Image frame(layer.width, layer.height);  // zero-filled, like a fresh output world
  const int32_t status = runtime.render(values, plan.request, layer, frame);
  if (status != 0) {
    throw RunError("frame " + std::to_string(job.frame) +
                   ": the module's render failed with code " + std::to_string(status));
  }
  return frame;
}

int RunRender(Runtime& runtime, const RenderOptions& options, std::ostream& out,
              std::ostream& err) {
  return RunRenderPlan(runtime, PlanRender(runtime, options, SystemFacts()), out, err);
}

// Takes the plan by value because it fills in the ffmpeg path, the layer size and the video size
// as it goes.
int RunRenderPlan(Runtime& runtime, RenderPlan plan, std::ostream& out, std::ostream& err) {
  if (plan.videoFormat != VideoFormat::kNone) {
    // Looked up before the layer is loaded, so a missing encoder is reported without decoding the
    // input first. This applies to a dry run too.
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

  // Comes after LoadLayer, so that the summary has the real size of the input, and before
  // SavePresetFile, so that a dry run saves no preset.
  if (plan.dryRun) {
    if (plan.chunkNote) out << *plan.chunkNote << "\n";
    PrintDryRun(plan, out);
    return kExitSuccess;
  }
  if (plan.savePreset) {
    SavePresetFile(*plan.savePreset, MakePreset(runtime, plan.values));
    if (!plan.quiet) err << "saved the preset " << plan.savePreset->string() << "\n";
  }
  if (!plan.output) return kExitSuccess;
  // A chunk note ends the run with success before any frame is rendered, but after the preset was
  // saved.
  if (plan.chunkNote) {
    if (!plan.quiet) err << "mosset: " << *plan.chunkNote << "\n";
    return kExitSuccess;
  }

  std::error_code error;
  const bool videoOut = plan.videoFormat != VideoFormat::kNone;
  // A video is skipped as a whole, whereas PNGs are checked one by one in the loop.
  if (videoOut && plan.skipExisting && fs::exists(plan.video.output, error)) {
    if (!plan.quiet) err << plan.video.output.string() << " exists, skipped\n";
    return kExitSuccess;
  }
  if (videoOut && OutputFormatOf(plan.videoFormat)->evenSize &&
      (layer.width % 2 != 0 || layer.height % 2 != 0) && !plan.quiet) {
    err << "note: H.264 needs an even width and height; the video is padded by one pixel\n";
  }

  // With 0 the runtime keeps the thread setting it has.
  if (plan.threads > 0) runtime.setThreads(plan.threads);
  const InterruptGuard interruptGuard;
  // Descriptor 2 is standard error, so the style chosen fits only if err writes there.
  ProgressReporter progress(ChooseProgressStyle(plan.quiet, 2), err, plan.jobs.size());
  std::optional<VideoEncoder> video;
  if (videoOut) video.emplace(plan.video);
  // Frames in flight share the workers with the render of the next frame;
  // four keep every core busy at 1080p and bound memory to four frames.
  PngSequenceWriter pngWriter(4, plan.png);
  // Multiplied as double, since the product might not fit an int. At 1920 x 1080, a frame of 4 ms
  // takes 4,000,000 / 2,073,600 = 1.93 ns/pixel.
  const double pixels = static_cast<double>(layer.width) * layer.height;

  for (const FrameJob& job : plan.jobs) {
    // Polled before a frame starts, so the frame under way is rendered to its end first.
    if (InterruptGuard::requested() != 0) break;
    if (!videoOut && plan.skipExisting && fs::exists(job.file, error)) {
      progress.frameSkipped(job.frame, job.file);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    host::Image frame = RenderJob(runtime, plan, job, layer);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (plan.stats) {
      progress.note(out, "frame " + std::to_string(job.frame) + ": " +
                             FormatDecimal(seconds * 1e3, 3) + " ms, " +
                             FormatDecimal(seconds * 1e9 / pixels, 2) + " ns/pixel");
    }
    if (video) {
      if (!video->writeFrame(frame)) break;  // stop requested while ffmpeg stalled
    } else {
      // Returns once the frame is queued, so frameDone below also counts frames whose PNG is still
      // being saved. A write error shows up in a later submit or in finish.
      pngWriter.submit(job.file, std::move(frame));
    }
    progress.frameDone(job.frame, job.file, seconds);
  }
  try {
    // Runs before the interrupt is looked at: PNGs already queued are still saved after a stop,
    // and a failed write takes precedence over the interrupted status.
    pngWriter.finish();
  } catch (const imaging::ImageError& error) {
    throw RunError(error.what());
  }

  if (const int signal = InterruptGuard::requested(); signal != 0) {
    if (video) video->abandon();
    progress.finish();
    err << "mosset: interrupted; " << progress.framesDone() << " of " << plan.jobs.size()
        << " frames finished" << (video ? ", the video was not written" : "") << "\n";
    // Other signals give the shell's usual status of 128 plus the signal number: SIGTERM, 15,
    // gives 143.
    return signal == SIGINT ? kExitInterrupted : 128 + signal;
  }
  if (video && !video->finish()) {
    progress.finish();
    const int signal = InterruptGuard::requested();
    err << "mosset: interrupted while ffmpeg finished; the video was not written\n";
    return signal == SIGINT ? kExitInterrupted : 128 + signal;
  }
  progress.finish();
  if (!plan.quiet) {
    const double elapsed = progress.elapsedSeconds();
    err << plan.jobs.size() << " frame" << (plan.jobs.size() == 1 ? "" : "s") << " in "
        << FormatDecimal(elapsed, 2) << " s -> " << plan.output->path().string() << "\n";
  }
  return kExitSuccess;
}

namespace {

// Adds the registry's name and details for the parameter when it is found there; otherwise the
// purpose stands alone.
std::string ParamHelp(const ParamOption& option, const Runtime* registry) {
  std::string text = ParamPurpose(option, registry);
  const ParamInfo* param = FindParam(registry, option.id);
  if (param != nullptr) text += "\n[" + DisplayName(*param) + ": " + ParamDetails(*param) + "]";
  return text;
}

}  // namespace

void DeclareRenderOptions(VerbOptions& o, const Runtime* registry, RenderOptions& r) {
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
  const auto paramOptions = ParamOptions();
  // Sized before the loop because its elements are bound one by one, and a later resize could move
  // them. Entry i belongs to entry i of ParamOptions().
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
  o.text("--quality", r.quality, "high|draft", "render quality of the request (default high)");
  o.text("--downsample", r.downsample, "NUM/DEN",
         "horizontal downsampling of the request (default 1/1)");
  // hardware_concurrency may return 0 when the count is unknown; the help then says 1.
  o.text("--threads", r.threads, "N",
         "workers of the pixel iteration (default: all " +
             std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " cores)");
  o.text("--frames", r.frames, "LIST",
         "frames to render: 7, 0-99, 0-99:5 or a comma list (default 0; 0 to N-1 with --loop "
         "N)");
  o.text("--fps", r.fps, "F", "frames per second (default " + std::string(kDefaultFps) + ")");
  o.text("--evolution-speed", r.evolutionSpeed, "DEG",
         "evolution degrees added per second (default 0)");
  o.text("--loop", r.loop, "N",
         "an N-frame seamless loop: turns Cycle Evolution on and sets the speed so that frame "
         "N equals frame 0");
  o.text("--chunk-size", r.chunkSize, "K", "render one chunk of K frames of the list (farms)");
  o.text("--chunk-index", r.chunkIndex, "I", "which chunk, from 0");
  o.text("--chunk-index-env", r.chunkIndexEnv, "VAR",
         "take the chunk index from an environment variable (SLURM_ARRAY_TASK_ID, "
         "JOB_COMPLETION_INDEX)");
  o.text("--preset", r.preset, "FILE.json", "load parameter values; options override them");
  o.text("--save-preset", r.savePreset, "FILE.json", "write the parameter values in effect");
  o.text("--png-compression", r.pngCompression, "0-9",
         "zlib level of PNG outputs: 0 fastest, 9 smallest (default " +
             std::to_string(imaging::PngWriteOptions{}.compressionLevel) + ")");
  o.text("--ffmpeg-args", r.ffmpegArgs, "\"ARGS\"",
         "extra ffmpeg output options for video outputs");
  o.text("--input-orientation", r.inputOrientation, "upright|raw",
         "JPEG inputs: turn them as their EXIF orientation says (upright, the default) or keep "
         "the pixels as stored (raw)");
  o.text("--max-memory", r.maxMemory, "SIZE",
         "memory the run may take, such as 512M or 4G; more is refused before it is used "
         "(default: the memory available when the run starts)");
  o.flag("--dry-run", r.dryRun, "print the frames and file names, render nothing");
  o.flag("--skip-existing", r.skipExisting,
         "leave frames whose file exists alone (resumes an interrupted sequence)");
  o.flag("-q,--quiet", r.quiet, "no progress or summary");
  o.flag("--stats", r.stats, "print the time of each frame's render command (ms, ns per pixel)");
}

namespace {

// declare must come before run: it ties the command line to options_, which run then reads.
class RenderVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"render", "render frames to PNG files or a video",
            "mosset render [options] -o FILE.png|NAME_####.png|FILE.mp4"};
  }

  void declare(VerbOptions& o, const Runtime* registry) override {
    DeclareRenderOptions(o, registry, options_);
  }

  int run(Runtime& runtime, std::ostream& out, std::ostream& err) override {
    return RunRender(runtime, options_, out, err);
  }

 private:
  RenderOptions options_;
};

}  // namespace

std::unique_ptr<Verb> MakeRenderVerb() {
  return std::make_unique<RenderVerb>();
}

}  // namespace mosset::cli
