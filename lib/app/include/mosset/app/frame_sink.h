// Where a run's rendered frames go: a PNG sequence (or one PNG file), a
// video, or a stream of PNG bytes (standard output, or memory for a server).
// The runner of `mosset render` writes every frame through one of these;
// other front ends that hand frames on use the same sinks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>

#include "mosset/app/render_plan.h"
#include "mosset/app/video_encoder.h"
#include "mosset/imaging/image_io.h"
#include "mosset/runtime/runtime.h"

namespace mosset::app {

// Told, in frame order and on the thread that uses the sink, once a frame
// is where it goes (`where`: its file, or "standard output").
using FrameWritten =
    std::function<void(int64_t frame, const std::filesystem::path& where, double renderSeconds)>;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // An image to render the next frame into, whose pages a written frame
  // already touched (zero-filled), or an empty image.
  virtual host::Image spareFrame() { return {}; }
  // Takes a rendered frame; the sink may move it away. False when the run
  // is to stop (a stop was requested while the sink waited). Throws
  // RunError when the frame cannot be written.
  virtual bool put(const FrameJob& job, host::Image& frame, double renderSeconds) = 0;
  // Waits until every frame taken is written; throws the earliest failure.
  // False when a stop was requested meanwhile.
  virtual bool finish() { return true; }
  // The run stopped: whatever is not complete is removed.
  virtual void abandon() noexcept {}
};

// Encodes and writes frames to their files as oneTBB tasks while later
// frames render, with at most `framesInFlight` frames held at once.
std::unique_ptr<FrameSink> MakePngFilesSink(const imaging::PngWriteOptions& png,
                                            std::size_t framesInFlight, FrameWritten written);
// Pipes frames to ffmpeg, which writes the video.
std::unique_ptr<FrameSink> MakeVideoSink(const VideoSettings& video, FrameWritten written);
// Each frame's PNG bytes to `out` (flushed), reported as "standard output".
std::unique_ptr<FrameSink> MakePngStreamSink(std::ostream& out, const imaging::PngWriteOptions& png,
                                             FrameWritten written);

}  // namespace mosset::app
