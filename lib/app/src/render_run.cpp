#include "mosset/app/render_run.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <utility>

#include "mosset/app/frame_list.h"
#include "mosset/app/interrupt.h"
#include "mosset/app/memory.h"
#include "mosset/app/output_name.h"
#include "mosset/app/preset.h"
#include "mosset/app/progress.h"
#include "mosset/app/video_encoder.h"
#include "mosset/imaging/imaging.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"

namespace mosset::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPngFramesInFlight = 4;

// Encodes and writes PNGs as oneTBB tasks while later frames render, so the
// workers stay busy from one frame to the next. At most `limit` frames are
// in flight, to bound memory. The error reported is that of the earliest
// frame that failed; once one has, submit throws it. Frames are reported to
// `written`, in order and on the calling thread, once their file is in place.
class PngSequenceWriter {
 public:
  using Written = std::function<void(const FrameJob& job, double renderSeconds)>;
  PngSequenceWriter(std::size_t limit, imaging::PngWriteOptions options, Written written)
      : limit_(std::max<std::size_t>(1, limit)), encoder_(options), report_(std::move(written)) {}
  ~PngSequenceWriter() { group_.wait(); }
  PngSequenceWriter(const PngSequenceWriter&) = delete;
  PngSequenceWriter& operator=(const PngSequenceWriter&) = delete;

  void submit(FrameJob job, host::Image frame, double renderSeconds) {
    const std::size_t index = submitted_++;
    fs::path file = job.file;
    pending_.push_back({index, std::move(job), renderSeconds});
    bool failed;
    {
      std::unique_lock lock(mutex_);
      slotFree_.wait(lock, [&] { return inFlight_ < limit_ || failure_; });
      failed = failure_ != nullptr;
      if (!failed) ++inFlight_;
    }
    if (failed) finish();  // throws the failure
    // Held by pointer: the task is called as const, and the frame moves on.
    auto held = std::make_shared<host::Image>(std::move(frame));
    group_.run([this, index, file = std::move(file), held] {
      std::exception_ptr error;
      try {
        imaging::SavePng(file, *held, encoder_);
      } catch (...) {
        error = std::current_exception();
      }
      // Cleared here, on the worker, so the next render finds it ready.
      std::fill(held->pixels.begin(), held->pixels.end(), Pixel8{});
      std::lock_guard lock(mutex_);
      if (error && (!failure_ || index < failedIndex_)) {
        failure_ = error;
        failedIndex_ = index;
      }
      if (!error) written_.insert(index);
      spareFrames_.push_back(std::move(*held));
      --inFlight_;
      slotFree_.notify_one();
    });
    reportWritten();
  }
  // A frame whose task has ended, to render the next one into (its pages
  // are already touched), or an empty image.
  host::Image spareFrame() {
    std::lock_guard lock(mutex_);
    if (spareFrames_.empty()) return {};
    host::Image frame = std::move(spareFrames_.back());
    spareFrames_.pop_back();
    return frame;
  }
  // Waits for every frame in flight; rethrows the earliest error.
  void finish() {
    group_.wait();
    reportWritten();
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Pending {
    std::size_t index;
    FrameJob job;
    double renderSeconds;
  };
  // The frames at the front whose files are in place, in submission order.
  void reportWritten() {
    std::vector<Pending> ready;
    {
      std::lock_guard lock(mutex_);
      while (!pending_.empty() && written_.erase(pending_.front().index) > 0) {
        ready.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
    }
    for (const Pending& frame : ready) report_(frame.job, frame.renderSeconds);
  }

  std::size_t limit_;
  // Shared by the frames in flight, so strip buffers and compressors are
  // allocated for the first frames only.
  imaging::PngEncoder encoder_;
  Written report_;
  tbb::task_group group_;
  std::mutex mutex_;
  std::condition_variable slotFree_;
  std::size_t inFlight_ = 0;
  std::size_t submitted_ = 0;
  std::exception_ptr failure_;
  std::size_t failedIndex_ = 0;
  std::deque<Pending> pending_;           // submitted, not yet reported (this thread only)
  std::set<std::size_t> written_;         // whose write succeeded, under mutex_
  std::vector<host::Image> spareFrames_;  // written, under mutex_
};

// A frame file an earlier run left counts as done only when it is a whole
// PNG of this layer's size: its header names the size and it ends with the
// IEND chunk. A cut or empty file is rendered again.
bool IsCompleteFrame(const fs::path& file, int32_t width, int32_t height) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return false;
  const auto size = fs::file_size(file, error);
  constexpr std::size_t kHead = 8 + 8 + 13, kTail = 12;
  if (error || size < kHead + kTail) return false;
  std::ifstream in(file, std::ios::binary);
  unsigned char head[kHead], tail[kTail];
  in.read(reinterpret_cast<char*>(head), kHead);
  in.seekg(static_cast<std::streamoff>(size - kTail));
  in.read(reinterpret_cast<char*>(tail), kTail);
  if (!in) return false;
  static constexpr unsigned char kStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                               0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  static constexpr unsigned char kEnd[kTail] = {0,   0,   0,    0,    'I',  'E',
                                                'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  const auto bigEndian = [&](int at) {
    return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) |
           (uint32_t{head[at + 2]} << 8) | uint32_t{head[at + 3]};
  };
  return std::memcmp(head, kStart, sizeof kStart) == 0 && std::memcmp(tail, kEnd, kTail) == 0 &&
         bigEndian(16) == static_cast<uint32_t>(width) &&
         bigEndian(20) == static_cast<uint32_t>(height);
}

// Temporaries of earlier runs that were killed: ".NAME.tmp-PID-N" (PNG
// frames) and ".STEM.partial-PID.EXT" (videos). One is removed when its
// process is gone and it has not changed for a minute; the second rule
// keeps the live files of a run on another machine that shares the folder.
std::size_t RemoveStaleTemporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".")) continue;
    std::optional<int64_t> pid;
    if (const auto tmp = name.rfind(".tmp-"); tmp != std::string::npos) {
      const std::string rest = name.substr(tmp + 5);
      const auto dash = rest.find('-');
      if (dash != std::string::npos && ParseInteger(rest.substr(dash + 1))) {
        pid = ParseInteger(rest.substr(0, dash));
      }
    } else if (const auto partial = name.rfind(".partial-"); partial != std::string::npos) {
      const std::string rest = name.substr(partial + 9);
      pid = ParseInteger(rest.substr(0, rest.find('.')));
    }
    if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) continue;
    if (*pid == ::getpid() || ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) {
      continue;
    }
    std::error_code statError;
    const auto changed = fs::last_write_time(it->path(), statError);
    if (statError || now - changed < std::chrono::minutes(1)) continue;
    if (it->is_regular_file(statError) && fs::remove(it->path(), statError)) ++removed;
  }
  return removed;
}

// The memory the frames need at once: the layer, the frame being rendered,
// the sample world of the Crystallize kinds and, for PNG outputs, frames in
// flight with their encoded bytes.
uint64_t FramesMemory(const RenderPlan& plan, bool sampleWorld, std::size_t framesInFlight) {
  const uint64_t frame = uint64_t(plan.layerWidth) * uint64_t(plan.layerHeight) * sizeof(Pixel8);
  return frame * (2 + (sampleWorld ? 1 : 0) + 2 * framesInFlight);
}

// Without --input the layer is the built-in picture, for the kinds that
// read its colours; the grey kinds read nothing of the layer but its alpha,
// which the picture has at 255 everywhere, so an opaque layer gives their
// frames the same bytes without the picture's work.
host::Image LoadLayer(RenderPlan& plan, bool coloursRead) {
  if (!plan.input) {
    if (!coloursRead) return host::Image(plan.layerWidth, plan.layerHeight, Pixel8{255, 0, 0, 0});
    return imaging::MakeDefaultPicture(plan.layerWidth, plan.layerHeight);
  }
  try {
    imaging::DecodeLimits limits;
    if (plan.maxMemory) limits.maxMemoryBytes = *plan.maxMemory;
    host::Image image = imaging::LoadImage(*plan.input, limits, plan.inputOrientation);
    plan.layerWidth = image.width;
    plan.layerHeight = image.height;
    return image;
  } catch (const imaging::ImageError& error) {
    std::string message = std::string("--input: ") + error.what();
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
    if (plan.skipExisting && fs::exists(job.file, error)) out << "  (exists, would be skipped)";
    out << "\n";
  }
  out << plan.jobs.size() << " frame" << (plan.jobs.size() == 1 ? "" : "s") << ", "
      << plan.layerWidth << " x " << plan.layerHeight << " pixels, nothing rendered (--dry-run)\n";
}

}  // namespace

void RenderJobInto(Runtime& runtime, const RenderPlan& plan, const FrameJob& job,
                   const host::Image& layer, host::Image& frame) {
  ParamValues values = plan.values;
  values.setRaw(plan.evolutionIndex, job.evolutionRaw);
  // Zero-filled, like a fresh output world.
  if (frame.width != layer.width || frame.height != layer.height ||
      frame.pixels.size() != layer.pixels.size()) {
    frame = host::Image(layer.width, layer.height);
  }
  const int32_t status = runtime.render(values, plan.request, layer, frame);
  if (status != 0) {
    throw RunError("frame " + std::to_string(job.frame) +
                   ": the module's render failed with code " + std::to_string(status));
  }
}

host::Image RenderJob(Runtime& runtime, const RenderPlan& plan, const FrameJob& job,
                      const host::Image& layer) {
  host::Image frame;
  RenderJobInto(runtime, plan, job, layer, frame);
  return frame;
}

int RunRender(Runtime& runtime, const RenderOptions& options, std::ostream& out,
              std::ostream& err) {
  return RunRenderPlan(runtime, PlanRender(runtime, options, SystemFacts()), out, err);
}

int RunRenderPlan(Runtime& runtime, RenderPlan plan, std::ostream& out, std::ostream& err) {
  const auto runStart = std::chrono::steady_clock::now();
  for (const std::string& warning : plan.warnings) err << "mosset: warning: " << warning << "\n";
  if (plan.dryRun) {
    // Renders nothing, so it needs no layer (an input's header gives its
    // size) and no ffmpeg.
    if (plan.input) {
      try {
        const imaging::ImageSize size = imaging::ReadImageSize(*plan.input, plan.inputOrientation);
        plan.layerWidth = static_cast<int32_t>(size.width);
        plan.layerHeight = static_cast<int32_t>(size.height);
      } catch (const imaging::ImageError& error) {
        if (error.isBadInput()) throw UsageError(std::string("--input: ") + error.what());
        throw RunError(std::string("--input: ") + error.what());
      }
    }
    PrintDryRun(plan, out);
    return kExitSuccess;
  }
  if (plan.videoFormat != VideoFormat::kNone) {
    const auto ffmpeg = FindProgram("ffmpeg");
    if (!ffmpeg) {
      throw RunError("-o " + Quoted(plan.output->path().string()) +
                     ": video output needs the ffmpeg program, which is not on PATH; install it "
                     "or write PNG frames (name_####.png)");
    }
    plan.video.ffmpeg = *ffmpeg;
  }
  // Before the layer is made, so a big one shows something is happening.
  const double layerPixels = static_cast<double>(plan.layerWidth) * plan.layerHeight;
  if (!plan.quiet && !plan.input && layerPixels >= 7680.0 * 4320.0) {
    err << "preparing the " << plan.layerWidth << " x " << plan.layerHeight << " layer\n";
  }
  const bool videoOut = plan.videoFormat != VideoFormat::kNone;
  const std::size_t framesInFlight =
      videoOut || plan.toStandardOutput
          ? 0
          : std::min<std::size_t>(kPngFramesInFlight, plan.jobs.size());
  // The mosaic kinds copy the layer into a sample world.
  const ParamInfo& pattern = RequireParam(runtime, kParamPattern);
  const bool sampleWorld =
      IsMosaicChoice(pattern, plan.values.raw(static_cast<std::size_t>(pattern.index)));
  // The built-in picture's size is known: the first frame's pages are
  // touched by a worker while the picture is made, unless the frames are
  // about to be refused for the memory they need.
  host::Image firstFrame;
  tbb::task_group firstFrameMade;
  if (!plan.input && plan.output &&
      !(plan.maxMemory && FramesMemory(plan, sampleWorld, framesInFlight) > *plan.maxMemory)) {
    firstFrameMade.run([&] { firstFrame = host::Image(plan.layerWidth, plan.layerHeight); });
  }
  const host::Image layer = [&] {
    try {
      return LoadLayer(plan, sampleWorld);
    } catch (...) {
      firstFrameMade.wait();
      throw;
    }
  }();
  firstFrameMade.wait();
  plan.video.width = layer.width;
  plan.video.height = layer.height;

  if (const uint64_t needed = FramesMemory(plan, sampleWorld, framesInFlight);
      plan.output && plan.maxMemory && needed > *plan.maxMemory) {
    throw RunError("rendering " + std::to_string(layer.width) + " x " +
                   std::to_string(layer.height) + " frames needs about " + FormatBytes(needed) +
                   " of memory (the layer, the frame, " +
                   (framesInFlight > 0 ? "frames being written" : std::string("the encoder")) +
                   "); " + FormatBytes(*plan.maxMemory) +
                   (plan.maxMemoryGiven ? " allowed by --max-memory" : " is available") +
                   (plan.maxMemoryGiven ? "" : " (--max-memory sets the limit)"));
  }

  if (plan.savePreset) {
    SavePresetFile(*plan.savePreset, MakePreset(runtime, plan.values));
    if (!plan.quiet) err << "saved the preset " << plan.savePreset->string() << "\n";
  }
  if (!plan.output) return kExitSuccess;

  std::error_code error;
  if (!plan.toStandardOutput) {
    const fs::path folder = plan.output->path().parent_path().empty()
                                ? fs::path(".")
                                : plan.output->path().parent_path();
    if (const std::size_t removed = RemoveStaleTemporaries(folder); removed > 0 && !plan.quiet) {
      err << "removed " << removed << " temporary file" << (removed == 1 ? "" : "s")
          << " of earlier runs that were stopped\n";
    }
  }
  if (videoOut && plan.skipExisting) {
    const auto size = fs::file_size(plan.video.output, error);
    if (!error && size > 0 && fs::is_regular_file(plan.video.output, error)) {
      if (!plan.quiet) err << plan.video.output.string() << " exists, skipped\n";
      return kExitSuccess;
    }
  }
  if (!videoOut && plan.skipExisting && !plan.toStandardOutput) {
    for (const FrameJob& job : plan.jobs) {
      if (fs::is_directory(job.file, error)) {
        throw UsageError("-o: " + Quoted(job.file.string()) +
                         " is a folder; a frame cannot be written there");
      }
    }
  }
  if (videoOut && OutputFormatOf(plan.videoFormat)->evenSize &&
      (layer.width % 2 != 0 || layer.height % 2 != 0) && !plan.quiet) {
    err << "note: H.264 needs an even width and height; the video is padded by one pixel\n";
  }

  if (plan.threads > 0) runtime.setThreads(plan.threads);
  const InterruptGuard interruptGuard;
  ProgressReporter progress(ChooseProgressStyle(plan.quiet, 2), err, plan.jobs.size(), 0, runStart);
  std::optional<VideoEncoder> video;
  if (videoOut) video.emplace(plan.video);
  // Frames in flight share the workers with the render of the next frame;
  // four keep every core busy at 1080p and bound memory to four frames.
  PngSequenceWriter pngWriter(kPngFramesInFlight, plan.png,
                              [&](const FrameJob& job, double seconds) {
                                progress.frameDone(job.frame, job.file, seconds);
                              });
  const double pixels = static_cast<double>(layer.width) * layer.height;
  std::ostream& statsStream = plan.toStandardOutput ? err : out;
  host::Image frame = std::move(firstFrame);

  for (const FrameJob& job : plan.jobs) {
    if (InterruptGuard::requested() != 0) break;
    if (!videoOut && plan.skipExisting && !plan.toStandardOutput &&
        IsCompleteFrame(job.file, layer.width, layer.height)) {
      progress.frameSkipped(job.frame, job.file);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    if (frame.pixels.empty()) frame = pngWriter.spareFrame();
    RenderJobInto(runtime, plan, job, layer, frame);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (plan.stats) {
      progress.note(statsStream, "frame " + std::to_string(job.frame) + ": " +
                                     FormatDecimal(seconds * 1e3, 3) + " ms, " +
                                     FormatDecimal(seconds * 1e9 / pixels, 2) + " ns/pixel");
    }
    if (video) {
      if (!video->writeFrame(frame)) break;  // stop requested while ffmpeg stalled
      progress.frameDone(job.frame, job.file, seconds);
    } else if (plan.toStandardOutput) {
      const std::vector<uint8_t> png = imaging::EncodePng(frame, plan.png);
      out.write(reinterpret_cast<const char*>(png.data()),
                static_cast<std::streamsize>(png.size()));
      out.flush();
      if (!out) throw RunError("-o -: cannot write the PNG to standard output");
      progress.frameDone(job.frame, "standard output", seconds);
    } else {
      try {
        pngWriter.submit(job, std::exchange(frame, host::Image()), seconds);
      } catch (const imaging::ImageError& failure) {
        throw RunError(failure.what());
      }
    }
  }
  try {
    pngWriter.finish();
  } catch (const imaging::ImageError& failure) {
    throw RunError(failure.what());
  }

  if (const int signal = InterruptGuard::requested(); signal != 0) {
    if (video) video->abandon();
    progress.finish();
    err << "mosset: interrupted; " << progress.framesDone() << " of " << plan.jobs.size()
        << " frames finished" << (video ? ", the video was not written" : "") << "\n";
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
    err << plan.jobs.size() << " frame" << (plan.jobs.size() == 1 ? "" : "s");
    if (progress.framesSkipped() > 0) {
      err << " (" << progress.framesRendered() << " rendered, " << progress.framesSkipped()
          << " skipped)";
    }
    err << " in " << FormatDecimal(elapsed, 2) << " s -> "
        << (plan.toStandardOutput ? std::string("standard output") : plan.output->path().string())
        << "\n";
  }
  return kExitSuccess;
}

}  // namespace mosset::cli
