// The frei0r plugins' adapter on the stand-in host runtime: the parameter
// list the plugins show, built from the module's registry, and one plugin
// instance, which turns the host's normalised doubles, strings, time and
// RGBA8888 frames into a render command and back.
//
// Nothing here is global but the catalog, which is built on first use and
// never changes afterwards; everything a frame needs lives in its Instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/contract/param_ids.h"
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

// One position of the plugins' parameter list. Hosts address parameters by
// position (ffmpeg's filter_params) or by name (MLT, GStreamer), and both are
// in users' command lines and projects.
struct BoundaryParam {
  std::string_view name;  // the `mosset render` option name, without dashes
  int32_t id = -1;        // the module's parameter id; -1 for speed and loop
  Role role = Role::kRange;
};

// Frozen: entries are only ever appended, whatever the module adds or
// reorders, so no position or name that a user wrote ever changes meaning.
inline constexpr BoundaryParam kBoundary[] = {
    {"pattern", kParamPattern, Role::kChoice},
    {"invert", kParamInvert, Role::kSwitch},
    {"contrast", kParamContrast, Role::kRange},
    {"overflow", kParamOverflow, Role::kChoice},
    {"disperse", kParamDisperse, Role::kRange},
    {"size", kParamSize, Role::kWidthPx},
    {"offset-x", kParamOffset, Role::kPointX},
    {"offset-y", kParamOffset, Role::kPointY},
    {"tiling", kParamEnableTiling, Role::kSwitch},
    {"cells-horizontal", kParamCellsHorizontal, Role::kRange},
    {"cells-vertical", kParamCellsVertical, Role::kRange},
    {"evolution", kParamEvolution, Role::kAngle},
    {"cycle-evolution", kParamCycleEvolution, Role::kSwitch},
    {"cycle", kParamCycleRevolutions, Role::kRange},
    {"seed", kParamRandomSeed, Role::kRange},
    {"speed", -1, Role::kSpeed},
    {"loop", -1, Role::kLoop},
};

// The frei0r type of a role (F0R_PARAM_*).
int TypeOf(Role role);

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

// The program the plugin lives in, from the libraries the process has loaded.
enum class HostProgram { kUnknown, kFfmpeg, kMlt, kGstreamer };

struct TimeUnitChoice {
  TimeUnit unit = TimeUnit::kSeconds;
  std::string reason;   // why, for MOSSET_DEBUG
  std::string warning;  // a MOSSET_FREI0R_TIME_UNIT that means nothing; else empty
};
// override is $MOSSET_FREI0R_TIME_UNIT (null when unset).
TimeUnitChoice ChooseTimeUnit(const char* override, HostProgram host);

struct Catalog {
  std::filesystem::path modulePath;
  std::string loadError;  // non-empty: the module could not be loaded
  std::vector<host::ParamInfo> registry;
  std::vector<PluginParam> params;  // one per kBoundary entry, loaded or not
  HostProgram hostProgram = HostProgram::kUnknown;
  TimeUnitChoice timeUnit;
  // The one runtime of the module in this plugin, shared by every instance
  // (its render is safe from several threads); null when loadError is set.
  std::unique_ptr<host::Runtime> runtime;
};

// Finds and loads the module on first use (not when the host loads the
// plugin) and keeps it until the process ends; a module that cannot be
// loaded is reported by each instance. Never throws.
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

// The normalised value of every parameter, as the host set it. A text's
// choice is resolved when it is set, not per frame.
struct PluginValues {
  std::vector<double> numbers;
  std::vector<std::string> texts;
  std::vector<int32_t> choices;           // the module's choice number of each text
  std::vector<std::string> choiceErrors;  // why a text names no choice; else empty
};
// Sets parameter `index` (a string) to text and resolves its choice.
void SetText(const Catalog& catalog, PluginValues& plugin, std::size_t index, std::string text);

// What the settings give every frame: the module's values, all but the
// evolution, which follows the host's time; or the error text when a value
// is unusable. A problem has a key, the same for every frame it spoils (the
// parameter's name, say), so that it is told once.
struct Settings {
  host::ParamValues values;
  std::string error;
  std::string errorKey;
  // What the settings cannot do at other times (from when on frames cannot
  // be drawn), told once when first seen; its key is noticeKey.
  std::string notice;
  std::string noticeKey;
  int32_t evolutionIndex = -1;  // -1: the module has no evolution
  double evolutionDegrees = 0.0;
  double speedDegrees = 0.0;  // per second
  double loopSeconds = 0.0;   // 0: no loop
  bool cycling = false;
  int32_t cycleRevolutions = 0;
};
// Fills `settings` (its storage reused from call to call).
void ResolveSettings(const Catalog& catalog, const host::Runtime& runtime,
                     const PluginValues& plugin, int32_t frameWidth, Settings& settings);
// The values of the frame at `seconds` into `values` (a copy of the
// settings' values, storage reused); false with the error and its key when
// no angle holds the evolution then. Allocates nothing but on failure.
bool ResolveFrame(const Settings& settings, double seconds, host::ParamValues& values,
                  std::string& error, std::string& errorKey);

// The module's search order: $MOSSET_MODULE, next to the plugin, then the
// build tree's and the installed layout's module folders.
std::vector<std::filesystem::path> ModuleCandidates(const std::filesystem::path& pluginFile);

// The warning for a frame width the host may lay out with padded rows, or
// empty: ffmpeg's frames have rows padded to 16 pixels' worth that frei0r
// cannot describe, so other widths come out skewed.
std::string WidthWarning(HostProgram host, int32_t width);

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
  // Writes "mosset frei0r plugin: <text>" unless key was told before.
  void report(const std::string& key, const std::string& text);
  bool render(double seconds, const uint32_t* in, uint32_t* out);

  const Catalog& catalog_;
  PluginKind kind_;
  int32_t width_;
  int32_t height_;
  PluginValues values_;
  // The settings' values, resolved again only after a set, and the values
  // of the frame that renders: reused, so that a frame allocates nothing.
  Settings settings_;
  bool settingsStale_ = true;
  host::ParamValues frameValues_;
  // The frame's layer (the source's built-in picture, made once, or the
  // filter's input in the host's pixel order) and the module's output, both
  // kept from frame to frame so that no frame allocates. The output, used
  // over layers with clear pixels, is all zero between frames, as a fresh
  // output world.
  host::Image layer_;
  host::Image output_;
  // Whether the source's picture has a pixel of alpha 0 (a filter's layer
  // is looked at every frame).
  bool layerClear_ = false;
  std::set<std::string> reported_;
  // MLT's sliced rendering calls one instance from several threads at once.
  std::mutex mutex_;
};

}  // namespace mosset::frei0r
