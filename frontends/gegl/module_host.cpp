#include "module_host.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <thread>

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
  // Room for a scratch for each of GEGL's threads (one a core) and the
  // caller's.
  idle_.reserve(std::max(1u, std::thread::hardware_concurrency()) + 1);
  host::RuntimeOptions tiles;
  tiles.modulePath = modulePath;
  tiles.threads = 1;
  tiles_ = std::make_unique<host::Runtime>(tiles);
  params_ = NamedParams(*tiles_);
  const host::ParamInfo* pattern = options::FindParam(tiles_.get(), kParamPattern);
  const host::ParamInfo* offset = options::FindParam(tiles_.get(), kParamOffset);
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
  return options::IsMosaicChoice(*pattern_, patternValue);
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

ModuleHost::Lease ModuleHost::lease() const {
  {
    std::lock_guard lock(scratchMutex_);
    if (!idle_.empty()) {
      // The roomiest: a thread alone keeps taking the one it has grown, and
      // the others grow only when more threads than before render at once.
      const auto roomiest =
          std::max_element(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) {
            return a->output.pixels.capacity() < b->output.pixels.capacity();
          });
      std::swap(*roomiest, idle_.back());
      std::unique_ptr<Scratch> scratch = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(scratch));
    }
  }
  return Lease(*this, std::make_unique<Scratch>());
}

void ModuleHost::giveBack(std::unique_ptr<Scratch> scratch) const {
  if (!scratch) return;
  std::lock_guard lock(scratchMutex_);
  try {
    idle_.push_back(std::move(scratch));
  } catch (...) {
    // Dropped: the next call makes another.
  }
}

std::size_t ModuleHost::grownSize(std::size_t pixels) const {
  // A power of two, so that tiles a little larger than the last grow
  // nothing; GEGL's split of a request among its threads varies.
  const std::size_t rounded = std::bit_ceil(pixels);
  std::size_t largest = largestPixels_.load(std::memory_order_relaxed);
  while (largest < rounded && !largestPixels_.compare_exchange_weak(largest, rounded)) {
  }
  return std::max(rounded, largest);
}

void ModuleHost::reserve(std::vector<Pixel8>& pixels, std::size_t count) const {
  if (pixels.capacity() < count) pixels.reserve(grownSize(count));
}

void ModuleHost::reserve(std::vector<uint8_t>& bytes, std::size_t pixels) const {
  if (bytes.capacity() < pixels * 4) bytes.reserve(grownSize(pixels) * 4);
}

void ModuleHost::sizeSource(Scratch& scratch, int32_t width, int32_t height) const {
  const auto pixels = static_cast<std::size_t>(width) * height;
  reserve(scratch.source.bytes, pixels);
  scratch.source.width = width;
  scratch.source.height = height;
  scratch.source.bytes.resize(pixels * 4);
}

namespace {

// `image` of width x height with every pixel `fill`, its storage reused.
void Reshape(host::Image& image, int32_t width, int32_t height, Pixel8 fill) {
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<std::size_t>(width) * height, fill);
}

}  // namespace

std::string ModuleHost::Render(host::Runtime& runtime, const host::ParamValues& values,
                               const RenderWindow& window, const Rect& region, int32_t level,
                               Scratch& scratch) const {
  const host::Image& layer = scratch.layer;
  host::Image& output = scratch.output;
  scratch.values = values;
  scratch.values.setPoint(static_cast<std::size_t>(offset_->index), window.offsetX, window.offsetY);
  host::RenderRequest request;
  request.downsampleXDen = uint32_t{1} << level;
  if (output.width != layer.width || output.height != layer.height) {
    reserve(output.pixels, layer.pixels.size());
    Reshape(output, layer.width, layer.height, Pixel8{});
  }
  RgbaPixels& out = scratch.pixels;
  out.width = region.width;
  out.height = region.height;
  reserve(out.bytes, static_cast<std::size_t>(region.width) * region.height);
  out.bytes.resize(static_cast<std::size_t>(region.width) * region.height * 4);
  const int32_t dx = region.x - window.window.x;
  const int32_t dy = region.y - window.window.y;
  // Each band's part of the region turns into R'G'B'A bytes as soon as it
  // is rendered, and the band is cleared for the next render.
  const auto convert = [&](int32_t top, int32_t bottom) {
    for (int32_t y = std::max(top, dy); y < std::min(bottom, dy + region.height); ++y) {
      const Pixel8* from = &output.at(dx, y);
      uint8_t* to = out.bytes.data() + static_cast<std::size_t>(y - dy) * region.width * 4;
      for (int32_t i = 0; i < region.width; ++i, ++from) {
        *to++ = from->red;
        *to++ = from->green;
        *to++ = from->blue;
        *to++ = from->alpha;
      }
    }
    std::fill(output.pixels.begin() + static_cast<std::ptrdiff_t>(top) * output.width,
              output.pixels.begin() + static_cast<std::ptrdiff_t>(bottom) * output.width, Pixel8{});
  };
  const int32_t status =
      runtime.render(scratch.values, request, layer, output, host::RowsDoneBy(convert));
  if (status != 0) {
    std::fill(output.pixels.begin(), output.pixels.end(), Pixel8{});
    return "the module's render returned code " + std::to_string(status);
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
                                    int32_t level, Scratch& scratch) const {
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
  if (!scratch.layerOpaque || scratch.layer.width != window->window.width ||
      scratch.layer.height != window->window.height) {
    reserve(scratch.layer.pixels,
            static_cast<std::size_t>(window->window.width) * window->window.height);
    Reshape(scratch.layer, window->window.width, window->window.height, Pixel8{255, 255, 255, 255});
    scratch.layerOpaque = true;
  }
  return Render(*tiles_, values, *window, region, level, scratch);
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
                                    const Rect& region, int32_t level, Scratch& scratch) const {
  const Rect& w = window.window;
  if (region.width <= 0 || region.height <= 0) return "";
  const RgbaPixels& windowPixels = scratch.source;
  if (windowPixels.width != w.width || windowPixels.height != w.height)
    return "the layer pixels do not match the window";
  host::Image& layer = scratch.layer;
  layer.width = w.width;
  layer.height = w.height;
  reserve(layer.pixels, static_cast<std::size_t>(w.width) * w.height);
  layer.pixels.resize(static_cast<std::size_t>(w.width) * w.height);
  scratch.layerOpaque = false;
  const uint8_t* src = windowPixels.bytes.data();
  for (Pixel8& p : layer.pixels) {
    p = FromRgba(src);
    src += 4;
  }
  const bool mosaic = IsMosaicKind(values.raw(static_cast<std::size_t>(pattern_->index)));
  return Render(mosaic ? Whole() : *tiles_, values, window, region, level, scratch);
}

}  // namespace mosset::gegl
