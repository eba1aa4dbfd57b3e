// What the GEGL operations need from the effect module, without any GEGL
// type: the module loaded by the stand-in runtime, its parameters as
// properties, and renders of rectangles of a layer or of the unbounded plane.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mosset/runtime/runtime.h"
#include "param_names.h"

namespace mosset::gegl {

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// How the pixels of a requested rectangle come out of one render command: a
// layer of window.width x window.height whose pixel (0, 0) is window.x,
// window.y, rendered with the raw Offset given here.
struct RenderWindow {
  Rect window;
  int32_t offsetX = 0, offsetY = 0;
};

// Shading depends on a pixel only through (x - Offset), which a double holds
// exactly for any int32 x and 16.16 Offset, so a window that starts at x0
// gives the bytes of the whole layer when Offset moves by x0 whole pixels.
// Where the moved Offset would leave the 16.16 range the window starts
// earlier (so it contains the region); nullopt when no window that starts at
// or before the region can hold it (far left of Offset, never inside a layer).
std::optional<RenderWindow> WindowFor(const Rect& region, int32_t offsetX, int32_t offsetY);

// Pixels in GEGL's "R'G'B'A u8" byte order, row-major.
struct RgbaPixels {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;  // width * height * 4
};

// What one process call renders in, kept for the next call: once the
// scratches have grown to the tiles' sizes a tile allocates nothing.
struct Scratch {
  host::ParamValues values;
  host::Image layer;
  bool layerOpaque = false;  // the layer is opaque white (the plane's)
  host::Image output;        // zero between renders, as a fresh output world
  RgbaPixels source;         // the layer's pixels, read from GEGL
  RgbaPixels pixels;         // the rendered region
};

class ModuleHost {
 public:
  // A scratch for one process call, given back when the lease goes; one per
  // GEGL thread at a time.
  class Lease {
   public:
    Lease(const ModuleHost& host, std::unique_ptr<Scratch> scratch)
        : host_(&host), scratch_(std::move(scratch)) {}
    ~Lease() { host_->giveBack(std::move(scratch_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Scratch& operator*() const { return *scratch_; }
    Scratch* operator->() const { return scratch_.get(); }

   private:
    const ModuleHost* host_;
    std::unique_ptr<Scratch> scratch_;
  };
  Lease lease() const;
  // Sizes scratch.source for width x height pixels.
  void sizeSource(Scratch& scratch, int32_t width, int32_t height) const;

  // Loads the module (Runtime's rules: $MOSSET_MODULE, else the given path)
  // for rectangles rendered on GEGL's threads, one thread each; the runtime
  // for whole layers rendered on every core starts with the first such
  // render. Throws what the runtime throws.
  explicit ModuleHost(const std::filesystem::path& modulePath);

  // The module beside this library in the installed layout:
  // <dir>/../mosset/libmosset.so, or $MOSSET_MODULE when set.
  static std::filesystem::path ModulePathFor(const std::filesystem::path& library);

  const std::vector<NamedParam>& params() const { return params_; }
  host::ParamValues defaults() const { return tiles_->defaults(); }
  const host::ParamInfo* pattern() const { return pattern_; }
  const host::ParamInfo* offset() const { return offset_; }

  // The pattern kinds that make a mosaic of the layer's own colours: they
  // depend on the whole layer, not on the pixel alone.
  bool IsMosaicKind(int32_t patternValue) const;
  std::string MosaicKindNames() const;

  // The plane: pixel (x, y) of region as pixel (x, y) of any layer that
  // contains it, every pixel opaque, into scratch.pixels. Returns an error
  // text or "".
  std::string RenderPlane(const host::ParamValues& values, const Rect& region, int32_t level,
                          Scratch& scratch) const;
  // The layer pixels a render of `region` (in layer pixels) reads: the whole
  // layer for the mosaic kinds. Returns an error text or "".
  std::string LayerWindow(const host::ParamValues& values, int32_t layerWidth, int32_t layerHeight,
                          const Rect& region, int32_t level, RenderWindow& window) const;
  // `region` of the layer from scratch.source, the pixels of `window`
  // (LayerWindow's) of it, into scratch.pixels.
  std::string RenderLayer(const host::ParamValues& values, const RenderWindow& window,
                          const Rect& region, int32_t level, Scratch& scratch) const;

 private:
  std::string Render(host::Runtime& runtime, const host::ParamValues& values,
                     const RenderWindow& window, const Rect& region, int32_t level,
                     Scratch& scratch) const;
  void giveBack(std::unique_ptr<Scratch> scratch) const;

  // Every core; made on first use (a layer of a mosaic kind).
  host::Runtime& Whole() const;

  std::unique_ptr<host::Runtime> tiles_;  // one thread per render
  mutable std::once_flag wholeMade_;
  mutable std::unique_ptr<host::Runtime> whole_;
  std::vector<NamedParam> params_;
  const host::ParamInfo* pattern_ = nullptr;
  const host::ParamInfo* offset_ = nullptr;
  // The most pixels any scratch's buffer has held: a scratch that grows
  // grows to this, once, rather than with every larger tile it meets.
  mutable std::atomic<std::size_t> largestPixels_{0};
  std::size_t grownSize(std::size_t pixels) const;
  void reserve(std::vector<Pixel8>& pixels, std::size_t count) const;
  void reserve(std::vector<uint8_t>& bytes, std::size_t pixels) const;
  // The scratches not in use.
  mutable std::mutex scratchMutex_;
  mutable std::vector<std::unique_ptr<Scratch>> idle_;
};

}  // namespace mosset::gegl
