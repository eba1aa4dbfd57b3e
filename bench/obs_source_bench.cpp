// mosset_source in libobs at 1080p: does it hold OBS's frame rate? For each
// kind the source is shown for a few seconds on a 1920 x 1080, 30 fps
// canvas with the evolution turning, so every frame of the clock is a new
// picture. Counted: the canvas frames OBS produced, those equal to the one
// before (a repeat), and the drops the source itself logged. Run it under
// Xvfb with Mesa's software renderer:
//
//   LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a build/bin/mosset_obs_source_bench [SECONDS] [KIND...]
//
// A repeat the source did not log as a drop is OBS's own rendering lag
// (its software renderer), not the source's.
#include <obs-nix-platform.h>
#include <obs.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
}

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;

std::mutex g_mutex;
std::string g_moduleLog;

void KeepModuleLog(int, const char* format, va_list args, void*) {
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  if (std::strstr(text, "[mosset-obs]") == nullptr) return;
  std::lock_guard lock(g_mutex);
  g_moduleLog += std::string(text) + "\n";
}

// A cheap fingerprint of a frame: every 61st byte.
struct Counter {
  std::mutex mutex;
  bool counting = false;
  uint64_t frames = 0, repeats = 0, last = 0;
  static void Receive(void* self, video_data* frame) {
    auto& counter = *static_cast<Counter*>(self);
    uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < std::size_t{kHeight} * frame->linesize[0]; i += 61) {
      hash = (hash ^ frame->data[0][i]) * 1099511628211ull;
    }
    std::lock_guard lock(counter.mutex);
    if (!counter.counting) return;
    if (counter.frames > 0 && hash == counter.last) ++counter.repeats;
    counter.last = hash;
    ++counter.frames;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::vector<std::string> kinds;
  for (int i = 2; i < argc; ++i) kinds.emplace_back(argv[i]);
  if (kinds.empty()) kinds = {"bubbles", "crystals-hq", "crystallize-hq", "tubular"};

  _XDisplay* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display: run under xvfb-run\n");
    return 1;
  }
  base_set_log_handler(KeepModuleLog, nullptr);
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display);
  if (!obs_startup("en-US", nullptr, nullptr)) return 1;
  obs_video_info video{};
  video.graphics_module = "libobs-opengl";
  video.fps_num = 30;
  video.fps_den = 1;
  video.base_width = video.output_width = kWidth;
  video.base_height = video.output_height = kHeight;
  video.output_format = VIDEO_FORMAT_BGRA;
  video.colorspace = VIDEO_CS_SRGB;
  video.range = VIDEO_RANGE_FULL;
  video.scale_type = OBS_SCALE_POINT;
  if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) return 1;
  const std::string dir = MOSSET_OBS_PLUGIN_DIR;
  obs_module_t* module = nullptr;
  if (obs_open_module(&module, (dir + "/bin/64bit/mosset-obs.so").c_str(),
                      (dir + "/data").c_str()) != MODULE_SUCCESS ||
      !obs_init_module(module)) {
    return 1;
  }
  Counter counter;
  obs_add_raw_video_callback(nullptr, Counter::Receive, &counter);

  std::printf("| kind | canvas frames | repeated | dropped by the source |\n|---|---:|---:|---|\n");
  for (const std::string& kind : kinds) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, "width", kWidth);
    obs_data_set_int(settings, "height", kHeight);
    obs_data_set_string(settings, "pattern", kind.c_str());
    obs_data_set_double(settings, "evolution_speed", 30.0);
    obs_source_t* source = obs_source_create("mosset_source", "mosset", settings, nullptr);
    obs_data_release(settings);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
      std::lock_guard lock(g_mutex);
      g_moduleLog.clear();
    }
    obs_set_output_source(0, source);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first frames shown
    {
      std::lock_guard lock(counter.mutex);
      counter.frames = counter.repeats = counter.last = 0;
      counter.counting = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
      std::lock_guard lock(counter.mutex);
      counter.counting = false;
    }
    obs_set_output_source(0, nullptr);
    obs_source_release(source);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string dropped = "none";
    {
      std::lock_guard lock(g_mutex);
      if (const auto at = g_moduleLog.find("frames were dropped"); at != std::string::npos) {
        const auto start = g_moduleLog.rfind("': ", at);
        dropped = g_moduleLog.substr(start + 3, at - start - 3) + "frames";
      }
    }
    std::printf("| %s | %llu | %llu | %s |\n", kind.c_str(),
                static_cast<unsigned long long>(counter.frames),
                static_cast<unsigned long long>(counter.repeats), dropped.c_str());
    std::fflush(stdout);
  }
  obs_remove_raw_video_callback(Counter::Receive, &counter);
  obs_shutdown();
  return 0;
}
