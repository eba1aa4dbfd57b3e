// The planner of `mosset render`: options as given -> a checked plan of
// everything the run will do (parameter values, frames, their evolution and
// file names, the request, the outputs). It renders nothing, writes
// nothing and reads no file itself: what it must know of the file system
// and the environment it asks through PlanFacts, so tests (and other verbs
// that validate render options) call it directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mosset/app/output_name.h"
#include "mosset/app/video_encoder.h"
#include "mosset/imaging/image_io.h"
#include "mosset/options/options.h"

namespace mosset::app {

// The request: `render`'s options exactly as given (nullopt: not given). A switch given without
// a value holds "on".
struct RenderOptions {
  std::vector<std::optional<std::string>> params;  // parallel to ParamOptions()
  std::optional<std::string> input, width, height, output;
  std::optional<std::string> quality, downsample, threads;
  std::optional<std::string> frames, fps, evolutionSpeed, loop;
  std::optional<std::string> chunkSize, chunkIndex, chunkIndexEnv;
  std::optional<std::string> preset, savePreset, ffmpegArgs, pngCompression;
  std::optional<std::string> maxMemory, inputOrientation, inputColour;
  bool dryRun = false;
  bool skipExisting = false;
  bool quiet = false;
  bool stats = false;
};

// Defaults of the options that are not parameters, for the help text too.
inline constexpr int32_t kDefaultLayerWidth = 1920;
inline constexpr int32_t kDefaultLayerHeight = 1080;
inline constexpr std::string_view kDefaultFps = "30";

// What tells two names of one file apart from names of two files: the
// path with links and dots resolved, and the device and inode of a file
// that exists (which a hard link shares).
struct FileIdentity {
  using Inode = std::pair<uint64_t, uint64_t>;
  std::filesystem::path canonical;
  std::optional<Inode> inode;
};

// The planner's questions to the world outside. SystemFacts() answers from
// the file system and the process environment; a test replaces any of them.
struct PlanFacts {
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<bool(const std::filesystem::path&)> isFolder;
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> sameFile;
  std::function<std::optional<std::string>(const std::string&)> environment;
  // A preset file's JSON; throws UsageError naming the file.
  std::function<nlohmann::json(const std::filesystem::path&)> loadPreset;
  std::function<FileIdentity(const std::filesystem::path&)> identify;
  // The device and inode of an existing file (following links), else nullopt.
  std::function<std::optional<FileIdentity::Inode>(const std::filesystem::path&)> inode;
  // Why files cannot be made in a folder (permissions, a read-only file
  // system), or nullopt when they can.
  std::function<std::optional<std::string>(const std::filesystem::path&)> cannotWrite;
  // The memory that could be allocated now, if known.
  std::function<std::optional<uint64_t>()> availableMemory;
  // A program on PATH, or nullopt.
  std::function<std::optional<std::filesystem::path>(std::string_view)> findProgram;
  // The size of an image file as it will be loaded, from its header; throws
  // imaging::ImageError, also when its decode would pass the limits.
  std::function<imaging::ImageSize(const std::filesystem::path&, imaging::Orientation,
                                   const imaging::DecodeLimits&)>
      imageSize;
};
PlanFacts SystemFacts();

// One frame to render: its number, its evolution and where it goes.
struct FrameJob {
  int64_t frame = 0;
  int32_t evolutionRaw = 0;
  std::filesystem::path file;
};

// The frames of a run, each made when asked for from the frame list, so a
// long list costs its numbers only (not a path per frame).
class FrameJobs {
 public:
  FrameJobs() = default;
  FrameJobs(std::vector<int64_t> frames, std::vector<int32_t> evolutionRaw, OutputName output)
      : frames_(std::move(frames)), evolutionRaw_(std::move(evolutionRaw)), output_(output) {}

  std::size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  FrameJob front() const { return (*this)[0]; }
  FrameJob operator[](std::size_t i) const {
    return FrameJob{frames_[i], evolutionRaw_[i], output_ ? output_->forFrame(frames_[i]) : ""};
  }

  class Iterator {
   public:
    Iterator(const FrameJobs* jobs, std::size_t i) : jobs_(jobs), i_(i) {}
    FrameJob operator*() const { return (*jobs_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }

   private:
    const FrameJobs* jobs_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  std::vector<int64_t> frames_;
  std::vector<int32_t> evolutionRaw_;
  std::optional<OutputName> output_;
};

// Everything `render` will do, fully checked.
struct RenderPlan {
  host::ParamValues values;  // every parameter but the evolution, which each job sets
  std::size_t evolutionIndex = 0;
  host::RenderRequest request;
  int threads = 0;  // 0: leave the runtime's
  imaging::PngWriteOptions png;
  double fps = 30;
  std::string fpsText;
  FrameJobs jobs;  // the frames of this run (this chunk)
  // Each job's evolution is EvolutionAtFrame(evolutionStart, evolutionSpeed,
  // fps, frame): degrees, degrees per second.
  double evolutionStart = 0;
  double evolutionSpeed = 0;
  std::vector<std::string> warnings;  // printed before the run, also with --quiet
  std::optional<int64_t> loopFrames;  // --loop N together with --frames
  std::optional<OutputName> output;   // none: only a preset is saved
  bool toStandardOutput = false;      // -o -: one PNG on standard output
  options::VideoFormat videoFormat = options::VideoFormat::kNone;
  VideoSettings video;  // for a video: all but the program and the frame size
  std::optional<std::filesystem::path> input;
  imaging::Orientation inputOrientation = imaging::Orientation::kUpright;
  imaging::InputColour inputColour = imaging::InputColour::kToSrgb;
  bool sampleWorld = false;           // the pattern copies the layer into a sample world
  std::optional<uint64_t> maxMemory;  // nullopt: no limit known
  bool maxMemoryGiven = false;        // by --max-memory
  int32_t layerWidth = 0;             // an input's from its header
  int32_t layerHeight = 0;
  std::optional<std::filesystem::path> savePreset;
  bool dryRun = false;
  bool skipExisting = false;
  bool quiet = false;
  bool stats = false;
};

// Checks every option and works out the plan. Throws UsageError naming the
// option for anything refused (the first problem in the order options are
// checked), RunError when the module lacks a parameter the command needs.
RenderPlan PlanRender(const host::Runtime& runtime, const RenderOptions& options,
                      const PlanFacts& facts);

// An input that cannot be read or decoded, as the run reports it:
// UsageError for bad input, RunError otherwise, naming --input (and
// --max-memory when the memory limit refused it).
[[noreturn]] void ThrowInputError(const imaging::ImageError& error, const RenderPlan& plan);

// PNG frames being encoded and written while later ones render: four keep
// every core busy at 1080p and bound memory to four frames.
inline constexpr std::size_t kPngFramesInFlight = 4;
// How many of them this plan's run holds (none for a video or standard
// output), and the memory its frames need at once: the layer, the frame
// being rendered, the sample world and the frames in flight with their
// encoded bytes.
std::size_t FramesInFlight(const RenderPlan& plan);
uint64_t FramesMemory(const RenderPlan& plan);

// A whole-number option within [min, max]; throws UsageError naming the
// option and the range otherwise.
int64_t ParseWholeOption(std::string_view option, const std::string& text, int64_t min,
                         int64_t max);

}  // namespace mosset::app
