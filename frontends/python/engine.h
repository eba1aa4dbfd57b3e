// The Python package's renderer, without Python: the loaded module, the
// command's planner, and the frames and layers that renders reuse so that a
// frame costs no allocation beyond the array handed back.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mosset/app/render_plan.h"
#include "mosset/runtime/runtime.h"

namespace mosset::python {

// Where the extension looks for libmosset.so, in order: $MOSSET_MODULE
// alone when set; else beside the extension (a wheel), the build tree's
// bin/, and the installed layout.
std::vector<std::filesystem::path> ModuleCandidates(const std::filesystem::path& extension);
// The extension's own file.
std::filesystem::path ExtensionFile();

// An RGBA destination of width x height pixels, rows `stride` bytes apart.
struct RgbaView {
  uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  std::ptrdiff_t stride = 0;
};

// Rows [begin, end) of the host's {alpha, red, green, blue} pixels as R, G,
// B, A bytes; with `clear`, those rows of `frame` are left zero-filled.
void MoveToRgba(host::Image& frame, const RgbaView& out, int32_t begin, int32_t end, bool clear);

// Whether some pixel of `image` has alpha 0.
bool HasClearPixel(const host::Image& image);

// A layer and whether some pixel of it has alpha 0. The module leaves the
// colour of such a pixel as the frame held it (the grey kinds), so a frame
// rendered over it must start cleared to give the command's bytes; over a
// layer without one, every kind writes every byte of the frame.
struct Layer {
  host::Image image;
  bool clearPixels = false;
};

// A frame to render into, and whether all of it is zero.
struct Frame {
  host::Image image;
  bool zeroed = true;
};

// An (h, w, channels) uint8 picture, rows `stride` bytes apart, as a layer;
// three channels are opaque.
// Converted in bands of rows on `arena`'s threads (null: the caller's).
void LayerFromPixels(const uint8_t* data, int32_t width, int32_t height, int channels,
                     std::ptrdiff_t rowStride, std::ptrdiff_t pixelStride, Layer& layer,
                     tbb::task_arena* arena = nullptr);

class Engine {
 public:
  // threads 0: every core. Throws host::ModuleLoadError or host::ModuleError.
  Engine(const std::optional<std::filesystem::path>& module, int threads);

  host::Runtime& runtime() { return *runtime_; }
  const host::Runtime& runtime() const { return *runtime_; }
  int threads() const { return threads_; }

  // The command's plan for these options (the output is a stand-in name: a
  // plan's frames go to arrays). Throws options::UsageError or options::RunError
  // with the command's message.
  app::RenderPlan plan(app::RenderOptions options) const;

  // The built-in picture the command renders on without --input, shared by
  // the renders of one size.
  std::shared_ptr<const Layer> defaultLayer(int32_t width, int32_t height);

  // A frame of that size from the spares, else an empty one that a render
  // sizes when it needs it; and back.
  Frame takeFrame(int32_t width, int32_t height);
  void giveFrame(Frame frame);
  // A layer to fill from a caller's picture (any content), and back.
  Layer takeLayer(int32_t width, int32_t height);
  void giveLayer(Layer layer);
  // An arena of `threads` workers (0: the engine's own) for the work around
  // a render, made again only when the number changes.
  std::shared_ptr<tbb::task_arena> arena(int threads);

  // Renders `values` on `layer` into `out` on `threads` workers (0: the
  // engine's own): into `out` itself, each band turned into RGBA there as it
  // is rendered, when the layer has no clear pixel and out's rows are whole
  // pixels apart; else into `frame` (sized to the layer here), each band
  // moved to `out`. Throws options::RunError naming `frameNumber` when the
  // module fails. Call without the GIL.
  void render(const host::ParamValues& values, const host::RenderRequest& request, int threads,
              const Layer& layer, Frame& frame, int64_t frameNumber, const RgbaView& out);

 private:
  std::unique_ptr<host::Runtime> runtime_;
  int threads_ = 0;
  app::PlanFacts facts_;

  std::mutex mutex_;  // guards what follows
  int arenaThreads_ = 0;
  std::shared_ptr<const Layer> layer_;
  std::shared_ptr<tbb::task_arena> arena_;
  int arenaSize_ = 0;
  std::vector<Frame> spareFrames_;
  std::vector<Layer> spareLayers_;
};

}  // namespace mosset::python
