// mosset_source inside libobs 29, as OBS Studio runs it: the module is loaded
// by path, the source is shown on output channel 0, and the canvas's raw
// BGRA frames (obs_add_raw_video_callback) are compared byte for byte with
// `mosset render`. One libobs start serves every case; it needs an X
// display (Xvfb) and renders with Mesa's software OpenGL through EGL.
//
// OBS rounds the output size down to a width that is a multiple of 4 and a
// height that is a multiple of 2, and scales a canvas of any other size to
// it, which changes pixels. So the canvas is 248 x 142, a size it keeps, and
// shows the top-left part of a 250 x 143 source.
#include <gtest/gtest.h>
#include <obs-nix-platform.h>
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "frames_support.h"

// Xlib's own header defines macros (None, Bool) that clash with GoogleTest.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}
using Display = _XDisplay;

namespace mosset::obs::testing {
namespace {

namespace fs = std::filesystem;
using cli::testing::LoadPng;
using cli::testing::RunMosset;
using cli::testing::RunResult;
using cli::testing::ScratchFolder;

constexpr uint32_t kLayerWidth = 250, kLayerHeight = 143;
constexpr uint32_t kCanvasWidth = 248, kCanvasHeight = 142;
constexpr uint32_t kFpsNum = 30, kFpsDen = 1;

struct Frame {
  uint64_t timestamp = 0;
  std::vector<uint8_t> bgra;
};

// Frames of the canvas, as OBS's video thread hands them out.
class Capture {
 public:
  void start(std::size_t count, uint32_t width, uint32_t height) {
    std::lock_guard lock(mutex_);
    frames_.clear();
    wanted_ = count;
    width_ = width;
    height_ = height;
  }
  std::vector<Frame> wait() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_.size() >= wanted_; });
    wanted_ = 0;
    return std::move(frames_);
  }
  static void Receive(void* self, video_data* frame) {
    static_cast<Capture*>(self)->receive(*frame);
  }

 private:
  void receive(const video_data& frame) {
    std::lock_guard lock(mutex_);
    if (frames_.size() >= wanted_) return;
    Frame copy{frame.timestamp, std::vector<uint8_t>(std::size_t{width_} * height_ * 4)};
    for (uint32_t y = 0; y < height_; ++y) {
      std::memcpy(copy.bgra.data() + std::size_t{y} * width_ * 4,
                  frame.data[0] + std::size_t{y} * frame.linesize[0], std::size_t{width_} * 4);
    }
    frames_.push_back(std::move(copy));
    if (frames_.size() >= wanted_) done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<Frame> frames_;
  std::size_t wanted_ = 0;
  uint32_t width_ = 0, height_ = 0;
};

// "" when equal, else where they first differ and how many bytes do.
std::string Difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                       uint32_t width) {
  if (got.size() != want.size()) return "sizes differ";
  std::size_t differing = 0, first = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && differing++ == 0) first = i;
  }
  if (differing == 0) return "";
  const std::size_t pixel = first / 4 * 4;
  char text[160];
  std::snprintf(text, sizeof text,
                "%zu bytes differ; first at (%zu, %zu): BGRA %u %u %u %u, expected %u %u %u %u",
                differing, pixel / 4 % width, pixel / 4 / width, got[pixel], got[pixel + 1],
                got[pixel + 2], got[pixel + 3], want[pixel], want[pixel + 1], want[pixel + 2],
                want[pixel + 3]);
  return text;
}

// What the module logged, to show with a failure; OBS's own lines are left out.
std::mutex g_logMutex;
std::string g_log;

void KeepModuleLog(int, const char* format, va_list args, void*) {
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  if (std::strstr(text, "[mosset-obs]") == nullptr) return;
  std::lock_guard lock(g_logMutex);
  g_log += std::string(text) + "\n";
}
void ClearLog() {
  std::lock_guard lock(g_logMutex);
  g_log.clear();
}
std::string Log() {
  std::lock_guard lock(g_logMutex);
  return g_log;
}

class ObsSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X display (run under Xvfb)";
    base_set_log_handler(KeepModuleLog, nullptr);
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display_);
    ASSERT_TRUE(obs_startup("en-US", nullptr, nullptr));
    obs_video_info video{};
    video.graphics_module = "libobs-opengl";
    video.fps_num = kFpsNum;
    video.fps_den = kFpsDen;
    video.base_width = video.output_width = kCanvasWidth;
    video.base_height = video.output_height = kCanvasHeight;
    video.output_format = VIDEO_FORMAT_BGRA;
    video.colorspace = VIDEO_CS_SRGB;
    video.range = VIDEO_RANGE_FULL;
    video.scale_type = OBS_SCALE_POINT;
    ASSERT_EQ(obs_reset_video(&video), OBS_VIDEO_SUCCESS);
    obs_get_video_info(&video);
    canvasWidth_ = video.output_width;
    canvasHeight_ = video.output_height;
    ASSERT_EQ(canvasWidth_, video.base_width) << "the canvas would be scaled";
    ASSERT_EQ(canvasHeight_, video.base_height) << "the canvas would be scaled";

    const std::string dir = MOSSET_OBS_PLUGIN_DIR;
    obs_module_t* module = nullptr;
    ASSERT_EQ(obs_open_module(&module, (dir + "/bin/64bit/mosset-obs.so").c_str(),
                              (dir + "/data").c_str()),
              MODULE_SUCCESS);
    ASSERT_TRUE(obs_init_module(module));
    capture_ = new Capture;
    obs_add_raw_video_callback(nullptr, Capture::Receive, capture_);
  }
  static void TearDownTestSuite() {
    if (capture_ != nullptr) obs_remove_raw_video_callback(Capture::Receive, capture_);
    // Released sources are destroyed on OBS's own thread: not after their
    // type's module is gone.
    obs_wait_for_destroy_queue();
    obs_shutdown();
    delete capture_;
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // `count` consecutive canvas frames from the moment a source with these
  // settings starts showing; frames from before it shows are left out.
  static std::vector<Frame> Show(obs_data_t* settings, std::size_t count) {
    obs_data_set_int(settings, "width", kLayerWidth);
    obs_data_set_int(settings, "height", kLayerHeight);
    obs_source_t* source = obs_source_create("mosset_source", "mosset", settings, nullptr);
    EXPECT_NE(source, nullptr);
    if (source == nullptr) return {};
    // Frames counted from the showing: the first ones are rendered ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    obs_set_output_source(0, source);
    const uint64_t shown = obs_get_video_frame_time();
    capture_->start(count + 4, canvasWidth_, canvasHeight_);
    std::vector<Frame> frames = capture_->wait();
    obs_set_output_source(0, nullptr);
    obs_source_release(source);
    // The frames rendered before the source showed are the empty canvas.
    std::erase_if(frames, [&](const Frame& frame) { return frame.timestamp <= shown; });
    while (!frames.empty() && std::all_of(frames.front().bgra.begin(), frames.front().bgra.end(),
                                          [](uint8_t byte) { return byte == 0; })) {
      frames.erase(frames.begin());
    }
    if (frames.size() > count) frames.resize(count);
    return frames;
  }

  // The top-left canvas-sized part of `mosset render`'s frame, as BGRA.
  static std::vector<uint8_t> Expected(const fs::path& png) {
    const host::Image image = LoadPng(png);
    std::vector<uint8_t> bgra;
    for (uint32_t y = 0; y < canvasHeight_; ++y) {
      for (uint32_t x = 0; x < canvasWidth_; ++x) {
        const Pixel8& p = image.at(static_cast<int32_t>(x), static_cast<int32_t>(y));
        bgra.insert(bgra.end(), {p.blue, p.green, p.red, p.alpha});
      }
    }
    return bgra;
  }

  // Canvas frame k against the command's frame k (of a loop, k modulo its
  // length): "" when all are equal, else what differs.
  static std::string Compare(const std::vector<Frame>& frames,
                             const std::vector<fs::path>& expected, std::size_t count) {
    if (frames.size() != count) {
      return std::to_string(frames.size()) + " frames captured, not " + std::to_string(count);
    }
    std::string failures;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      const std::string difference =
          Difference(frames[k].bgra, Expected(expected[k % expected.size()]), canvasWidth_);
      if (!difference.empty()) {
        failures += "canvas frame " + std::to_string(k) + ": " + difference + "\n";
      }
    }
    return failures;
  }

  static std::vector<fs::path> Render(const ScratchFolder& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"render", "--width", std::to_string(kLayerWidth), "--height",
                               std::to_string(kLayerHeight), "--fps", "30", "--quiet", "-o",
                               (folder / "frame-####.png").string()});
    const RunResult run = RunMosset(args, folder.path());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::vector<fs::path> files;
    for (int n = 0; fs::exists(folder / Numbered(n)); ++n) files.push_back(folder / Numbered(n));
    return files;
  }
  static std::string Numbered(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d.png", n);
    return name;
  }

  static Display* display_;
  static Capture* capture_;
  static uint32_t canvasWidth_, canvasHeight_;
};
Display* ObsSourceTest::display_ = nullptr;
Capture* ObsSourceTest::capture_ = nullptr;
uint32_t ObsSourceTest::canvasWidth_ = 0;
uint32_t ObsSourceTest::canvasHeight_ = 0;

struct Case {
  const char* name;
  // OBS settings and the same values as `mosset render` options.
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> options;
  int frames;  // canvas frames compared, from the first one shown
};

const Case kCases[] = {
    // A still of a mosaic kind: the layer is the command's built-in picture.
    {"still crystallize",
     {{"pattern", "crystallize-hq"}, {"size", "23.5"}, {"seed", "7"}, {"offset_x", "-3"}},
     {"--pattern", "crystallize-hq", "--size", "23.5", "--seed", "7", "--offset", "-3,50"},
     3},
    // Frame k of OBS's clock is frame k of the command at OBS's rate.
    {"animated",
     {{"pattern", "crystals"}, {"evolution", "10"}, {"evolution_speed", "45"}, {"invert", "1"}},
     {"--pattern", "crystals", "--evolution", "10", "--evolution-speed", "45", "--invert", "on",
      "--frames", "0-11"},
     8},
    // A loop of 6 frames repeats: frame 6 of the clock is frame 0 again.
    {"loop",
     {{"pattern", "plates"}, {"loop", "6"}, {"cycle", "2"}, {"tiling", "1"}},
     {"--pattern", "plates", "--loop", "6", "--cycle", "2", "--tiling", "on"},
     9},
};

TEST_F(ObsSourceTest, FramesEqualTheCommands) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::vector<fs::path> expected = Render(folder, c.options);
    ASSERT_FALSE(expected.empty());
    obs_data_t* settings = obs_data_create();
    for (const auto& [key, value] : c.settings) {
      if (key == "pattern") {
        obs_data_set_string(settings, key.c_str(), value.c_str());
      } else if (key == "invert" || key == "tiling") {
        obs_data_set_bool(settings, key.c_str(), value == "1");
      } else if (key == "seed" || key == "loop" || key == "cycle") {
        obs_data_set_int(settings, key.c_str(), std::stoll(value));
      } else {
        obs_data_set_double(settings, key.c_str(), std::stod(value));
      }
    }
    // A frame OBS's own rendering lags on (a loaded machine) repeats on the
    // canvas whatever a source does; a fault in the source fails both runs.
    std::string failures;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ClearLog();
      failures = Compare(Show(settings, static_cast<std::size_t>(c.frames)), expected,
                         static_cast<std::size_t>(c.frames));
      if (failures.empty()) break;
    }
    obs_data_release(settings);
    EXPECT_EQ(failures, "") << "the source logged: " << Log();
  }
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(ObsSourceTest, ARefusedValueDrawsNothingAndIsLoggedOnce) {
  obs_data_t* settings = obs_data_create();
  obs_data_set_double(settings, "size", 1.0);
  ClearLog();
  EXPECT_TRUE(Show(settings, 3).empty()) << "the canvas was drawn on";
  obs_data_release(settings);
  EXPECT_EQ(Count(Log(), "size: 1 is outside 2 to 2000"), 1u) << Log();
}

// Run with the allocation counter preloaded (ctest's obs.allocations): once
// the source's worker has rendered a few frames of an animation at
// 1366 x 768, neither it nor the graphics thread's upload allocates in the
// plugin (the module's per-frame context is its own).
TEST_F(ObsSourceTest, SteadyFramesAllocateNothing) {
  const auto counter = mosset::testing::AllocationCounter::Find();
  if (!counter) GTEST_SKIP() << "runs with the allocation counter preloaded";
  obs_data_t* settings = obs_data_create();
  obs_data_set_string(settings, "pattern", "crystals");
  obs_data_set_double(settings, "evolution_speed", 45);
  obs_data_set_int(settings, "width", 1366);
  obs_data_set_int(settings, "height", 768);
  obs_source_t* source = obs_source_create("mosset_source", "mosset", settings, nullptr);
  obs_data_release(settings);
  ASSERT_NE(source, nullptr);
  obs_set_output_source(0, source);
  capture_->start(8, canvasWidth_, canvasHeight_);
  capture_->wait();
  ClearLog();
  counter->begin();
  capture_->start(12, canvasWidth_, canvasHeight_);
  const std::vector<Frame> frames = capture_->wait();
  const MossetAllocCounts counts = counter->end();
  obs_set_output_source(0, nullptr);
  obs_source_release(source);
  ASSERT_EQ(frames.size(), 12u);
  // The first dropped frame is logged, once per source: under load it may
  // fall into the counted frames.
  if (Log().find("not ready in time") != std::string::npos)
    GTEST_SKIP() << "a frame was dropped and logged under load: " << Log();
  EXPECT_FALSE(std::all_of(frames.back().bgra.begin(), frames.back().bgra.end(), [](uint8_t byte) {
    return byte == 0;
  })) << "nothing was drawn";
  EXPECT_EQ(counts.watched, 0u) << counts.module << " allocations by the module, " << counts.total
                                << " in all";
}

// Run in a process of its own (ctest's obs.damaged_module), since the module
// is loaded once per process: a cut-short libmosset.so leaves OBS running,
// the source empty, its properties saying why and the log telling it once.
TEST_F(ObsSourceTest, ADamagedModuleDrawsNothing) {
  if (std::getenv("MOSSET_OBS_TEST_DAMAGED") == nullptr) {
    GTEST_SKIP() << "runs alone, with MOSSET_OBS_TEST_DAMAGED set";
  }
  ScratchFolder folder;
  const std::string whole = cli::testing::ReadFile(MOSSET_MODULE_FILE);
  cli::testing::WriteFile(folder / "libmosset.so", whole.substr(0, 3000));
  ::setenv("MOSSET_MODULE", (folder / "libmosset.so").c_str(), 1);
  ClearLog();
  obs_data_t* settings = obs_data_create();
  EXPECT_TRUE(Show(settings, 3).empty()) << "the canvas was drawn on";
  obs_data_release(settings);
  obs_properties_t* props = obs_get_source_properties("mosset_source");
  ASSERT_NE(props, nullptr);
  EXPECT_NE(obs_properties_get(props, "error"), nullptr);
  obs_properties_destroy(props);
  EXPECT_EQ(Count(Log(), "cannot load its effect module"), 1u) << Log();
}

}  // namespace
}  // namespace mosset::obs::testing
