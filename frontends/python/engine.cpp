#include "engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "mosset/app/preset.h"
#include "mosset/imaging/image.h"
#include "mosset/imaging/picture.h"
#include "mosset/options/errors.h"
#include "mosset/runtime/parallel.h"

#ifndef MOSSET_PYTHON_MODULE_DIRS
#define MOSSET_PYTHON_MODULE_DIRS ""
#endif

namespace mosset::python {
namespace {

namespace fs = std::filesystem;

// About 64 KB of layer per band.
constexpr int32_t kPixelsPerBand = 16384;

// Frames kept for reuse: enough for every core's thread to have one.
std::size_t SpareLimit() {
  return std::max(2u, std::thread::hardware_concurrency());
}

// The planner's world: no file is written, so every folder "exists" and
// takes files; presets are read from disk as the command reads them.
app::PlanFacts ArrayFacts() {
  app::PlanFacts facts = app::SystemFacts();
  facts.isFolder = [](const fs::path&) { return true; };
  facts.cannotWrite = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
  facts.sameFile = [](const fs::path&, const fs::path&) { return false; };
  facts.identify = nullptr;
  facts.inode = nullptr;
  facts.availableMemory = nullptr;
  return facts;
}

// A spare of that size out of `spares`, if one is there.
template <class Spare>
std::optional<Spare> TakeSpare(std::vector<Spare>& spares, int32_t width, int32_t height) {
  const auto fits = std::find_if(spares.begin(), spares.end(), [&](const Spare& spare) {
    return spare.image.width == width && spare.image.height == height;
  });
  if (fits == spares.end()) return std::nullopt;
  Spare spare = std::move(*fits);
  spares.erase(fits);
  return spare;
}

template <class Spare>
void GiveSpare(std::vector<Spare>& spares, Spare spare) {
  if (spares.size() >= SpareLimit()) spares.erase(spares.begin());
  spares.push_back(std::move(spare));
}

}  // namespace

fs::path ExtensionFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&ExtensionFile), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

std::vector<fs::path> ModuleCandidates(const fs::path& extension) {
  if (const char* fromEnvironment = std::getenv("MOSSET_MODULE");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return {fs::path(fromEnvironment)};
  }
  const fs::path folder = extension.parent_path();
  std::vector<fs::path> candidates{folder / "libmosset.so"};
  std::string_view dirs = MOSSET_PYTHON_MODULE_DIRS;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) candidates.push_back((folder / dir / "libmosset.so").lexically_normal());
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return candidates;
}

void MoveToRgba(host::Image& frame, const RgbaView& out, int32_t begin, int32_t end, bool clear) {
  const std::size_t width = static_cast<std::size_t>(frame.width);
  for (int32_t y = begin; y < end; ++y) {
    Pixel8* row = frame.pixels.data() + static_cast<std::size_t>(y) * width;
    uint8_t* target = out.data + y * out.stride;
    if (clear) {
      imaging::MovePixelsToRgba(row, target, width);
    } else {
      imaging::CopyPixelsToRgba(row, target, width);
    }
  }
}

bool HasClearPixel(const host::Image& image) {
  return imaging::HasClearPixel(image.pixels.data(), image.pixels.size());
}

namespace {

// Rows [top, bottom) of LayerFromPixels' picture into `image`; whether one
// of their pixels has alpha 0.
bool LayerRows(const uint8_t* data, int32_t width, int channels, std::ptrdiff_t rowStride,
               std::ptrdiff_t pixelStride, host::Image& image, int32_t top, int32_t bottom) {
  // Any alpha of 0 makes the smallest 0; one test per row.
  uint8_t smallest = 0xFF;
  for (int32_t y = top; y < bottom; ++y) {
    const uint8_t* __restrict source = data + y * rowStride;
    Pixel8* __restrict target = image.pixels.data() + static_cast<std::size_t>(y) * width;
    if (channels == 4 && pixelStride == 4) {
      imaging::RgbaToPixels(source, target, static_cast<std::size_t>(width));
      for (int32_t x = 0; x < width; ++x) smallest = std::min(smallest, source[4 * x + 3]);
    } else if (channels == 4) {
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = source + x * pixelStride;
        target[x] = Pixel8{p[3], p[0], p[1], p[2]};
        smallest = std::min(smallest, p[3]);
      }
    } else {
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = source + x * pixelStride;
        target[x] = Pixel8{0xFF, p[0], p[1], p[2]};
      }
    }
  }
  return smallest == 0;
}

}  // namespace

void LayerFromPixels(const uint8_t* data, int32_t width, int32_t height, int channels,
                     std::ptrdiff_t rowStride, std::ptrdiff_t pixelStride, Layer& layer,
                     tbb::task_arena* arena) {
  host::Image& image = layer.image;
  if (image.width != width || image.height != height) image = host::Image(width, height);
  std::atomic<bool> clearPixels{false};
  const int32_t rows = std::max(1, kPixelsPerBand / width);
  parallel::ForEachBand<int32_t>(
      0, height, rows,
      [&](int32_t top, int32_t bottom) {
        if (LayerRows(data, width, channels, rowStride, pixelStride, image, top, bottom))
          clearPixels.store(true, std::memory_order_relaxed);
      },
      arena);
  layer.clearPixels = clearPixels.load(std::memory_order_relaxed);
}

Engine::Engine(const std::optional<fs::path>& module, int threads)
    : threads_(threads), facts_(ArrayFacts()), arenaThreads_(threads) {
  host::RuntimeOptions options;
  options.threads = threads;
  // Scripts do their own work between frames; workers that spun there took
  // CPU time from it and gave no measurable speed to back-to-back frames.
  options.lingerWorkers = false;
  if (module) {
    options.modulePath = *module;
  } else {
    const auto candidates = ModuleCandidates(ExtensionFile());
    options.modulePath = candidates.front();
    std::error_code error;
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const fs::path& path) { return fs::exists(path, error); });
    if (found == candidates.end()) {
      std::string tried;
      for (const fs::path& path : candidates) {
        if (!tried.empty()) tried += ", ";
        tried += path.string();
      }
      throw host::ModuleLoadError("the effect module libmosset.so was not found (looked for " +
                                  tried + "; set MOSSET_MODULE to its path)");
    }
    options.modulePath = *found;
  }
  runtime_ = std::make_unique<host::Runtime>(options);
}

app::RenderPlan Engine::plan(app::RenderOptions options) const {
  // A numbered name takes any number of frames; nothing is written to it.
  // Short, so that a frame's stand-in file name needs no allocation.
  options.output = "#.png";
  return app::PlanRender(*runtime_, options, facts_);
}

std::shared_ptr<const Layer> Engine::defaultLayer(int32_t width, int32_t height) {
  {
    std::lock_guard lock(mutex_);
    if (layer_ && layer_->image.width == width && layer_->image.height == height) return layer_;
  }
  auto layer = std::make_shared<Layer>();
  layer->image = imaging::MakeDefaultPicture(width, height);
  layer->clearPixels = HasClearPixel(layer->image);
  std::lock_guard lock(mutex_);
  layer_ = layer;
  return layer;
}

Frame Engine::takeFrame(int32_t width, int32_t height) {
  std::lock_guard lock(mutex_);
  if (auto spare = TakeSpare(spareFrames_, width, height)) return std::move(*spare);
  return Frame{};
}

void Engine::giveFrame(Frame frame) {
  if (frame.image.pixels.empty()) return;
  std::lock_guard lock(mutex_);
  GiveSpare(spareFrames_, std::move(frame));
}

std::shared_ptr<tbb::task_arena> Engine::arena(int threads) {
  const int wanted = threads > 0 ? threads : threads_;
  const auto cores = static_cast<int>(std::thread::hardware_concurrency());
  const int size = wanted <= 0 || wanted > cores ? tbb::task_arena::automatic : wanted;
  std::lock_guard lock(mutex_);
  if (!arena_ || arenaSize_ != size) {
    arena_ = std::make_shared<tbb::task_arena>(size);
    arenaSize_ = size;
  }
  return arena_;
}

Layer Engine::takeLayer(int32_t width, int32_t height) {
  std::unique_lock lock(mutex_);
  if (auto spare = TakeSpare(spareLayers_, width, height)) return std::move(*spare);
  lock.unlock();
  return Layer{host::Image(width, height), false};
}

void Engine::giveLayer(Layer layer) {
  std::lock_guard lock(mutex_);
  GiveSpare(spareLayers_, std::move(layer));
}

void Engine::render(const host::ParamValues& values, const host::RenderRequest& request,
                    int threads, const Layer& layer, Frame& frame, int64_t frameNumber,
                    const RgbaView& out) {
  const int wanted = threads > 0 ? threads : threads_;
  {
    // Results never depend on the workers; a render that runs keeps the
    // arena it started with.
    std::lock_guard lock(mutex_);
    if (wanted != arenaThreads_) {
      runtime_->setThreads(wanted);
      arenaThreads_ = wanted;
    }
  }
  const int32_t width = layer.image.width, height = layer.image.height;
  const auto failed = [&](int32_t status) {
    return options::RunError("frame " + std::to_string(frameNumber) +
                             ": the module's render failed with code " + std::to_string(status));
  };
  if (!layer.clearPixels && out.stride % 4 == 0 && out.stride >= std::ptrdiff_t{width} * 4 &&
      out.stride / 4 <= std::numeric_limits<int32_t>::max()) {
    // Every byte is written: the module renders into `out` itself, and each
    // band turns into RGBA there, on the worker that rendered it.
    const host::PixelView view{reinterpret_cast<Pixel8*>(out.data), width, height,
                               static_cast<int32_t>(out.stride / 4)};
    const auto turn = [&](int32_t top, int32_t bottom) {
      for (int32_t y = top; y < bottom; ++y) {
        imaging::PixelsToRgbaInPlace(view.pixels + std::ptrdiff_t{y} * view.rowPixels,
                                     static_cast<std::size_t>(width));
      }
    };
    const int32_t status =
        runtime_->render(values, request, layer.image, view, host::RowsDoneBy(turn));
    if (status != 0) {
      for (int32_t y = 0; y < height; ++y) std::memset(out.data + y * out.stride, 0, 4 * width);
      throw failed(status);
    }
    return;
  }
  // Else through a frame of the module's own, moved to `out` band by band.
  if (frame.image.width != width || frame.image.height != height) {
    frame = Frame{host::Image(width, height), true};
  }
  host::Image& image = frame.image;
  // Over a layer with clear pixels the frame must start zero and is kept
  // so; over any other, the last frame's bytes are all overwritten.
  const bool clear = layer.clearPixels;
  if (clear && !frame.zeroed) std::fill(image.pixels.begin(), image.pixels.end(), Pixel8{});
  frame.zeroed = false;
  const auto move = [&](int32_t top, int32_t bottom) {
    MoveToRgba(image, out, top, bottom, clear);
  };
  const int32_t status =
      runtime_->render(values, request, layer.image, image, host::RowsDoneBy(move));
  if (status != 0) {
    std::fill(image.pixels.begin(), image.pixels.end(), Pixel8{});
    frame.zeroed = true;
    throw failed(status);
  }
  frame.zeroed = clear;
}

}  // namespace mosset::python
