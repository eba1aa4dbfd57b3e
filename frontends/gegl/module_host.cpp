#include "module_host.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "mosset/options/param_options.h"

namespace mosset::gegl {
namespace {

constexpr int64_t kOne = 65536;
// A window grown to reach a region far from Offset stays below this many
// pixels (two images of it are 256 MiB); larger requests are refused.
constexpr int64_t kMaxWindowPixels = int64_t{1} << 25;

// The first layer pixel on one axis and the raw Offset for it, for a region
// that starts at `origin`: the origin itself when the moved Offset fits int32,
// else the last origin before it for which it does.
std::optional<std::pair<int32_t, int32_t>> AxisWindow(int32_t origin, int32_t offset) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Origins o with kMin <= offset - o * kOne <= kMax.
  const int64_t highest = (int64_t{offset} - kMin) / kOne;  // numerator >= 0: floor
  const int64_t lowestNumerator = int64_t{offset} - kMax;   // <= 0
  const int64_t lowest = -((-lowestNumerator) / kOne);      // ceil of a non-positive quotient
  if (origin < lowest) return std::nullopt;
  const int64_t start = std::min<int64_t>(origin, highest);
  return std::pair{static_cast<int32_t>(start), static_cast<int32_t>(offset - start * kOne)};
}

Pixel8 FromRgba(const uint8_t* p) {
  return Pixel8{p[3], p[0], p[1], p[2]};
}

}  // namespace

std::optional<RenderWindow> WindowFor(const Rect& region, int32_t offsetX, int32_t offsetY) {
  const auto x = AxisWindow(region.x, offsetX);
  const auto y = AxisWindow(region.y, offsetY);
  if (!x || !y) return std::nullopt;
  RenderWindow w;
  w.window = {x->first, y->first, region.x - x->first + region.width,
              region.y - y->first + region.height};
  w.offsetX = x->second;
  w.offsetY = y->second;
  return w;
}

std::filesystem::path ModuleHost::ModulePathFor(const std::filesystem::path& library) {
  if (const char* env = std::getenv("MOSSET_MODULE"); env != nullptr && *env != '\0') return env;
  return library.parent_path().parent_path() / "mosset" / "libmosset.so";
}

ModuleHost::ModuleHost(const std::filesystem::path& modulePath) {
  host::RuntimeOptions tiles;
  tiles.modulePath = modulePath;
  tiles.threads = 1;
  tiles_ = std::make_unique<host::Runtime>(tiles);
  params_ = NamedParams(*tiles_);
  const host::ParamInfo* pattern = cli::FindParam(tiles_.get(), kParamPattern);
  const host::ParamInfo* offset = cli::FindParam(tiles_.get(), kParamOffset);
  if (pattern == nullptr || pattern->kind != kParamPopup || offset == nullptr ||
      offset->kind != kParamPoint)
    throw std::runtime_error("the module " + modulePath.string() +
                             " registers no pattern popup or Offset point");
  pattern_ = pattern;
  offset_ = offset;
}

host::Runtime& ModuleHost::Whole() const {
  // A failure leaves whole_ empty and is thrown to this caller only; the
  // once_flag then lets a later caller try again.
  std::call_once(wholeMade_, [this] {
    host::RuntimeOptions whole;
    whole.modulePath = tiles_->modulePath();
    whole.threads = 0;
    // GEGL asks at its own pace: workers that spun between its requests
    // would only take its cores.
    whole.lingerWorkers = false;
    whole_ = std::make_unique<host::Runtime>(whole);
  });
  return *whole_;
}

bool ModuleHost::IsMosaicKind(int32_t patternValue) const {
  return cli::IsMosaicChoice(*pattern_, patternValue);
}

std::string ModuleHost::MosaicKindNames() const {
  std::string names;
  for (int32_t v = 1; v <= static_cast<int32_t>(pattern_->choices.size()); ++v) {
    if (!IsMosaicKind(v)) continue;
    if (!names.empty()) names += " and ";
    names += pattern_->choices[v - 1];
  }
  return names;
}

std::string ModuleHost::Render(host::Runtime& runtime, host::ParamValues values,
                               const host::Image& layer, const RenderWindow& window,
                               const Rect& region, int32_t level, RgbaPixels& out) const {
  values.setPoint(static_cast<std::size_t>(offset_->index), window.offsetX, window.offsetY);
  host::RenderRequest request;
  request.downsampleXDen = uint32_t{1} << level;
  host::Image output(layer.width, layer.height);  // zero-filled, like a fresh output world
  const int32_t status = runtime.render(values, request, layer, output);
  if (status != 0) return "the module's render returned code " + std::to_string(status);
  out.width = region.width;
  out.height = region.height;
  out.bytes.resize(static_cast<std::size_t>(region.width) * region.height * 4);
  const int32_t dx = region.x - window.window.x;
  const int32_t dy = region.y - window.window.y;
  uint8_t* dst = out.bytes.data();
  for (int32_t j = 0; j < region.height; ++j) {
    for (int32_t i = 0; i < region.width; ++i) {
      const Pixel8& p = output.at(dx + i, dy + j);
      *dst++ = p.red;
      *dst++ = p.green;
      *dst++ = p.blue;
      *dst++ = p.alpha;
    }
  }
  return "";
}

namespace {

// Offset of a mipmap level (a preview at 1 / 2^level): the plane shrunk about
// pixel (0, 0).
std::optional<std::pair<int32_t, int32_t>> LevelOffset(const host::ParamValues& values,
                                                       std::size_t index, int32_t level) {
  const PointValue& point = values[index].u.point;
  if (level == 0) return std::pair{point.x, point.y};
  const double scale = static_cast<double>(int64_t{1} << level);
  const auto x = ToFixed16(point.x / 65536.0 / scale);
  const auto y = ToFixed16(point.y / 65536.0 / scale);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

bool ValidLevel(int32_t level) {
  return level >= 0 && level < 16;
}

}  // namespace

std::string ModuleHost::RenderPlane(const host::ParamValues& values, const Rect& region,
                                    int32_t level, RgbaPixels& out) const {
  if (region.width <= 0 || region.height <= 0) return "";
  if (!ValidLevel(level)) return "mipmap level " + std::to_string(level) + " is not supported";
  const auto offset = LevelOffset(values, static_cast<std::size_t>(offset_->index), level);
  const auto window = offset ? WindowFor(region, offset->first, offset->second) : std::nullopt;
  const auto tooFar = [&] {
    return "pixel (" + std::to_string(region.x) + ", " + std::to_string(region.y) +
           ") lies too far from Offset to be drawn exactly";
  };
  if (!window) return tooFar();
  if (int64_t{window->window.width} * window->window.height > kMaxWindowPixels) return tooFar();
  // Grey kinds keep the layer's alpha: an opaque layer makes an opaque plane.
  const host::Image layer(window->window.width, window->window.height, Pixel8{255, 255, 255, 255});
  return Render(*tiles_, values, layer, *window, region, level, out);
}

std::string ModuleHost::LayerWindow(const host::ParamValues& values, int32_t layerWidth,
                                    int32_t layerHeight, const Rect& region, int32_t level,
                                    RenderWindow& window) const {
  if (!ValidLevel(level)) return "mipmap level " + std::to_string(level) + " is not supported";
  const auto offset = LevelOffset(values, static_cast<std::size_t>(offset_->index), level);
  if (!offset) return "Offset does not fit this preview level";
  if (IsMosaicKind(values.raw(static_cast<std::size_t>(pattern_->index)))) {
    window = {{0, 0, layerWidth, layerHeight}, offset->first, offset->second};
    return "";
  }
  // Inside a layer a window always exists: its origin moves back at most to 0.
  const auto found = WindowFor(region, offset->first, offset->second);
  if (!found) return "the region lies outside the layer";
  window = *found;
  const Rect& w = window.window;
  if (w.x < 0 || w.y < 0 || w.x + w.width > layerWidth || w.y + w.height > layerHeight)
    return "the region lies outside the layer";
  return "";
}

std::string ModuleHost::RenderLayer(const host::ParamValues& values, const RenderWindow& window,
                                    const RgbaPixels& windowPixels, const Rect& region,
                                    int32_t level, RgbaPixels& out) const {
  const Rect& w = window.window;
  if (region.width <= 0 || region.height <= 0) return "";
  if (windowPixels.width != w.width || windowPixels.height != w.height)
    return "the layer pixels do not match the window";
  host::Image layer(w.width, w.height);
  const uint8_t* src = windowPixels.bytes.data();
  for (Pixel8& p : layer.pixels) {
    p = FromRgba(src);
    src += 4;
  }
  const bool mosaic = IsMosaicKind(values.raw(static_cast<std::size_t>(pattern_->index)));
  return Render(mosaic ? Whole() : *tiles_, values, layer, window, region, level, out);
}

}  // namespace mosset::gegl
