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
#include "mosset/app/frame_sink.h"
#include "mosset/app/interrupt.h"
#include "mosset/app/memory.h"
#include "mosset/app/output_name.h"
#include "mosset/app/preset.h"
#include "mosset/app/progress.h"
#include "mosset/app/video_encoder.h"
#include "mosset/imaging/imaging.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"

namespace mosset::app {

using host::ParamValues;
using host::Runtime;
using options::FormatDecimal;
using options::FormatFixed16;
using options::kExitInterrupted;
using options::kExitSuccess;
using options::OutputFormatOf;
using options::ParseInteger;
using options::RunError;
using options::VideoFormat;

namespace {

namespace fs = std::filesystem;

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

// Temporaries of earlier runs that were killed: imaging::TemporaryPath's
// (PNG frames and videos) and ".STEM.partial-PID.EXT" (videos of earlier
// versions). One is removed when its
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
    if (const auto owner = imaging::TemporaryOwner(name)) {
      pid = owner;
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

// Without --input the layer is the built-in picture, for the kinds that
// read its colours; the grey kinds read nothing of the layer but its alpha,
// which the picture has at 255 everywhere, so an opaque layer gives their
// frames the same bytes without the picture's work.
host::Image LoadLayer(RenderPlan& plan) {
  if (!plan.input) {
    if (!plan.sampleWorld) {
      return host::Image(plan.layerWidth, plan.layerHeight, Pixel8{255, 0, 0, 0});
    }
    return imaging::MakeDefaultPicture(plan.layerWidth, plan.layerHeight);
  }
  try {
    imaging::DecodeLimits limits;
    if (plan.maxMemory) limits.maxMemoryBytes = *plan.maxMemory;
    host::Image image =
        imaging::LoadImage(*plan.input, limits, plan.inputOrientation, plan.inputColour);
    plan.layerWidth = image.width;
    plan.layerHeight = image.height;
    return image;
  } catch (const imaging::ImageError& error) {
    ThrowInputError(error, plan);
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

// The layer, with the first frame's pages touched by a worker while the
// built-in picture is made (its size is known), unless the frames were
// refused for the memory they need.
host::Image LoadLayerAndFirstFrame(RenderPlan& plan, host::Image& firstFrame) {
  tbb::task_group firstFrameMade;
  if (!plan.input && plan.output) {
    firstFrameMade.run([&] { firstFrame = host::Image(plan.layerWidth, plan.layerHeight); });
  }
  try {
    host::Image layer = LoadLayer(plan);
    firstFrameMade.wait();
    return layer;
  } catch (...) {
    firstFrameMade.wait();
    throw;
  }
}

// Before the frames: the stale temporaries of stopped runs are removed; a
// video that exists is skipped with --skip-existing (true: nothing to do).
bool PrepareOutput(const RenderPlan& plan, const host::Image& layer, std::ostream& err) {
  std::error_code error;
  const bool video = plan.videoFormat != VideoFormat::kNone;
  if (!plan.toStandardOutput) {
    const fs::path folder = plan.output->path().parent_path().empty()
                                ? fs::path(".")
                                : plan.output->path().parent_path();
    if (const std::size_t removed = RemoveStaleTemporaries(folder); removed > 0 && !plan.quiet) {
      err << "removed " << removed << " temporary file" << (removed == 1 ? "" : "s")
          << " of earlier runs that were stopped\n";
    }
  }
  if (video && plan.skipExisting) {
    const auto size = fs::file_size(plan.video.output, error);
    if (!error && size > 0 && fs::is_regular_file(plan.video.output, error)) {
      if (!plan.quiet) err << plan.video.output.string() << " exists, skipped\n";
      return true;
    }
  }
  if (video && OutputFormatOf(plan.videoFormat)->evenSize &&
      (layer.width % 2 != 0 || layer.height % 2 != 0) && !plan.quiet) {
    err << "note: H.264 needs an even width and height; the video is padded by one pixel\n";
  }
  return false;
}

std::unique_ptr<FrameSink> MakeSink(const RenderPlan& plan, std::ostream& out,
                                    ProgressReporter& progress) {
  FrameWritten written = [&progress](int64_t frame, const fs::path& where, double seconds) {
    progress.frameDone(frame, where, seconds);
  };
  if (plan.videoFormat != VideoFormat::kNone) return MakeVideoSink(plan.video, written);
  if (plan.toStandardOutput) return MakePngStreamSink(out, plan.png, written);
  return MakePngFilesSink(plan.png, kPngFramesInFlight, written);
}

// Renders the plan's frames into the sink until they are done or a stop is
// requested.
void RenderFrames(Runtime& runtime, const RenderPlan& plan, const host::Image& layer,
                  host::Image frame, FrameSink& sink, ProgressReporter& progress,
                  std::ostream& statsStream) {
  const bool skipFinished =
      plan.skipExisting && plan.videoFormat == VideoFormat::kNone && !plan.toStandardOutput;
  const double pixels = static_cast<double>(layer.width) * layer.height;
  for (const FrameJob& job : plan.jobs) {
    if (InterruptGuard::requested() != 0) break;
    if (skipFinished && IsCompleteFrame(job.file, layer.width, layer.height)) {
      progress.frameSkipped(job.frame, job.file);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    if (frame.pixels.empty()) frame = sink.spareFrame();
    RenderJobInto(runtime, plan, job, layer, frame);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (plan.stats) {
      progress.note(statsStream, "frame " + std::to_string(job.frame) + ": " +
                                     FormatDecimal(seconds * 1e3, 3) + " ms, " +
                                     FormatDecimal(seconds * 1e9 / pixels, 2) + " ns/pixel");
    }
    if (!sink.put(job, frame, seconds)) break;
  }
}

// The last line of a run, or what a stop left; returns the exit status.
int FinishRun(const RenderPlan& plan, FrameSink& sink, ProgressReporter& progress,
              std::ostream& err) {
  const bool video = plan.videoFormat != VideoFormat::kNone;
  if (const int signal = InterruptGuard::requested(); signal != 0) {
    sink.abandon();
    progress.finish();
    err << "mosset: interrupted; " << progress.framesDone() << " of " << plan.jobs.size()
        << " frames finished" << (video ? ", the video was not written" : "") << "\n";
    return signal == SIGINT ? kExitInterrupted : 128 + signal;
  }
  if (!sink.finish()) {
    progress.finish();
    const int signal = InterruptGuard::requested();
    err << "mosset: interrupted while ffmpeg finished; the video was not written\n";
    return signal == SIGINT ? kExitInterrupted : 128 + signal;
  }
  progress.finish();
  if (!plan.quiet) {
    err << plan.jobs.size() << " frame" << (plan.jobs.size() == 1 ? "" : "s");
    if (progress.framesSkipped() > 0) {
      err << " (" << progress.framesRendered() << " rendered, " << progress.framesSkipped()
          << " skipped)";
    }
    err << " in " << FormatDecimal(progress.elapsedSeconds(), 2) << " s -> "
        << (plan.toStandardOutput ? std::string("standard output") : plan.output->path().string())
        << "\n";
  }
  return kExitSuccess;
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
  // A dry run renders nothing: it needs no layer (the planner read an
  // input's size from its header) and no ffmpeg.
  if (plan.dryRun) {
    PrintDryRun(plan, out);
    return kExitSuccess;
  }
  // Before the layer is made, so a big one shows something is happening.
  const double layerPixels = static_cast<double>(plan.layerWidth) * plan.layerHeight;
  if (!plan.quiet && !plan.input && layerPixels >= 7680.0 * 4320.0) {
    err << "preparing the " << plan.layerWidth << " x " << plan.layerHeight << " layer\n";
  }
  host::Image firstFrame;
  const host::Image layer = LoadLayerAndFirstFrame(plan, firstFrame);
  plan.video.width = layer.width;
  plan.video.height = layer.height;

  if (plan.savePreset) {
    SavePresetFile(*plan.savePreset, MakePreset(runtime, plan.values));
    if (!plan.quiet) err << "saved the preset " << plan.savePreset->string() << "\n";
  }
  if (!plan.output || PrepareOutput(plan, layer, err)) return kExitSuccess;

  if (plan.threads > 0) runtime.setThreads(plan.threads);
  const InterruptGuard interruptGuard;
  ProgressReporter progress(ChooseProgressStyle(plan.quiet, 2), err, plan.jobs.size(), 0, runStart);
  const std::unique_ptr<FrameSink> sink = MakeSink(plan, out, progress);
  RenderFrames(runtime, plan, layer, std::move(firstFrame), *sink, progress,
               plan.toStandardOutput ? err : out);
  return FinishRun(plan, *sink, progress, err);
}

}  // namespace mosset::app
