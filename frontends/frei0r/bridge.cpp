/*
 * Lets a frei0r host draw with the effect module. GetCatalog finds and loads the module once per
 * process and describes its parameters as frei0r ones; every Instance reads that shared catalog.
 * Instance::set stores what the host sends, and the next update resolves it into the module's raw
 * values with ResolveSettings, adds the evolution for the frame's time with ResolveFrame, then
 * renders. A frame that cannot be drawn becomes the filter's input or zeros, and the reason goes
 * to stderr once per instance.
 */
#include "bridge.h"

#include <dlfcn.h>
#include <frei0r.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "mosset/contract/param_ids.h"
#include "mosset/imaging/image.h"
#include "mosset/imaging/picture.h"
#include "mosset/options/numbers.h"
#include "mosset/options/options.h"
#include "mosset/runtime/parallel.h"

#ifndef MOSSET_FREI0R_MODULE_DIRS
// Colon-separated folders, taken relative to the plugin's own, which ModuleCandidates tries after
// that folder.
#define MOSSET_FREI0R_MODULE_DIRS ""
#endif

namespace mosset::frei0r {
namespace {

namespace fs = std::filesystem;
using host::ParamInfo;

// For messages and explanations; independent of the host's locale.
std::string Decimal(double value) {
  return options::FormatDecimal(value, 10);
}

// A fixed slider holds its numbers in 1/65536 steps, so a raw 98304 is 1.5; an integer slider's
// numbers are used as they are. UserMax and UserDefault follow the same rule.
double UserMin(const ParamInfo& param) {
  return param.kind == kParamFixedSlider ? param.validMin / 65536.0 : param.validMin;
}
double UserMax(const ParamInfo& param) {
  return param.kind == kParamFixedSlider ? param.validMax / 65536.0 : param.validMax;
}
double UserDefault(const ParamInfo& param) {
  return param.kind == kParamFixedSlider ? param.defaultValue / 65536.0 : param.defaultValue;
}

using options::DisplayName;
using options::ToFixed16;

// "Size: cell size in layer pixels"
std::string Purpose(const ParamInfo& param) {
  const options::ParamOption* option = options::FindParamOption(param.id);
  return DisplayName(param) + (option != nullptr ? ": " + std::string(option->purpose) : "");
}

// The frei0r parameter at one position of the boundary, described from the
// registry's entry for its id (null for speed and loop).
PluginParam Describe(const BoundaryParam& entry, const ParamInfo* info) {
  PluginParam param;
  param.name = std::string(entry.name);
  param.type = TypeOf(entry.role);
  param.role = entry.role;
  // Used later as a position in Catalog::registry, so the registry copy must keep the module's
  // order.
  param.registryIndex = info != nullptr ? info->index : -1;
  const std::string shown = info != nullptr ? Purpose(*info) : "";
  switch (entry.role) {
    case Role::kChoice:
      // Choices count from 1, so a default of 1 is element 0. A default outside the list makes
      // at() throw, which BuildCatalog turns into a load error.
      param.defaultText = info->choices.at(static_cast<std::size_t>(info->defaultValue - 1));
      param.explanation = shown + "; one of " + options::SelectableChoices(*info);
      break;
    case Role::kSwitch:
      param.defaultValue = info->defaultValue != 0 ? 1.0 : 0.0;
      param.explanation = shown;
      break;
    case Role::kWidthPx:
      // The fraction is taken of the reference width, so a default keeps its proportion on other
      // frames: 48 px of 1920 is 0.025, which becomes 32 px on a 1280-wide frame.
      param.defaultValue = UserDefault(*info) / kReferenceWidth;
      param.explanation = shown + ", as a fraction of the frame width (" +
                          Decimal(param.defaultValue) + " is " + Decimal(UserDefault(*info)) +
                          " px on a 1920-wide frame)";
      break;
    case Role::kRange:
      // The inverse of the mapping in ResolveSettings: with a range of 0 to 200 and a default of
      // 50, the host sees 0.25.
      param.defaultValue =
          (UserDefault(*info) - UserMin(*info)) / (UserMax(*info) - UserMin(*info));
      param.explanation =
          shown + "; 0 to 1 spans " + Decimal(UserMin(*info)) + " to " + Decimal(UserMax(*info));
      break;
    case Role::kAngle:
      // From 1/65536 degrees to revolutions: a raw 5898240 is 90 degrees, or 0.25.
      param.defaultValue = info->defaultValue / 65536.0 / 360.0;
      param.explanation = shown + "; in revolutions (1 is 360 degrees)";
      break;
    case Role::kPointX:
      param.defaultValue = info->defaultValue / 65536.0 / kReferenceWidth;
      param.explanation = shown + "; x as a fraction of the frame width";
      break;
    case Role::kPointY:
      // y is divided by the width as well, not the height, so that one unit is the same length on
      // both axes. ResolveSettings multiplies both by the frame width to match.
      param.defaultValue = info->defaultY / 65536.0 / kReferenceWidth;
      param.explanation = shown + "; y as a fraction of the frame width";
      break;
    case Role::kSpeed:
      // Standing still is the middle of the range: (0 + 10) / 20 is 0.5.
      param.defaultValue = (0.0 - kMinSpeed) / (kMaxSpeed - kMinSpeed);
      param.explanation = "Evolution revolutions per second: 0 to 1 spans -10 to 10";
      break;
    case Role::kLoop:
      param.defaultValue = 0.0;
      param.explanation = "Seconds after which the animation repeats: 0 off, 0.01 is one second";
      break;
  }
  return param;
}

// Whether the registry's entry can serve a boundary position: its id is
// there, with a kind the role can set.
bool Serves(const BoundaryParam& entry, const ParamInfo& info) {
  // Describe and ResolveSettings read the fields that belong to the kind, such as the choices of a
  // popup, without checking again. A new role needs its case here as well as there.
  switch (entry.role) {
    case Role::kChoice:
      return info.kind == kParamPopup && !info.choices.empty();
    case Role::kSwitch:
      return info.kind == kParamCheckbox;
    case Role::kRange:
    case Role::kWidthPx:
      return info.kind == kParamFixedSlider || info.kind == kParamIntSlider;
    case Role::kAngle:
      return info.kind == kParamAngle;
    case Role::kPointX:
    case Role::kPointY:
      return info.kind == kParamPoint;
    case Role::kSpeed:
    case Role::kLoop:
      return true;
  }
  return false;
}

// The boundary's parameters from the registry, or the reason the module
// cannot serve them.
std::string DescribeParams(const std::vector<ParamInfo>& registry, std::vector<PluginParam>& out) {
  out.clear();
  for (const BoundaryParam& entry : kBoundary) {
    const ParamInfo* info = nullptr;
    if (entry.id >= 0) {
      const auto found = std::find_if(registry.begin(), registry.end(),
                                      [&](const ParamInfo& p) { return p.id == entry.id; });
      if (found == registry.end() || !Serves(entry, *found))
        return "the module registers no parameter " + std::to_string(entry.id) + " for " +
               std::string(entry.name) + " (is it the module these plugins were built for?)";
      info = &*found;
    }
    // Kept in the order of kBoundary, since a host addresses a parameter by its position. On an
    // early return the list is incomplete, and BuildCatalog replaces it.
    out.push_back(Describe(entry, info));
  }
  return "";
}

// The boundary's names and types alone, for a plugin whose module is not
// loaded: hosts still list the parameters and accept values for them.
std::vector<PluginParam> UnloadedParams(const std::string& loadError) {
  std::vector<PluginParam> params;
  for (const BoundaryParam& entry : kBoundary) {
    PluginParam param;
    param.name = std::string(entry.name);
    param.type = TypeOf(entry.role);
    param.role = entry.role;
    param.explanation = "not available: " + loadError;
    params.push_back(std::move(param));
  }
  return params;
}

// Looks for a symbol typical of each host among the libraries already loaded in the process; the
// lookup loads nothing itself.
HostProgram DetectHost() {
  // MLT is checked first because its avformat module loads libavfilter too.
  if (dlsym(RTLD_DEFAULT, "mlt_factory_init") != nullptr) return HostProgram::kMlt;
  if (dlsym(RTLD_DEFAULT, "gst_init") != nullptr) return HostProgram::kGstreamer;
  if (dlsym(RTLD_DEFAULT, "avfilter_version") != nullptr) return HostProgram::kFfmpeg;
  return HostProgram::kUnknown;
}

// Unset, empty and "0" mean off; any other text, "false" included, means on.
bool DebugOn() {
  const char* debug = std::getenv("MOSSET_DEBUG");
  return debug != nullptr && *debug != '\0' && std::string_view(debug) != "0";
}

// Asks the dynamic linker which file holds this very function, which gives the plugin's path and
// not the host program's. The path is empty when the linker cannot tell.
fs::path PluginFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&PluginFile), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

// Returns a catalog in one of two states: a runtime with its registry and an empty loadError, or a
// loadError with no runtime. Exceptions from loading the module end up as the text of loadError.
Catalog BuildCatalog(std::vector<fs::path> candidates) {
  Catalog catalog;
  catalog.hostProgram = DetectHost();
  catalog.timeUnit = ChooseTimeUnit(std::getenv("MOSSET_FREI0R_TIME_UNIT"), catalog.hostProgram);
  std::string tried;
  for (const fs::path& candidate : candidates) {
    // With an error_code, exists() does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code error;
    if (!fs::exists(candidate, error)) {
      tried += (tried.empty() ? "" : ", ") + candidate.string();
      continue;
    }
    // The first file that exists is final: if it fails to load, the later candidates are not tried
    // and its error is the one reported.
    catalog.modulePath = candidate;
    break;
  }
  if (catalog.modulePath.empty()) {
    catalog.loadError = "the effect module libmosset.so was not found (looked for " + tried +
                        "; set MOSSET_MODULE to its path)";
  } else {
    try {
      host::RuntimeOptions options;
      options.modulePath = catalog.modulePath;
      // The host calls at its own pace and works between frames: workers
      // that spun there would only take its cores.
      options.lingerWorkers = false;
      catalog.runtime = std::make_unique<host::Runtime>(options);
      catalog.registry.assign(catalog.runtime->params().begin(), catalog.runtime->params().end());
      catalog.loadError = DescribeParams(catalog.registry, catalog.params);
    } catch (const std::exception& error) {
      catalog.loadError = error.what();
    }
  }
  // Also reached when the module loaded but lacks a parameter, so a half-matching module is
  // dropped whole. The parameter list keeps its length and order, and the host's indexes stay
  // valid.
  if (!catalog.loadError.empty()) {
    catalog.runtime.reset();
    catalog.registry.clear();
    catalog.params = UnloadedParams(catalog.loadError);
  }
  return catalog;
}

// A normalised value that must lie in [0, 1]; the error names it and what it
// would mean.
std::optional<std::string> OutsideUnit(const PluginParam& param, double value) {
  // Written as the test for a good value, so that NaN, which fails both comparisons, counts as
  // outside.
  if (value >= 0.0 && value <= 1.0) return std::nullopt;
  return param.name + " " + Decimal(value) + " is outside 0 to 1";
}

}  // namespace

int TypeOf(Role role) {
  switch (role) {
    case Role::kChoice:
      return F0R_PARAM_STRING;
    case Role::kSwitch:
      return F0R_PARAM_BOOL;
    default:
      return F0R_PARAM_DOUBLE;
  }
}

// A valid override wins over the detected host. Any other non-empty text leaves a warning and
// falls through to the detection. The hosts that pass seconds keep the unit TimeUnitChoice starts
// with and only add a reason.
TimeUnitChoice ChooseTimeUnit(const char* override, HostProgram host) {
  TimeUnitChoice choice;
  const std::string_view named = override != nullptr ? override : "";
  if (named == "seconds" || named == "milliseconds") {
    choice.unit = named == "seconds" ? TimeUnit::kSeconds : TimeUnit::kMilliseconds;
    choice.reason = "MOSSET_FREI0R_TIME_UNIT=" + std::string(named);
    return choice;
  }
  if (!named.empty()) {
    choice.warning = "MOSSET_FREI0R_TIME_UNIT=" + std::string(named) +
                     " is neither seconds nor milliseconds; it is ignored";
  }
  switch (host) {
    case HostProgram::kFfmpeg:
      choice.unit = TimeUnit::kMilliseconds;
      choice.reason = "ffmpeg's filters pass milliseconds (libavfilter is loaded)";
      break;
    case HostProgram::kMlt:
      choice.reason = "MLT passes seconds (libmlt is loaded)";
      break;
    case HostProgram::kGstreamer:
      choice.reason = "GStreamer passes seconds (libgstreamer is loaded)";
      break;
    case HostProgram::kUnknown:
      choice.reason = "no host known to pass milliseconds is loaded; frei0r's time is seconds";
      break;
  }
  return choice;
}

// Empty means nothing to warn about. 1920 is a multiple of 16 and passes; 1366 leaves 6 over and
// gets the warning when ffmpeg is the host.
std::string WidthWarning(HostProgram host, int32_t width) {
  if (host != HostProgram::kFfmpeg || width % 16 == 0) return "";
  return "ffmpeg pads the rows of a frame to a multiple of 16 pixels and frei0r cannot say so, "
         "so this " +
         std::to_string(width) +
         "-wide frame may come out skewed; `mosset command ffmpeg` writes a command line that "
         "renders at a multiple of 16 and crops back";
}

// MOSSET_MODULE, when set and not empty, is the only candidate: a wrong path there gives an error
// instead of another module being loaded silently.
std::vector<fs::path> ModuleCandidates(const fs::path& pluginFile) {
  std::vector<fs::path> candidates;
  if (const char* fromEnvironment = std::getenv("MOSSET_MODULE");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    candidates.emplace_back(fromEnvironment);
    return candidates;
  }
  const fs::path folder = pluginFile.parent_path();
  candidates.push_back(folder / "libmosset.so");
  std::string_view dirs = MOSSET_FREI0R_MODULE_DIRS;
  // Takes one folder per round and skips empty ones. Without a further colon, substr takes the
  // rest and dirs becomes empty, which ends the loop. The path is tidied as text only:
  // /usr/lib/frei0r-1 with ../mosset gives /usr/lib/mosset/libmosset.so.
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) candidates.push_back((folder / dir / "libmosset.so").lexically_normal());
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return candidates;
}

// Loads the given file without the search and without MOSSET_MODULE, into a catalog separate from
// the one GetCatalog shares. The caller owns it and must keep it alive longer than its instances.
Catalog LoadCatalog(const fs::path& modulePath) {
  return BuildCatalog({modulePath});
}

const Catalog& GetCatalog() {
  // Built on first use (thread-safe) and read-only from then on. Never
  // destroyed: a host may still call an instance while the process exits,
  // and the plugin is never unloaded (nodelete).
  static const Catalog& catalog = *[] {
    auto* loaded = new Catalog(BuildCatalog(ModuleCandidates(PluginFile())));
    // Printed inside the initialiser, so once per process however many instances the host creates.
    if (!loaded->timeUnit.warning.empty())
      std::fprintf(stderr, "mosset frei0r plugin: %s\n", loaded->timeUnit.warning.c_str());
    if (DebugOn()) {
      if (loaded->runtime)
        std::fprintf(stderr, "mosset frei0r plugin: module %s\n",
                     loaded->modulePath.string().c_str());
      std::fprintf(stderr, "mosset frei0r plugin: time in %s: %s\n",
                   loaded->timeUnit.unit == TimeUnit::kMilliseconds ? "milliseconds" : "seconds",
                   loaded->timeUnit.reason.c_str());
    }
    return loaded;
  }();
  return catalog;
}

// The value to show is offset + factor * v for a host value v: a speed of 0.75 shows as -10 + 20 *
// 0.75 = 5. Choices and switches keep the scale's initial values. Ranges and widths read the
// registry, so they need a catalog whose module loaded.
UserScale ScaleOf(const Catalog& catalog, const PluginParam& param) {
  UserScale scale;
  const ParamInfo* info = param.registryIndex >= 0
                              ? &catalog.registry[static_cast<std::size_t>(param.registryIndex)]
                              : nullptr;
  switch (param.role) {
    case Role::kChoice:
    case Role::kSwitch:
      break;
    case Role::kRange:
      scale.offset = UserMin(*info);
      scale.factor = UserMax(*info) - UserMin(*info);
      scale.min = UserMin(*info);
      scale.max = UserMax(*info);
      scale.decimals = info->kind == kParamFixedSlider ? 2 : 0;
      break;
    case Role::kWidthPx:
      scale.factor = kReferenceWidth;
      scale.min = UserMin(*info);
      scale.max = UserMax(*info);
      scale.decimals = 1;
      scale.suffix = "px";
      break;
    case Role::kPointX:
    case Role::kPointY:
      scale.factor = kReferenceWidth;
      scale.max = kReferenceWidth;
      scale.decimals = 1;
      scale.suffix = "px";
      break;
    case Role::kAngle:
      scale.factor = 360.0;
      scale.max = 360.0;
      scale.decimals = 1;
      scale.suffix = "°";
      break;
    case Role::kSpeed:
      scale.factor = kMaxSpeed - kMinSpeed;
      scale.offset = kMinSpeed;
      scale.min = kMinSpeed;
      scale.max = kMaxSpeed;
      scale.decimals = 2;
      break;
    case Role::kLoop:
      scale.factor = kMaxLoopSeconds;
      scale.max = kMaxLoopSeconds;
      scale.decimals = 2;
      scale.suffix = "s";
      break;
  }
  return scale;
}

namespace {

// How the evolution follows the time: the cycle and the loop, and the
// notice for an angle that leaves what an angle holds at some time.
void ResolveMotion(const host::Runtime& runtime, Settings& settings, double speed) {
  // Reads the cycle settings out of values and the angle and loop out of settings, so
  // ResolveSettings calls this after every parameter has been stored.
  host::ParamValues& values = settings.values;
  const ParamInfo& cycleEvolution = options::RequireParam(runtime, kParamCycleEvolution);
  const ParamInfo& cycle = options::RequireParam(runtime, kParamCycleRevolutions);
  const auto cycleEvolutionIndex = static_cast<std::size_t>(cycleEvolution.index);
  settings.speedDegrees = speed * 360.0;
  if (settings.loopSeconds > 0.0) {
    // The loop lands exactly `cycle` revolutions later, where the cycled
    // evolution repeats, whatever the speed says; so a time is as good as
    // its place in the loop (fmod is exact).
    values.setRaw(cycleEvolutionIndex, 1);
    // With 2 revolutions and a loop of 4 seconds, the speed becomes 180 degrees per second.
    const double revolutions = values.raw(static_cast<std::size_t>(cycle.index));
    settings.speedDegrees = revolutions * 360.0 / settings.loopSeconds;
  }
  settings.cycleRevolutions = values.raw(static_cast<std::size_t>(cycle.index));
  // Only the low byte of the checkbox's value is looked at. A cycle below one revolution has no
  // period to reduce by, so it counts as not cycling.
  settings.cycling =
      (values.raw(cycleEvolutionIndex) & 0xFF) != 0 && settings.cycleRevolutions >= 1;
  if (!settings.cycling && settings.speedDegrees != 0.0) {
    // The angle runs off the range an angle holds at some time.
    constexpr double kHighest = 2147483647.0 / 65536.0;
    constexpr double kLowest = -2147483648.0 / 65536.0;
    // The time at which the angle meets the end it moves towards; for a negative speed both parts
    // of the quotient are negative. From 0 degrees at one revolution per second it is 32768 / 360,
    // about 91.0 s.
    const double end =
        ((settings.speedDegrees > 0.0 ? kHighest : kLowest) - settings.evolutionDegrees) /
        settings.speedDegrees;
    // ResolveFrame uses the same key for its error, so report() prints the notice up front and not
    // a second message when the limit is reached.
    settings.noticeKey = "evolution-limit";
    settings.notice = "evolution " + Decimal(settings.evolutionDegrees) + " degrees turning at " +
                      Decimal(settings.speedDegrees / 360.0) +
                      " revolutions per second leaves the range an angle holds at " +
                      options::FormatDecimal(end, 1) +
                      " s: frames from then on are left undrawn (set loop, or cycle-evolution, "
                      "to repeat the animation instead)";
  }
}

}  // namespace

// Keeps the text as the host gave it, even when it names no choice, so that get() returns it. The
// old choice and error are cleared first. A bad text does not throw: its message waits in
// choiceErrors until ResolveSettings meets it.
void SetText(const Catalog& catalog, PluginValues& plugin, std::size_t index, std::string text) {
  plugin.texts[index] = std::move(text);
  plugin.choices[index] = 0;
  plugin.choiceErrors[index].clear();
  const PluginParam& param = catalog.params[index];
  if (param.role != Role::kChoice || param.registryIndex < 0) return;
  try {
    plugin.choices[index] = options::RawFromText(
        catalog.registry[static_cast<std::size_t>(param.registryIndex)], plugin.texts[index]);
  } catch (const std::exception& error) {
    plugin.choiceErrors[index] = param.name + ": " + error.what();
  }
}

// Starts from the module's defaults and resets every result, so nothing of an earlier call remains
// and parameters outside the boundary keep their defaults. The first bad parameter ends it with
// error and errorKey set; the other fields are then incomplete and must not be drawn from. The
// result holds for one frame width, since widths and points are fractions of it.
void ResolveSettings(const Catalog& catalog, const host::Runtime& runtime,
                     const PluginValues& plugin, int32_t frameWidth, Settings& settings) {
  settings.values = runtime.defaults();
  settings.error.clear();
  settings.errorKey.clear();
  settings.notice.clear();
  settings.noticeKey.clear();
  settings.evolutionIndex = -1;
  settings.evolutionDegrees = 0.0;
  settings.loopSeconds = 0.0;
  host::ParamValues& values = settings.values;
  const double width = frameWidth;
  double speed = 0.0;
  int32_t pointX = 0, pointY = 0;
  int32_t pointIndex = -1;

  std::string_view key;  // the parameter being read
  const auto fail = [&](std::string message) {
    settings.error = std::move(message);
    settings.errorKey = std::string(key);
  };
  for (std::size_t i = 0; i < catalog.params.size(); ++i) {
    const PluginParam& param = catalog.params[i];
    key = param.name;
    const double v = plugin.numbers[i];
    const ParamInfo* info = param.registryIndex >= 0
                                ? &catalog.registry[static_cast<std::size_t>(param.registryIndex)]
                                : nullptr;
    const auto index = static_cast<std::size_t>(param.registryIndex);
    // Checked for all numeric roles before any conversion: the angle and the points have no 0 to 1
    // check that would stop a NaN or an infinity.
    if (param.type == F0R_PARAM_DOUBLE && !std::isfinite(v)) {
      return fail(param.name + " is not a number");
    }
    switch (param.role) {
      case Role::kChoice:
        if (!plugin.choiceErrors[i].empty()) return fail(plugin.choiceErrors[i]);
        values.setRaw(index, plugin.choices[i]);
        break;
      case Role::kSwitch:
        values.setRaw(index, v >= 0.5 ? 1 : 0);
        break;
      case Role::kRange: {
        if (auto error = OutsideUnit(param, v)) {
          return fail(*error + " (" + Decimal(UserMin(*info)) + " to " + Decimal(UserMax(*info)) +
                      ")");
        }
        const double user = UserMin(*info) + v * (UserMax(*info) - UserMin(*info));
        // v lies in 0 to 1, so user lies between the slider's ends and fits the fixed format. The
        // clamp takes back a step that rounding may add at an end.
        int32_t raw = info->kind == kParamFixedSlider ? *ToFixed16(user)
                                                      : static_cast<int32_t>(std::llround(user));
        raw = std::clamp(raw, info->validMin, info->validMax);
        values.setRaw(index, raw);
        break;
      }
      case Role::kWidthPx: {
        // Out of range is refused here, not clamped, because the same fraction can fit one frame
        // width and not another; the message gives the pixels it came to.
        const double px = v * width;
        const auto raw = ToFixed16(px);
        if (!raw || *raw < info->validMin || *raw > info->validMax) {
          return fail(param.name + " " + Decimal(v) + " is " + Decimal(px) + " px on this " +
                      std::to_string(frameWidth) + "-wide frame, outside " +
                      Decimal(UserMin(*info)) + " to " + Decimal(UserMax(*info)) + " px");
        }
        values.setRaw(index, *raw);
        break;
      }
      // Kept in degrees and not written to values: the raw angle depends on the time, and
      // ResolveFrame sets it for each frame. Values outside 0 to 1 are accepted as further or
      // backward turns.
      case Role::kAngle:
        settings.evolutionIndex = info->index;
        settings.evolutionDegrees = v * 360.0;
        break;
      case Role::kPointX:
      case Role::kPointY: {
        const auto raw = ToFixed16(v * width);
        if (!raw) return fail(param.name + " " + Decimal(v) + " is too far from the frame");
        (param.role == Role::kPointX ? pointX : pointY) = *raw;
        // x and y arrive as two host parameters but belong to one point, so both are collected and
        // stored together after the loop.
        pointIndex = info->index;
        break;
      }
      case Role::kSpeed:
        if (auto error = OutsideUnit(param, v)) return fail(*error + " (-10 to 10 revolutions/s)");
        speed = kMinSpeed + v * (kMaxSpeed - kMinSpeed);
        break;
      case Role::kLoop:
        if (auto error = OutsideUnit(param, v)) return fail(*error + " (0 to 100 seconds)");
        settings.loopSeconds = v * kMaxLoopSeconds;
        break;
    }
  }
  if (pointIndex >= 0) values.setPoint(static_cast<std::size_t>(pointIndex), pointX, pointY);
  if (settings.evolutionIndex >= 0) ResolveMotion(runtime, settings, speed);
  // validate() judges the set as a whole, after the point and the loop's changes are in, so its
  // error goes under a general key and not a parameter's name.
  key = "values";
  try {
    runtime.validate(values);
  } catch (const std::exception& error) {
    fail(error.what());
  }
}

// Leaves settings untouched and changes only the evolution in a copy of its values, so one
// resolved set serves every frame until a parameter changes. Returns false, with error and
// errorKey filled, when the angle does not fit.
bool ResolveFrame(const Settings& settings, double seconds, host::ParamValues& values,
                  std::string& error, std::string& errorKey) {
  values = settings.values;
  if (settings.evolutionIndex < 0) return true;
  // With a loop of 4 seconds, 9.5 s becomes 1.5 s and 4 s becomes exactly 0, the first frame
  // again.
  const double time =
      settings.loopSeconds > 0.0 ? std::fmod(seconds, settings.loopSeconds) : seconds;
  const double degrees =
      options::EvolutionAtTime(settings.evolutionDegrees, settings.speedDegrees, time);
  const double scaled = std::round(degrees * 65536.0);
  std::optional<int32_t> raw;
  // The bound keeps the cast to int64_t within range. A larger or NaN angle leaves raw empty and
  // ends as the error below.
  if (settings.cycling && std::fabs(scaled) < 0x1p62) {
    // Evolution and evolution plus whole cycles draw the same frame: the
    // angle is taken modulo the cycle, which an angle always holds.
    const int64_t period = int64_t{settings.cycleRevolutions} * 360 * 65536;
    int64_t reduced = static_cast<int64_t>(scaled) % period;
    // The remainder takes the sign of the angle: with a cycle of one revolution, -90 degrees
    // becomes 270.
    if (reduced < 0) reduced += period;
    // The period is computed in 64 bits and the remainder checked before it is narrowed, since 92
    // revolutions come to 2170552320, above the int32_t maximum.
    if (reduced <= std::numeric_limits<int32_t>::max()) raw = static_cast<int32_t>(reduced);
  } else if (!settings.cycling) {
    // Without a cycle no other angle draws the same frame, so the angle has to fit as it is.
    raw = ToFixed16(degrees);
  }
  if (!raw) {
    error = "evolution reaches " + Decimal(degrees) +
            " degrees, more than an angle can hold; frames from this time on are left undrawn";
    errorKey = "evolution-limit";
    return false;
  }
  values.setRaw(static_cast<std::size_t>(settings.evolutionIndex), *raw);
  return true;
}

// Keeps a reference to the catalog, which must outlive the instance. The value vectors get one
// slot per catalog parameter before SetText writes to them. The layer and the kept frame are
// allocated here once; when that is not possible they stay empty, and update() then passes the
// input on or clears the frame.
Instance::Instance(const Catalog& catalog, PluginKind kind, unsigned width, unsigned height)
    : catalog_(catalog),
      kind_(kind),
      width_(static_cast<int32_t>(width)),
      height_(static_cast<int32_t>(height)) {
  const std::size_t count = catalog_.params.size();
  values_.numbers.resize(count);
  values_.texts.resize(count);
  values_.choices.resize(count);
  values_.choiceErrors.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    values_.numbers[i] = catalog_.params[i].defaultValue;
    SetText(catalog_, values_, i, catalog_.params[i].defaultText);
  }
  // Hosts read every plugin's parameters when they start (MLT, GStreamer's
  // scanner); a module that did not load is told to the instances that
  // cannot draw because of it.
  if (!catalog_.loadError.empty()) report("module", catalog_.loadError + "; it draws nothing");
  if (!catalog_.runtime || width_ <= 0 || height_ <= 0) return;
  if (const std::string warning = WidthWarning(catalog_.hostProgram, width_); !warning.empty())
    report("width", warning);
  try {
    // A source draws over a fixed picture, so the layer and its clear-pixel flag are settled here;
    // a filter's layer is filled again for each frame.
    layer_ = kind_ == PluginKind::kSource ? imaging::MakeDefaultPicture(width_, height_)
                                          : host::Image(width_, height_);
    layerClear_ = imaging::HasClearPixel(layer_.pixels.data(), layer_.pixels.size());
    output_ = host::Image(width_, height_);
  } catch (const std::exception& error) {
    report("memory", std::string("cannot hold a frame: ") + error.what());
    layer_ = {};
    output_ = {};
  }
}

Instance::~Instance() = default;

// value points to a char pointer for a text parameter and to a double for the others, switches
// included. An index out of range or a null value is ignored.
void Instance::set(int index, const void* value) {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= catalog_.params.size() || value == nullptr)
    return;
  const auto i = static_cast<std::size_t>(index);
  if (catalog_.params[i].type == F0R_PARAM_STRING) {
    const char* text = *static_cast<const char* const*>(value);
    // Hosts set every parameter before every frame (ffmpeg, MLT): the same
    // text again changes nothing.
    if (text == nullptr) text = "";
    if (values_.texts[i] == text) return;
    SetText(catalog_, values_, i, text);
  } else {
    const double number = *static_cast<const double*>(value);
    // Bitwise, so that a NaN set again is no change either.
    if (std::memcmp(&values_.numbers[i], &number, sizeof number) == 0) return;
    values_.numbers[i] = number;
  }
  // Only marks the settings; they are resolved at the next render, so setting ten parameters
  // between frames costs one resolution.
  settingsStale_ = true;
}

// Returns what was last set, or the default, not the value the module ends up with.
void Instance::get(int index, void* value) {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= catalog_.params.size() || value == nullptr)
    return;
  const auto i = static_cast<std::size_t>(index);
  if (catalog_.params[i].type == F0R_PARAM_STRING) {
    // The host reads the instance's own string; it stays valid until the
    // next set of this parameter.
    *static_cast<const char**>(value) = values_.texts[i].c_str();
  } else {
    *static_cast<double*>(value) = values_.numbers[i];
  }
}

// The key decides, not the text: a second message under a key already used is dropped, even if it
// says something else. This keeps a lasting error from printing at every frame.
void Instance::report(const std::string& key, const std::string& text) {
  if (!reported_.insert(key).second) return;
  std::fprintf(stderr, "mosset frei0r plugin: %s\n", text.c_str());
}

namespace {

// Rows per parallel band of the layer's conversion: about 64 K pixels.
int32_t RowsPerBand(int32_t width) {
  // A 1920-wide frame gets 34 rows a band. Widths beyond 65536 still get one row, and the inner
  // max avoids dividing by zero.
  return std::max<int32_t>(1, (int32_t{1} << 16) / std::max<int32_t>(width, 1));
}

}  // namespace

// Runs with the lock held and after update() has checked the runtime, the buffers and a filter's
// input. False means the frame counts as undrawn, though out may already hold finished bands;
// update() then fills it.
bool Instance::render(double seconds, const uint32_t* in, uint32_t* out) {
  if (settingsStale_) {
    ResolveSettings(catalog_, *catalog_.runtime, values_, width_, settings_);
    settingsStale_ = false;
  }
  if (!settings_.notice.empty()) report(settings_.noticeKey, settings_.notice);
  // The error stays in settings_ until a parameter changes, so later frames fail here without
  // being resolved again.
  if (!settings_.error.empty()) {
    report(settings_.errorKey, settings_.error + "; the frame is left undrawn");
    return false;
  }
  std::string error, errorKey;
  if (!ResolveFrame(settings_, seconds, frameValues_, error, errorKey)) {
    report(errorKey, error + "; the frame is left undrawn");
    return false;
  }
  const auto rowPixels = static_cast<std::size_t>(width_);
  bool clearPixels = layerClear_;
  if (kind_ == PluginKind::kFilter) {
    // RGBA8888 is the bytes R, G, B, A in memory; the world's pixels are
    // (A, R, G, B). Bytes move, none changes. The module may sample the
    // layer anywhere, so all of it is converted before the render.
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    // Bands on several workers may set this at once. It only goes from false to true and guards no
    // other data, so relaxed order is enough.
    std::atomic<bool> anyClear{false};
    parallel::ForEachBand<int32_t>(0, height_, RowsPerBand(width_), [&](int32_t top, int32_t end) {
      // Both count pixels, not bytes; the host's bytes are therefore offset by first * 4.
      const std::size_t first = top * rowPixels, count = (end - top) * rowPixels;
      imaging::RgbaToPixels(bytes + first * 4, layer_.pixels.data() + first, count);
      if (imaging::HasClearPixel(layer_.pixels.data() + first, count))
        anyClear.store(true, std::memory_order_relaxed);
    });
    clearPixels = anyClear.load(std::memory_order_relaxed);
  }
  auto* target = reinterpret_cast<uint8_t*>(out);
  int32_t status = kErrHostInternal;
  if (!clearPixels && static_cast<const void*>(in) != static_cast<const void*>(out)) {
    // Over a layer without clear pixels every byte of the frame is written:
    // the module renders into the host's frame itself, and each band turns
    // into RGBA there, on the worker that rendered it. (A filter asked to
    // work in place keeps the kept frame, so that its input survives a
    // failed render.)
    const host::PixelView view{reinterpret_cast<Pixel8*>(target), width_, height_, width_};
    // Until a band has been through this, its rows in the host's frame are in the module's byte
    // order.
    const auto turn = [&](int32_t top, int32_t end) {
      imaging::PixelsToRgbaInPlace(view.pixels + top * rowPixels, (end - top) * rowPixels);
    };
    status = catalog_.runtime->render(frameValues_, {}, layer_, view, host::RowsDoneBy(turn));
  } else {
    // Over clear pixels the grey kinds keep the frame's colour bytes, so
    // the module renders into the kept frame, all zero between frames; each
    // band turns into the host's order on the worker that rendered it, and
    // is cleared for the next frame there.
    const auto move = [&](int32_t top, int32_t end) {
      imaging::MovePixelsToRgba(output_.pixels.data() + top * rowPixels,
                                target + top * rowPixels * 4, (end - top) * rowPixels);
    };
    try {
      status = catalog_.runtime->render(frameValues_, {}, layer_, output_, host::RowsDoneBy(move));
    } catch (...) {
      std::fill(output_.pixels.begin(), output_.pixels.end(), Pixel8{});
      throw;
    }
    // Bands that were rendered but not moved out would show through in the next frame, so a failed
    // render clears the kept frame just as an exception does.
    if (status != 0) std::fill(output_.pixels.begin(), output_.pixels.end(), Pixel8{});
  }
  if (status != 0) {
    report("render", "the render command failed with status " + std::to_string(status) +
                         "; the frame is left undrawn");
    return false;
  }
  return true;
}

// Fills the whole frame in every case but a null out, and lets no exception through to the host.
void Instance::update(double hostTime, const uint32_t* in, uint32_t* out) {
  if (out == nullptr) return;
  // Shared with set() and get(), so a parameter cannot change while its frame is being drawn.
  std::lock_guard lock(mutex_);
  const std::size_t bytes =
      static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
  bool drawn = false;
  // An empty output_ stands for a bad size or a failed allocation in the constructor.
  if (catalog_.runtime && !output_.pixels.empty() &&
      (kind_ == PluginKind::kSource || in != nullptr)) {
    // From here on time is in seconds: 2500 from a host that counts milliseconds is 2.5.
    const double seconds =
        catalog_.timeUnit.unit == TimeUnit::kMilliseconds ? hostTime / 1000.0 : hostTime;
    try {
      drawn = render(seconds, in, out);
    } catch (const std::exception& error) {
      report("failure", std::string(error.what()) + "; the frame is left undrawn");
    } catch (...) {
      report("failure", "unexpected failure; the frame is left undrawn");
    }
  }
  if (drawn) return;
  // Overwrites whatever a failed render left behind: a filter hands its input on unchanged, and
  // without an input, or for a source, the frame becomes zeros, which is transparent black.
  if (kind_ == PluginKind::kFilter && in != nullptr) {
    if (in != out) std::memmove(out, in, bytes);
  } else {
    std::memset(out, 0, bytes);
  }
}

}  // namespace mosset::frei0r
