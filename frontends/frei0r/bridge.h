// The frei0r plugins' adapter on the stand-in host runtime: the parameter
// list the plugins show, built from the module's registry, and one plugin
// instance, which turns the host's normalised doubles, strings, time and
// RGBA8888 frames into a render command and back.
//
// Nothing here is global but the catalog, which is built once and never
// changes afterwards; everything a frame needs lives in its Instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::frei0r {

// The frame width at which the plugin's defaults equal the module's
// (Size and Offset are fractions of the frame width).
inline constexpr double kReferenceWidth = 1920.0;
// Speed in evolution revolutions per second: [0, 1] maps to this range.
inline constexpr double kMinSpeed = -10.0;
inline constexpr double kMaxSpeed = 10.0;
// Loop length in seconds: [0, 1] maps to 0 to this (0 is off).
inline constexpr double kMaxLoopSeconds = 100.0;

enum class PluginKind { kSource, kFilter };

// How one frei0r parameter reaches the module.
enum class Role {
  kChoice,   // popup, from a choice name or menu number
  kSwitch,   // checkbox
  kRange,    // slider: [0, 1] spans the registered valid range
  kWidthPx,  // slider in layer pixels: a fraction of the frame width
  kAngle,    // degrees: [0, 1] is one revolution
  kPointX,   // point, x in layer pixels as a fraction of the frame width
  kPointY,   // point, y likewise (of the width too, so the pattern keeps its aspect)
  kSpeed,    // revolutions per second of the host's time
  kLoop,     // seconds after which the animation repeats; 0 off
};

struct PluginParam {
  std::string name;         // the `mosset render` option name
  std::string explanation;  // what the host shows, with the mapping
  int type = 0;             // F0R_PARAM_*
  Role role = Role::kRange;
  int32_t registryIndex = -1;  // -1 for speed and loop
  double defaultValue = 0;     // normalised; doubles and booleans
  std::string defaultText;     // strings
};

// How the host passes time to f0r_update.
enum class TimeUnit { kSeconds, kMilliseconds };

struct Catalog {
  std::filesystem::path modulePath;
  std::string loadError;  // non-empty: the module could not be loaded
  std::vector<host::ParamInfo> registry;
  std::vector<PluginParam> params;
  TimeUnit timeUnit = TimeUnit::kSeconds;
};

// Finds and reads the module once per process; a module that cannot be
// loaded is reported on stderr here, once. Never throws.
const Catalog& GetCatalog();
// The catalog of the module at that path (tools). Never throws.
Catalog LoadCatalog(const std::filesystem::path& modulePath);

// A parameter in user units, for host UIs that show them: the user value is
// normalised × factor + offset. Strings and booleans have factor 1.
struct UserScale {
  double factor = 1.0;
  double offset = 0.0;
  double min = 0.0, max = 1.0;
  int decimals = 0;
  std::string suffix;
};
UserScale ScaleOf(const Catalog& catalog, const PluginParam& param);

// The normalised value of every parameter, as the host set it.
struct PluginValues {
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

// Parameter values for one frame at `seconds` of the host's time, or the
// error text when a value is unusable.
struct FrameValues {
  host::ParamValues values;
  std::string error;
};
FrameValues ResolveValues(const Catalog& catalog, const host::Runtime& runtime,
                          const PluginValues& plugin, int32_t frameWidth, double seconds);

// The module's search order: $MOSSET_MODULE, next to the plugin, then the
// build tree's and the installed layout's module folders.
std::vector<std::filesystem::path> ModuleCandidates(const std::filesystem::path& pluginFile);

class Instance {
 public:
  Instance(const Catalog& catalog, PluginKind kind, unsigned width, unsigned height);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void set(int index, const void* value);
  void get(int index, void* value);
  // Renders one frame; on any error writes the message once and draws
  // nothing: a source gives a transparent frame, a filter its input.
  void update(double hostTime, const uint32_t* in, uint32_t* out);

 private:
  void report(const std::string& message);
  bool render(double seconds, const uint32_t* in, uint32_t* out);

  const Catalog& catalog_;
  PluginKind kind_;
  int32_t width_;
  int32_t height_;
  std::unique_ptr<host::Runtime> runtime_;
  PluginValues values_;
  std::optional<host::Image> picture_;  // the source's layer, made on first use
  std::string lastError_;
  // MLT's sliced rendering calls one instance from several threads at once.
  std::mutex mutex_;
};

}  // namespace mosset::frei0r
