// Progress of a render on stderr: a bar that redraws itself on a terminal,
// one plain line per frame otherwise (logs, farm job output), or nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace mosset::app {

enum class ProgressStyle { kBar, kLines, kQuiet };

// kBar when the stream is a terminal, else kLines; kQuiet when asked.
ProgressStyle ChooseProgressStyle(bool quiet, int fileDescriptor);

// "1:05", "12:00:03", "0:00".
std::string FormatDuration(double seconds);

// The columns of the terminal on `fileDescriptor`, or 80 when it has none.
int TerminalColumns(int fileDescriptor);

class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  // `columns` bounds the bar's line; 0 asks the terminal on stderr at each
  // redraw, so a resized window is followed. `start` is when the run began,
  // so the elapsed time includes the set-up.
  ProgressReporter(ProgressStyle style, std::ostream& stream, std::size_t totalFrames,
                   int columns = 0, Clock::time_point start = Clock::now());
  // Ends the bar's line, so that an error reported after a failed frame
  // starts a line of its own.
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  void frameDone(int64_t frame, const std::filesystem::path& file, double renderSeconds);
  void frameSkipped(int64_t frame, const std::filesystem::path& file);
  // A line of its own (stats, notes) that must not be torn by the bar.
  void note(std::ostream& stream, const std::string& line);
  // Ends the bar's line.
  void finish();

  std::size_t framesDone() const { return done_; }
  std::size_t framesRendered() const { return rendered_; }
  std::size_t framesSkipped() const { return done_ - rendered_; }
  double elapsedSeconds() const;

 private:
  void drawBar();
  void clearBar();

  ProgressStyle style_;
  std::ostream& stream_;
  std::size_t total_;
  std::size_t done_ = 0;      // rendered or skipped
  std::size_t rendered_ = 0;  // rendered in this run, for the rate
  double renderedSeconds_ = 0;
  int columns_ = 0;
  Clock::time_point start_;                       // of the run, for the elapsed time
  Clock::time_point framesStart_ = Clock::now();  // of the frames, for the rate
  bool barShown_ = false;
};

}  // namespace mosset::app
