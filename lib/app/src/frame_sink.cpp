#include "mosset/app/frame_sink.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "mosset/imaging/imaging.h"
#include "mosset/options/errors.h"

namespace mosset::app {

using options::RunError;

namespace {

namespace fs = std::filesystem;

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

class PngFilesSink final : public FrameSink {
 public:
  PngFilesSink(const imaging::PngWriteOptions& png, std::size_t framesInFlight,
               FrameWritten written)
      : writer_(std::make_unique<PngSequenceWriter>(
            framesInFlight, png,
            [written = std::move(written)](const FrameJob& job, double seconds) {
              if (written) written(job.frame, job.file, seconds);
            })) {}

  host::Image spareFrame() override { return writer_->spareFrame(); }
  bool put(const FrameJob& job, host::Image& frame, double renderSeconds) override {
    try {
      writer_->submit(job, std::exchange(frame, host::Image()), renderSeconds);
    } catch (const imaging::ImageError& failure) {
      throw RunError(failure.what());
    }
    return true;
  }
  bool finish() override {
    try {
      writer_->finish();
    } catch (const imaging::ImageError& failure) {
      throw RunError(failure.what());
    }
    return true;
  }
  // The frames in flight are whole frames: they are still written.
  void abandon() noexcept override {
    try {
      writer_->finish();
    } catch (...) {
    }
  }

 private:
  // By pointer: the task group's destructor may throw, a sink's may not.
  std::unique_ptr<PngSequenceWriter> writer_;
};

class VideoSink final : public FrameSink {
 public:
  VideoSink(const VideoSettings& video, FrameWritten written)
      : encoder_(video), written_(std::move(written)) {}

  bool put(const FrameJob& job, host::Image& frame, double renderSeconds) override {
    if (!encoder_.writeFrame(frame)) return false;  // stop requested while ffmpeg stalled
    if (written_) written_(job.frame, job.file, renderSeconds);
    return true;
  }
  bool finish() override { return encoder_.finish(); }
  void abandon() noexcept override { encoder_.abandon(); }

 private:
  VideoEncoder encoder_;
  FrameWritten written_;
};

class PngStreamSink final : public FrameSink {
 public:
  PngStreamSink(std::ostream& out, const imaging::PngWriteOptions& png, FrameWritten written)
      : out_(out), png_(png), written_(std::move(written)) {}

  bool put(const FrameJob& job, host::Image& frame, double renderSeconds) override {
    const std::vector<uint8_t> bytes = imaging::EncodePng(frame, png_);
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    if (!out_) throw RunError("-o -: cannot write the PNG to standard output");
    if (written_) written_(job.frame, "standard output", renderSeconds);
    return true;
  }

 private:
  std::ostream& out_;
  imaging::PngWriteOptions png_;
  FrameWritten written_;
};

}  // namespace

std::unique_ptr<FrameSink> MakePngFilesSink(const imaging::PngWriteOptions& png,
                                            std::size_t framesInFlight, FrameWritten written) {
  return std::make_unique<PngFilesSink>(png, framesInFlight, std::move(written));
}

std::unique_ptr<FrameSink> MakeVideoSink(const VideoSettings& video, FrameWritten written) {
  return std::make_unique<VideoSink>(video, std::move(written));
}

std::unique_ptr<FrameSink> MakePngStreamSink(std::ostream& out, const imaging::PngWriteOptions& png,
                                             FrameWritten written) {
  return std::make_unique<PngStreamSink>(out, png, std::move(written));
}

}  // namespace mosset::app
