// Video output: frames go as raw pixels through a pipe to the ffmpeg
// program, which writes the video to a temporary file that is renamed over
// the target once ffmpeg has finished cleanly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/options/output_formats.h"
#include "mosset/runtime/runtime.h"

namespace mosset::app {

// Splits text into words the way a shell would, without expanding anything:
// blanks separate words, '...' is literal, "..." takes \" and \\, a
// backslash outside quotes takes the next character literally. Throws
// ValueError for an unclosed quote or a trailing backslash.
std::vector<std::string> SplitWords(std::string_view text);

// The first executable file called `name` in the folders of $PATH.
std::optional<std::filesystem::path> FindProgram(std::string_view name);

struct VideoSettings {
  std::filesystem::path ffmpeg;  // the program
  std::filesystem::path output;  // the finished video
  options::VideoFormat format = options::VideoFormat::kMp4;
  int32_t width = 0;
  int32_t height = 0;
  std::string framesPerSecond = "30";
  std::vector<std::string> extraOutputArgs;  // --ffmpeg-args, after the defaults
};

// The arguments (program name first) that encode raw ARGB frames from
// standard input into `destination`.
std::vector<std::string> FfmpegArguments(const VideoSettings& settings,
                                         const std::filesystem::path& destination);

// One running ffmpeg. The destructor abandons an unfinished video: ffmpeg is
// stopped and the temporary file removed, so no partial video is left.
class VideoEncoder {
 public:
  // Starts ffmpeg (posix_spawn, argument vector, no shell) in a process group
  // of its own, so that a Ctrl-C at the terminal reaches only us and we decide
  // when the video ends. Throws RunError when it cannot be started.
  explicit VideoEncoder(VideoSettings settings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Returns false, leaving the frame unwritten, when a stop was requested
  // (InterruptGuard) while ffmpeg was not taking it. Throws RunError when
  // ffmpeg has stopped taking frames.
  bool writeFrame(const host::Image& frame);
  // Ends the stream, waits for ffmpeg and renames the video into place.
  // Returns false (having abandoned the video) when a stop was requested
  // while waiting. Throws RunError (and removes the temporary) when ffmpeg
  // failed or wrote nothing.
  bool finish();
  // Stops ffmpeg (TERM, then KILL after half a second) and removes the
  // temporary.
  void abandon() noexcept;

  const std::filesystem::path& temporaryPath() const { return temporary_; }

 private:
  // Waits for ffmpeg; returns its wait status, or nullopt when
  // `stopOnRequest` and a stop was requested first.
  std::optional<int> waitForExit(bool stopOnRequest) noexcept;

  VideoSettings settings_;
  std::filesystem::path temporary_;
  pid_t pid_ = -1;
  int pipe_ = -1;
};

}  // namespace mosset::app
