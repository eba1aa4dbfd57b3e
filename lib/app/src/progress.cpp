/*
 * Reports a render's progress on a stream as one line per frame, as a single bar redrawn in place,
 * or not at all. Each finished or skipped frame raises the count and then prints a line or redraws
 * the bar. The bar is left without a line break, and barShown_ records that, so that note can
 * erase it before other text and finish or the destructor can end its line. Messages printed while
 * a bar is up should therefore go through note.
 */
#include "mosset/app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mosset/options/numbers.h"

namespace mosset::app {

using options::FormatDecimal;

ProgressStyle ChooseProgressStyle(bool quiet, int fileDescriptor) {
  if (quiet) return ProgressStyle::kQuiet;
  return ::isatty(fileDescriptor) != 0 ? ProgressStyle::kBar : ProgressStyle::kLines;
}

std::string FormatDuration(double seconds) {
  // The negated comparison catches NaN as well as negative values.
  if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = 0;
  // Rounding comes before the choice of format, so 3599.6 seconds becomes 3600 and prints as
  // 1:00:00, not 60:00.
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

int TerminalColumns(int fileDescriptor) {
  winsize size{};
  if (::ioctl(fileDescriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

ProgressReporter::ProgressReporter(ProgressStyle style, std::ostream& stream,
                                   std::size_t totalFrames, int columns, Clock::time_point start)
    : style_(style), stream_(stream), total_(totalFrames), columns_(columns), start_(start) {
  if (style_ == ProgressStyle::kBar) drawBar();
}

ProgressReporter::~ProgressReporter() {
  // Covers a run that ends without finish, such as one left by an exception.
  if (barShown_) stream_ << std::endl;
}

double ProgressReporter::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressReporter::frameDone(int64_t frame, const std::filesystem::path& file,
                                 double renderSeconds) {
  ++done_;
  ++rendered_;
  // Wall time since framesStart_, not a sum of renderSeconds. Skipped frames leave it and
  // rendered_ alone, so they do not inflate the rate.
  renderedSeconds_ = std::chrono::duration<double>(Clock::now() - framesStart_).count();
  if (style_ == ProgressStyle::kLines) {
    stream_ << "frame " << frame << " (" << done_ << "/" << total_ << ") " << file.string() << "  "
            << FormatDecimal(renderSeconds * 1000.0, 1) << " ms render" << std::endl;
  } else if (style_ == ProgressStyle::kBar) {
    drawBar();
  }
}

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
  // Once the last frame is counted the bar stays erased, and finish then has nothing to end.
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
    stream_ << "\r\033[K" << std::flush;
    barShown_ = false;
  }
}

void ProgressReporter::drawBar() {
  // One line that never wraps: a wrapped line cannot be redrawn with \r,
  // and every update would start a new one. The rate and time left go
  // first when space runs out, then the bar.
  const auto columns = static_cast<std::size_t>(columns_ > 0 ? columns_ : TerminalColumns(2));
  const std::size_t room = columns > 1 ? columns - 1 : 0;  // the last column would wrap
  const std::string counts = std::to_string(done_) + "/" + std::to_string(total_) + " frames";
  std::string rate;
  if (rendered_ > 0 && renderedSeconds_ > 0) {
    const double framesPerSecond = static_cast<double>(rendered_) / renderedSeconds_;
    rate = "  " + FormatDecimal(framesPerSecond, framesPerSecond < 10 ? 2 : 1) + " fps";
    // At 2.5 frames per second, 30 remaining frames show as 0:12. The subtraction is unsigned, so
    // done_ must not pass total_.
    rate += "  " + FormatDuration(static_cast<double>(total_ - done_) / framesPerSecond) + " left";
  }
  constexpr std::size_t kBarWidth = 28, kShortestBar = 8;
  const auto withBar = [&](std::size_t width) {
    // An empty job shows a full bar instead of dividing by zero; 25 of 100 frames fills 25 * 28 /
    // 100 = 7 cells.
    const std::size_t filled = total_ == 0 ? width : done_ * width / total_;
    std::string bar(filled, '#');
    bar.resize(width, '-');
    return "[" + bar + "] " + counts;
  };
  std::string line;
  // With "25/100 frames" (13 characters) and 20 columns, room is 19; even without the rate, 16
  // fixed characters plus the shortest bar make 24, so only the counts are shown.
  for (const std::string& tail : {rate, std::string()}) {
    const std::size_t fixed = 3 + counts.size() + tail.size();  // "[", "] " and the rest
    if (fixed + kShortestBar <= room) {
      line = withBar(std::min(kBarWidth, room - fixed)) + tail;
      break;
    }
  }
  if (line.empty()) line = counts.substr(0, room);
  // The erase after the text removes what is left of a longer earlier line.
  stream_ << "\r" << line << "\033[K" << std::flush;
  barShown_ = true;
}

}  // namespace mosset::app
