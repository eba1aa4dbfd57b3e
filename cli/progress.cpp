/*
 * Shows how far a run over a fixed number of frames has come, as one line per frame or as a bar
 * redrawn in place. The caller reports frames through frameDone or frameSkipped, sends other text
 * through note to keep it out of the bar, and ends with finish. These share barShown_, which is
 * true while the cursor stands behind a drawn bar that must be erased or ended first.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "cli/numbers.h"

namespace mosset::cli {

ProgressStyle ChooseProgressStyle(bool quiet, int fileDescriptor) {
  if (quiet) return ProgressStyle::kQuiet;
  return ::isatty(fileDescriptor) != 0 ? ProgressStyle::kBar : ProgressStyle::kLines;
}

// Rounds to whole seconds first, so 59.6 gives 1:00 and 3725 gives 1:02:05. Negative, infinite and
// NaN input counts as 0; the negated comparison catches NaN.
std::string FormatDuration(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = 0;
  const auto total = static_cast<long long>(seconds + 0.5);
  char text[48];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

ProgressReporter::ProgressReporter(ProgressStyle style, std::ostream& stream,
                                   std::size_t totalFrames)
    : style_(style), stream_(stream), total_(totalFrames) {
  if (style_ == ProgressStyle::kBar) drawBar();
}

// Ends the bar's line if finish was not reached, such as when an exception ends the run.
ProgressReporter::~ProgressReporter() {
  if (barShown_) stream_ << std::endl;
}

double ProgressReporter::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressReporter::frameDone(int64_t frame, const std::filesystem::path& file,
                                 double renderSeconds) {
  ++done_;
  ++rendered_;
  renderedSeconds_ = elapsedSeconds();
  if (style_ == ProgressStyle::kLines) {
    stream_ << "frame " << frame << " (" << done_ << "/" << total_ << ") " << file.string() << "  "
            << FormatDecimal(renderSeconds * 1000.0, 1) << " ms render" << std::endl;
  } else if (style_ == ProgressStyle::kBar) {
    drawBar();
  }
}

// Raises done_ but not rendered_, so skipped frames move the bar without counting as rendered in
// the frame rate.
void ProgressReporter::frameSkipped(int64_t frame, const std::filesystem::path& file) {
  ++done_;
  if (style_ == ProgressStyle::kLines) {
    stream_ << "frame " << frame << " (" << done_ << "/" << total_ << ") " << file.string()
            << "  exists, skipped" << std::endl;
  } else if (style_ == ProgressStyle::kBar) {
    drawBar();
  }
}

void ProgressReporter::note(std::ostream& stream, const std::string& line) {
  clearBar();
  stream << line << std::endl;
  if (style_ == ProgressStyle::kBar && done_ < total_) drawBar();
}

void ProgressReporter::finish() {
  if (barShown_) {
    drawBar();
    stream_ << std::endl;
    barShown_ = false;
  }
}

void ProgressReporter::clearBar() {
  if (barShown_) {
    // Flushed at once because note may write next to another stream on the same terminal.
    stream_ << "\r\033[K" << std::flush;
    barShown_ = false;
  }
}

void ProgressReporter::drawBar() {
  constexpr std::size_t kWidth = 28;
  // Rounds down: 5 of 20 frames fill 5 * 28 / 20 = 7 cells. With no frames at all the bar is full,
  // which avoids dividing by zero.
  const std::size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
  std::string bar(filled, '#');
  bar.resize(kWidth, '-');
  std::string line =
      "\r[" + bar + "] " + std::to_string(done_) + "/" + std::to_string(total_) + " frames";
  if (rendered_ > 0 && renderedSeconds_ > 0) {
    // 5 frames rendered in 2 s give 2.50 fps; 15 frames left then take 15 / 2.5 = 6 s, shown as
    // 0:06.
    const double framesPerSecond = static_cast<double>(rendered_) / renderedSeconds_;
    line += "  " + FormatDecimal(framesPerSecond, framesPerSecond < 10 ? 2 : 1) + " fps";
    line += "  " + FormatDuration(static_cast<double>(total_ - done_) / framesPerSecond) + " left";
  }
  stream_ << line << "\033[K" << std::flush;
  barShown_ = true;
}

}  // namespace mosset::cli
