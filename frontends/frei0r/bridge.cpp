#include "bridge.h"

#include <dlfcn.h>
#include <frei0r.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "mosset/contract/param_ids.h"
#include "mosset/imaging/picture.h"
#include "mosset/options/numbers.h"
#include "mosset/options/options.h"

#ifndef MOSSET_FREI0R_MODULE_DIRS
#define MOSSET_FREI0R_MODULE_DIRS ""
#endif

namespace mosset::frei0r {
namespace {

namespace fs = std::filesystem;
using host::ParamInfo;

// For messages and explanations; independent of the host's locale.
std::string Decimal(double value) {
  return cli::FormatDecimal(value, 10);
}

double UserMin(const ParamInfo& param) {
  return param.kind == kParamFixedSlider ? param.validMin / 65536.0 : param.validMin;
}
double UserMax(const ParamInfo& param) {
  return param.kind == kParamFixedSlider ? param.validMax / 65536.0 : param.validMax;
}
double UserDefault(const ParamInfo& param) {
  return param.kind == kParamFixedSlider ? param.defaultValue / 65536.0 : param.defaultValue;
}

using cli::DisplayName;
using cli::ToFixed16;

// The `mosset render` option name without its dashes ("cells-horizontal").
std::optional<std::string> OptionName(const ParamInfo& param) {
  if (!cli::HoldsValue(param)) return std::nullopt;
  const cli::ParamOption* option = cli::FindParamOption(param.id);
  if (option == nullptr) return std::nullopt;
  std::string_view name = cli::MainName(*option);
  while (name.starts_with('-')) name.remove_prefix(1);
  return std::string(name);
}

// "Size: cell size in layer pixels"
std::string Purpose(const ParamInfo& param) {
  const cli::ParamOption* option = cli::FindParamOption(param.id);
  return DisplayName(param) + (option != nullptr ? ": " + std::string(option->purpose) : "");
}

// The registry's value parameters as frei0r parameters, in registry order
// (which is the command's option order), the point split in two, then the
// plugin's own speed and loop.
std::vector<PluginParam> DescribeParams(const std::vector<ParamInfo>& registry) {
  std::vector<PluginParam> params;
  for (const ParamInfo& info : registry) {
    const auto option = OptionName(info);
    if (!option) continue;
    PluginParam param;
    param.name = *option;
    param.registryIndex = info.index;
    const std::string shown = Purpose(info);
    switch (info.kind) {
      case kParamPopup:
        param.type = F0R_PARAM_STRING;
        param.role = Role::kChoice;
        param.defaultText = info.choices.at(static_cast<std::size_t>(info.defaultValue - 1));
        param.explanation = shown + "; one of " + cli::SelectableChoices(info);
        break;
      case kParamCheckbox:
        param.type = F0R_PARAM_BOOL;
        param.role = Role::kSwitch;
        param.defaultValue = info.defaultValue != 0 ? 1.0 : 0.0;
        param.explanation = shown;
        break;
      case kParamFixedSlider:
      case kParamIntSlider:
        param.type = F0R_PARAM_DOUBLE;
        if (info.id == kParamSize) {
          param.role = Role::kWidthPx;
          param.defaultValue = UserDefault(info) / kReferenceWidth;
          param.explanation = shown + ", as a fraction of the frame width (" +
                              Decimal(param.defaultValue) + " is " + Decimal(UserDefault(info)) +
                              " px on a 1920-wide frame)";
        } else {
          param.role = Role::kRange;
          param.defaultValue =
              (UserDefault(info) - UserMin(info)) / (UserMax(info) - UserMin(info));
          param.explanation =
              shown + "; 0 to 1 spans " + Decimal(UserMin(info)) + " to " + Decimal(UserMax(info));
        }
        break;
      case kParamAngle:
        param.type = F0R_PARAM_DOUBLE;
        param.role = Role::kAngle;
        param.defaultValue = info.defaultValue / 65536.0 / 360.0;
        param.explanation = shown + "; in revolutions (1 is 360 degrees)";
        break;
      case kParamPoint: {
        PluginParam y = param;
        param.name += "-x";
        param.type = y.type = F0R_PARAM_DOUBLE;
        param.role = Role::kPointX;
        param.defaultValue = info.defaultValue / 65536.0 / kReferenceWidth;
        param.explanation = shown + "; x as a fraction of the frame width";
        y.name += "-y";
        y.role = Role::kPointY;
        y.defaultValue = info.defaultY / 65536.0 / kReferenceWidth;
        y.explanation = shown + "; y as a fraction of the frame width";
        params.push_back(std::move(param));
        params.push_back(std::move(y));
        continue;
      }
      default:
        continue;
    }
    params.push_back(std::move(param));
  }
  PluginParam speed;
  speed.name = "speed";
  speed.type = F0R_PARAM_DOUBLE;
  speed.role = Role::kSpeed;
  speed.defaultValue = (0.0 - kMinSpeed) / (kMaxSpeed - kMinSpeed);
  speed.explanation = "Evolution revolutions per second: 0 to 1 spans -10 to 10";
  params.push_back(std::move(speed));
  PluginParam loop;
  loop.name = "loop";
  loop.type = F0R_PARAM_DOUBLE;
  loop.role = Role::kLoop;
  loop.defaultValue = 0.0;
  loop.explanation = "Seconds after which the animation repeats: 0 off, 0.01 is one second";
  params.push_back(std::move(loop));
  return params;
}

// The host's time unit, from the libraries the process has loaded: ffmpeg's
// filters pass milliseconds, MLT and GStreamer seconds. MLT is checked first
// because its avformat module loads libavfilter as well.
TimeUnit DetectTimeUnit() {
  if (dlsym(RTLD_DEFAULT, "mlt_factory_init") != nullptr) return TimeUnit::kSeconds;
  if (dlsym(RTLD_DEFAULT, "gst_init") != nullptr) return TimeUnit::kSeconds;
  if (dlsym(RTLD_DEFAULT, "avfilter_version") != nullptr) return TimeUnit::kMilliseconds;
  return TimeUnit::kSeconds;
}

fs::path PluginFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&PluginFile), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

Catalog BuildCatalog(std::vector<fs::path> candidates) {
  Catalog catalog;
  catalog.timeUnit = DetectTimeUnit();
  std::string tried;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (!fs::exists(candidate, error)) {
      tried += (tried.empty() ? "" : ", ") + candidate.string();
      continue;
    }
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
      options.threads = 1;
      host::Runtime runtime(options);
      catalog.registry.assign(runtime.params().begin(), runtime.params().end());
      catalog.params = DescribeParams(catalog.registry);
    } catch (const std::exception& error) {
      catalog.loadError = error.what();
      catalog.registry.clear();
      catalog.params.clear();
    }
  }
  return catalog;
}

// A normalised value that must lie in [0, 1]; the error names it and what it
// would mean.
std::optional<std::string> OutsideUnit(const PluginParam& param, double value) {
  if (value >= 0.0 && value <= 1.0) return std::nullopt;
  return param.name + " " + Decimal(value) + " is outside 0 to 1";
}

}  // namespace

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
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) candidates.push_back((folder / dir / "libmosset.so").lexically_normal());
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return candidates;
}

Catalog LoadCatalog(const fs::path& modulePath) {
  return BuildCatalog({modulePath});
}

const Catalog& GetCatalog() {
  // Built on first use (thread-safe) and read-only from then on.
  static const Catalog catalog = [] {
    Catalog loaded = BuildCatalog(ModuleCandidates(PluginFile()));
    if (!loaded.loadError.empty()) {
      std::fprintf(stderr, "mosset frei0r plugin: %s; it draws nothing\n",
                   loaded.loadError.c_str());
    }
    return loaded;
  }();
  return catalog;
}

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

FrameValues ResolveValues(const Catalog& catalog, const host::Runtime& runtime,
                          const PluginValues& plugin, int32_t frameWidth, double seconds) {
  FrameValues frame{runtime.defaults(), {}};
  host::ParamValues& values = frame.values;
  const double width = frameWidth;
  double speed = 0.0;
  double loopSeconds = 0.0;
  int32_t pointX = 0, pointY = 0;
  int32_t pointIndex = -1;
  int32_t evolutionIndex = -1;
  double evolutionDegrees = 0.0;

  const auto fail = [&](std::string message) {
    frame.error = std::move(message);
    return frame;
  };
  for (std::size_t i = 0; i < catalog.params.size(); ++i) {
    const PluginParam& param = catalog.params[i];
    const double v = plugin.numbers[i];
    const ParamInfo* info = param.registryIndex >= 0
                                ? &catalog.registry[static_cast<std::size_t>(param.registryIndex)]
                                : nullptr;
    const auto index = static_cast<std::size_t>(param.registryIndex);
    if (param.type == F0R_PARAM_DOUBLE && !std::isfinite(v)) {
      return fail(param.name + " is not a number");
    }
    switch (param.role) {
      case Role::kChoice:
        try {
          values.setRaw(index, cli::RawFromText(*info, plugin.texts[i]));
        } catch (const std::exception& error) {
          return fail(param.name + ": " + error.what());
        }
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
        int32_t raw = info->kind == kParamFixedSlider ? *ToFixed16(user)
                                                      : static_cast<int32_t>(std::llround(user));
        raw = std::clamp(raw, info->validMin, info->validMax);
        values.setRaw(index, raw);
        break;
      }
      case Role::kWidthPx: {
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
      case Role::kAngle:
        evolutionIndex = info->index;
        evolutionDegrees = v * 360.0;
        break;
      case Role::kPointX:
      case Role::kPointY: {
        const auto raw = ToFixed16(v * width);
        if (!raw) return fail(param.name + " " + Decimal(v) + " is too far from the frame");
        (param.role == Role::kPointX ? pointX : pointY) = *raw;
        pointIndex = info->index;
        break;
      }
      case Role::kSpeed:
        if (auto error = OutsideUnit(param, v)) return fail(*error + " (-10 to 10 revolutions/s)");
        speed = kMinSpeed + v * (kMaxSpeed - kMinSpeed);
        break;
      case Role::kLoop:
        if (auto error = OutsideUnit(param, v)) return fail(*error + " (0 to 100 seconds)");
        loopSeconds = v * kMaxLoopSeconds;
        break;
    }
  }
  if (pointIndex >= 0) values.setPoint(static_cast<std::size_t>(pointIndex), pointX, pointY);

  if (evolutionIndex >= 0) {
    double speedDegrees = speed * 360.0;
    if (loopSeconds > 0.0) {
      // The loop lands exactly `cycle` revolutions later, where the cycled
      // evolution repeats, whatever the speed says.
      const ParamInfo& cycleEvolution = cli::RequireParam(runtime, kParamCycleEvolution);
      const ParamInfo& cycle = cli::RequireParam(runtime, kParamCycleRevolutions);
      values.setRaw(static_cast<std::size_t>(cycleEvolution.index), 1);
      const double revolutions = values.raw(static_cast<std::size_t>(cycle.index));
      speedDegrees = revolutions * 360.0 / loopSeconds;
    }
    const double degrees = cli::EvolutionAtTime(evolutionDegrees, speedDegrees, seconds);
    const auto raw = ToFixed16(degrees);
    if (!raw) {
      return fail("evolution reaches " + Decimal(degrees) +
                  " degrees at this time, more than an angle can hold");
    }
    values.setRaw(static_cast<std::size_t>(evolutionIndex), *raw);
  }
  try {
    runtime.validate(values);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return frame;
}

Instance::Instance(const Catalog& catalog, PluginKind kind, unsigned width, unsigned height)
    : catalog_(catalog),
      kind_(kind),
      width_(static_cast<int32_t>(width)),
      height_(static_cast<int32_t>(height)) {
  for (const PluginParam& param : catalog_.params) {
    values_.numbers.push_back(param.defaultValue);
    values_.texts.push_back(param.defaultText);
  }
  if (!catalog_.loadError.empty()) return;
  try {
    host::RuntimeOptions options;
    options.modulePath = catalog_.modulePath;
    runtime_ = std::make_unique<host::Runtime>(options);
  } catch (const std::exception& error) {
    report(error.what());
  }
}

Instance::~Instance() = default;

void Instance::set(int index, const void* value) {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= catalog_.params.size() || value == nullptr)
    return;
  const auto i = static_cast<std::size_t>(index);
  if (catalog_.params[i].type == F0R_PARAM_STRING) {
    const char* text = *static_cast<const char* const*>(value);
    values_.texts[i] = text != nullptr ? text : "";
  } else {
    values_.numbers[i] = *static_cast<const double*>(value);
  }
}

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

void Instance::report(const std::string& message) {
  if (message == lastError_) return;
  lastError_ = message;
  std::fprintf(stderr, "mosset frei0r plugin: %s; the frame is left undrawn\n", message.c_str());
}

bool Instance::render(double seconds, const uint32_t* in, uint32_t* out) {
  FrameValues frame = ResolveValues(catalog_, *runtime_, values_, width_, seconds);
  if (!frame.error.empty()) {
    report(frame.error);
    return false;
  }
  const std::size_t count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  host::Image input;
  if (kind_ == PluginKind::kSource) {
    if (!picture_) picture_ = imaging::MakeDefaultPicture(width_, height_);
    input = *picture_;
  } else {
    // RGBA8888 is the bytes R, G, B, A in memory; the world's pixels are
    // (A, R, G, B). Bytes move, none changes.
    input = host::Image(width_, height_);
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    for (std::size_t p = 0; p < count; ++p, bytes += 4) {
      input.pixels[p] = Pixel8{bytes[3], bytes[0], bytes[1], bytes[2]};
    }
  }
  host::Image output(width_, height_);
  const int32_t status = runtime_->render(frame.values, host::RenderRequest{}, input, output);
  if (status != 0) {
    report("the render command failed with status " + std::to_string(status));
    return false;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  for (std::size_t p = 0; p < count; ++p, bytes += 4) {
    const Pixel8& pixel = output.pixels[p];
    bytes[0] = pixel.red;
    bytes[1] = pixel.green;
    bytes[2] = pixel.blue;
    bytes[3] = pixel.alpha;
  }
  lastError_.clear();
  return true;
}

void Instance::update(double hostTime, const uint32_t* in, uint32_t* out) {
  if (out == nullptr) return;
  std::lock_guard lock(mutex_);
  const std::size_t bytes =
      static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
  bool drawn = false;
  if (runtime_ && (kind_ == PluginKind::kSource || in != nullptr) && width_ > 0 && height_ > 0) {
    const double seconds =
        catalog_.timeUnit == TimeUnit::kMilliseconds ? hostTime / 1000.0 : hostTime;
    try {
      drawn = render(seconds, in, out);
    } catch (const std::exception& error) {
      report(error.what());
    } catch (...) {
      report("unexpected failure");
    }
  }
  if (drawn) return;
  if (kind_ == PluginKind::kFilter && in != nullptr) {
    if (in != out) std::memmove(out, in, bytes);
  } else {
    std::memset(out, 0, bytes);
  }
}

}  // namespace mosset::frei0r
