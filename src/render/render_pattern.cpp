#include "render/render_pattern.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <new>

#include "lattice/cell_lattice.h"
#include "lattice/gray_mapping.h"
#include "mosset/contract/param_ids.h"
#include "patterns/shader_frame.h"
#include "patterns/shaders.h"
#include "render/evolution_tables.h"
#include "render/pattern_kinds.h"

namespace {

constexpr double kFixedToDouble = 1.52587890625e-05;  // 2^-16
constexpr int32_t kQuarterTurn = 5898240;             // 90 degrees, 16.16
constexpr int32_t kFullTurn = 23592960;               // 360 degrees, 16.16
constexpr int32_t kNoCycle = 2123366400;              // 90 revolutions
constexpr uint32_t kGrayTableSeed = 3173241;

int32_t WrapInt32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

bool CheckboxOn(const ParamDef* def) {
  return (def->u.checkbox.value & 0xFF) != 0;
}

double FixedValue(const ParamDef* def) {
  return static_cast<double>(def->u.slider.value) * kFixedToDouble;
}

// About two sample pixels per cell, at least 16 along the shorter side when
// the layer spans fewer than 8 cells, never more pixels than the layer.
int32_t MakeSampleWorld(const HostInData* inData, const LayerWorld* layer, CellRenderContext* ctx,
                        LayerWorld* sampleWorld) {
  const double layerW = static_cast<double>(layer->width);
  const double layerH = static_cast<double>(layer->height);
  double s = ctx->invCellSize;
  if (8.0 > s * layerW || 8.0 > s * layerH) s = 8.0 / (layerW < layerH ? layerW : layerH);
  s = s + s;
  if (1.0 < s) s = 1.0;
  const int32_t h = static_cast<int32_t>(s * layerH);
  const int32_t w = static_cast<int32_t>(s * layerW);

  const EffectRef ref = inData->effectRef;
  int32_t error = inData->utils->newWorld(ref, w, h, 0, sampleWorld);
  if (error != kErrNone) return error;
  error =
      inData->utils->copyWorld(ref, const_cast<LayerWorld*>(layer), sampleWorld, nullptr, nullptr);
  if (error != kErrNone) {
    inData->utils->disposeWorld(ref, sampleWorld);
    return error;
  }
  ctx->sampleParams.sourceWorld = sampleWorld;
  ctx->sampleMaxX = static_cast<double>(WrapInt32((static_cast<int64_t>(w) << 16) - 65536));
  ctx->sampleMaxY = static_cast<double>(WrapInt32((static_cast<int64_t>(h) << 16) - 65536));
  ctx->sampleScaleX = (static_cast<double>(w) / layerW) * 65536.0;
  ctx->sampleScaleY = (static_cast<double>(h) / layerH) * 65536.0;
  return kErrNone;
}

// The cells whose feature points pixels 0..extent-1 can reach on one axis,
// with a cell of margin for rounding: the base cells of both searches lie
// within floor(s) - 1 .. floor(s), and their neighbours one further below and
// two further above.
bool GridSpan(double offset, double invCellSize, int32_t extent, int32_t& first, uint32_t& count) {
  const double low = (0.0 - offset) * invCellSize;
  const double high = (static_cast<double>(extent) - 1.0 - offset) * invCellSize;
  if (!(low > -1.0e9 && high < 1.0e9)) return false;
  const int32_t a = FloorToCell(low) - 3;
  const int32_t b = FloorToCell(high) + 4;
  first = a;
  count = static_cast<uint32_t>(b - a + 1);
  return true;
}

// The optional row-iteration suite, or null. Hosts without it refuse it or
// have no basic suite; that is no failure, so nothing is reported and the
// frame iterates pixel by pixel. A grant is released after the frame.
const RowIterationSuite1* AcquireRowIteration(const HostInData* inData) {
  if (inData->basicSuite == nullptr) return nullptr;
  const void* suite = nullptr;
  const int32_t error =
      inData->basicSuite->acquireSuite(kRowIterationSuiteName, kRowIterationSuiteVersion, &suite);
  if (suite == nullptr) return nullptr;
  const auto* rows = static_cast<const RowIterationSuite1*>(suite);
  if (error != kErrNone || rows->iterateRows8 == nullptr) {
    inData->basicSuite->releaseSuite(kRowIterationSuiteName, kRowIterationSuiteVersion);
    return nullptr;
  }
  return rows;
}

}  // namespace

// Larger frames than the cap (very small cells on huge layers) render from the
// hash path alone, with the same bits.
namespace {

// The cells of a width x height frame's grid, or 0 when the frame has none
// (no pixels, positions beyond the grid's reach, or more than the cap).
size_t FeatureGridCells(double offsetX, double offsetY, double invCellSize, int32_t width,
                        int32_t height, int32_t& x0, int32_t& y0, uint32_t& w, uint32_t& h) {
  constexpr uint64_t kMaxGridCells = uint64_t{1} << 20;  // 16 MB of offsets
  if (width <= 0 || height <= 0) return 0;
  if (!GridSpan(offsetX, invCellSize, width, x0, w)) return 0;
  if (!GridSpan(offsetY, invCellSize, height, y0, h)) return 0;
  if (static_cast<uint64_t>(w) * h > kMaxGridCells) return 0;
  return static_cast<size_t>(w) * h;
}

// Each plane is followed by a row of padding so a vector load of the last
// cells stays inside the block; the padding lanes are never selected.
constexpr size_t kGridPadding = 4;

size_t GridDoubles(size_t cells) {
  return cells == 0 ? 0 : 2 * (cells + kGridPadding);
}

constexpr std::align_val_t kContextAlignment{alignof(CellRenderContext)};

// The context's size is a multiple of its alignment, so doubles that follow
// it are aligned too.
void* AllocateFrameBlock(size_t gridDoubles) {
  return ::operator new(sizeof(CellRenderContext) + gridDoubles * sizeof(double), kContextAlignment,
                        std::nothrow);
}

void FreeFrameBlock(CellRenderContext* ctx) {
  ctx->~CellRenderContext();
  ::operator delete(static_cast<void*>(ctx), kContextAlignment);
}

}  // namespace

size_t FeatureGridDoubles(const CellRenderContext* ctx, int32_t width, int32_t height) {
  int32_t x0, y0;
  uint32_t w, h;
  return GridDoubles(
      FeatureGridCells(ctx->offsetX, ctx->offsetY, ctx->invCellSize, width, height, x0, y0, w, h));
}

bool FillFeatureGrid(CellRenderContext* ctx, int32_t width, int32_t height, double* grid,
                     size_t room) {
  int32_t x0, y0;
  uint32_t w, h;
  const size_t cells =
      FeatureGridCells(ctx->offsetX, ctx->offsetY, ctx->invCellSize, width, height, x0, y0, w, h);
  if (cells == 0 || grid == nullptr || GridDoubles(cells) > room) return false;
  double* offsetX = grid;
  double* offsetY = grid + cells + kGridPadding;
  for (uint32_t j = 0; j < h; ++j) {
    for (uint32_t i = 0; i < w; ++i) {
      HashedFeatureOffset(x0 + static_cast<int32_t>(i), y0 + static_cast<int32_t>(j), *offsetX++,
                          *offsetY++, ctx);
    }
  }
  for (size_t k = 0; k < kGridPadding; ++k) offsetX[k] = offsetY[k] = 0.0;
  ctx->gridOffsetX = grid;
  ctx->gridOffsetY = grid + cells + kGridPadding;
  ctx->gridX0 = x0;
  ctx->gridY0 = y0;
  ctx->gridWidth = w;
  ctx->gridHeight = h;
  return true;
}

double* BuildFeatureGrid(CellRenderContext* ctx, int32_t width, int32_t height) {
  const size_t room = FeatureGridDoubles(ctx, width, height);
  if (room == 0) return nullptr;
  double* grid = new (std::nothrow) double[room];
  if (grid != nullptr && !FillFeatureGrid(ctx, width, height, grid, room)) {
    return nullptr;
  }
  return grid;
}

// Zero-initialised, nothing to destroy: safe in a module that is unloaded.
__thread GrayRunCache tGrayRunCache;

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512";
    default:
      return "baseline";
  }
}

Isa ProcessorIsa() {
#if MOSSET_HAVE_AVX512_SHADERS
  // The checks include the system's consent (the saved register state).
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
    return Isa::kAvx512;
  }
#endif
#if MOSSET_HAVE_AVX2_SHADERS
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
#endif
  return Isa::kBaseline;
}

Isa RenderIsa() {
  const Isa widest = ProcessorIsa();
  // Read per frame, not kept: the module holds no state of its own.
  const char* wanted = getenv("MOSSET_ISA");
  if (wanted == nullptr) return widest;
  for (const Isa isa : kIsas) {
    if (strcmp(wanted, IsaName(isa)) == 0) return isa < widest ? isa : widest;
  }
  return widest;
}

PixelFunction8 ShaderFor(int32_t pattern, Isa isa) {
  const PatternKind* kind = FindPatternKind(pattern);
  if (kind == nullptr) return nullptr;
  switch (isa) {
    case Isa::kAvx2:
      return kind->shaderAvx2;
    case Isa::kAvx512:
      return kind->shaderAvx512;
    default:
      return kind->shader;
  }
}

RowFunction8 RowShaderFor(int32_t pattern, Isa isa) {
  const PatternKind* kind = FindPatternKind(pattern);
  if (kind == nullptr) return nullptr;
  switch (isa) {
    case Isa::kAvx2:
      return kind->rowShaderAvx2;
    case Isa::kAvx512:
      return kind->rowShaderAvx512;
    default:
      return kind->rowShader;
  }
}

EvolutionSplit SplitEvolution(int32_t evolution) {
  const double quotient = static_cast<double>(evolution) / 5898240.0;
  const int32_t truncated = static_cast<int32_t>(quotient);
  const double q = (quotient < 0.0 && quotient != static_cast<double>(truncated))
                       ? static_cast<double>(truncated - 1)
                       : static_cast<double>(truncated);
  // Below about -32760 degrees the whole quarter turns leave the int32 range;
  // they wrap like every other angle sum, which keeps E - Q exact.
  const int32_t quarterTurns = WrapInt32(static_cast<int64_t>(q * 5898240.0));
  const int32_t remainder = WrapInt32(static_cast<int64_t>(evolution) - quarterTurns);
  return {quarterTurns, static_cast<double>(remainder) / 5898240.0};
}

FrameGeometry GeometryOf(const HostInData* inData, ParamDef* params[]) {
  FrameGeometry g;
  g.offsetX = static_cast<double>(params[kParamOffset]->u.point.x) * kFixedToDouble;
  g.offsetY = static_cast<double>(params[kParamOffset]->u.point.y) * kFixedToDouble;
  const double num = static_cast<double>(inData->downsampleXNum);
  const double den = static_cast<double>(inData->downsampleXDen);
  g.cellSize = (num / den) * FixedValue(params[kParamSize]);
  g.invCellSize = 1.0 / g.cellSize;
  return g;
}

uint64_t NextFrameIdentity() {
  // The process's one counter: 64 bits never wrap, so no identity repeats,
  // and a module loaded again starts over with caches that start empty.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t FillRenderContext(const HostInData* inData, ParamDef* params[], CellRenderContext* ctx) {
  ctx->frameIdentity = NextFrameIdentity();
  const int32_t pattern = params[kParamPattern]->u.popup.value;
  const PatternKind* kind = FindPatternKind(pattern);

  const FrameGeometry geometry = GeometryOf(inData, params);
  ctx->offsetX = geometry.offsetX;
  ctx->offsetY = geometry.offsetY;

  ctx->disperseHalf = FixedValue(params[kParamDisperse]) * 0.5;
  ctx->wideSearch = inData->quality == 1 && ctx->disperseHalf > 0.5;

  bool invert = CheckboxOn(params[kParamInvert]);
  if (kind != nullptr && kind->invertReversed) invert = !invert;
  ctx->overflowMode = params[kParamOverflow]->u.popup.value + (invert ? kModeInvertOffset : 0);

  ctx->contrast = FixedValue(params[kParamContrast]) * 0.0015;

  ctx->cellSize = geometry.cellSize;
  ctx->invCellSize = geometry.invCellSize;

  const int32_t seed = params[kParamRandomSeed]->u.slider.value;
  const EvolutionSplit split = SplitEvolution(params[kParamEvolution]->u.angle.value);
  const int32_t base = WrapInt32(static_cast<int64_t>(split.quarterTurns) + seed);

  int32_t cycle = kNoCycle;
  const int32_t revolutions = params[kParamCycleRevolutions]->u.slider.value;
  if (CheckboxOn(params[kParamCycleEvolution]) && revolutions >= 1) {
    cycle = WrapInt32(static_cast<int64_t>(revolutions) * kFullTurn);
  }

  ctx->tilingEnabled = CheckboxOn(params[kParamEnableTiling]);
  if (ctx->tilingEnabled) {
    ctx->tileCellsX = params[kParamCellsHorizontal]->u.slider.value;
    ctx->tileCellsY = params[kParamCellsVertical]->u.slider.value;
  }

  BuildJitterTable(base, kQuarterTurn, cycle, split.fraction, ctx->jitterTable);

  if (kind != nullptr) ctx->overflowMode = RemapOverflow(kind->overflowRemap, ctx->overflowMode);
  ctx->inData = const_cast<HostInData*>(inData);
  return pattern;
}

int32_t RenderPattern(HostInData* inData, HostOutData* /*outData*/, ParamDef* params[],
                      LayerWorld* output) {
  // One block per frame: the context, cleared (its run slots freed) so that
  // no field the frame leaves unset (sample fields, tile counts) holds an
  // undefined value, and after it the room of the frame's feature grid.
  // Without room for the grid the frame still renders, from the hash path.
  size_t gridRoom = 0;
  if (FindPatternKind(params[kParamPattern]->u.popup.value) != nullptr) {
    const FrameGeometry g = GeometryOf(inData, params);
    int32_t x0, y0;
    uint32_t w, h;
    gridRoom = GridDoubles(FeatureGridCells(g.offsetX, g.offsetY, g.invCellSize, output->width,
                                            output->height, x0, y0, w, h));
  }
  void* block = AllocateFrameBlock(gridRoom);
  if (block == nullptr && gridRoom != 0) {
    gridRoom = 0;
    block = AllocateFrameBlock(gridRoom);
  }
  if (block == nullptr) return kErrOutOfMemory;
  CellRenderContext* ctx = new (block) CellRenderContext;
  // The run slots are freed, not cleared (run_cache.h): 71 KiB that only the
  // slots a frame's threads take ever touch.
  memset(ctx, 0, offsetof(CellRenderContext, runs));
  ClearRunSlots(ctx->runs);
  double* const gridStorage =
      gridRoom != 0 ? reinterpret_cast<double*>(static_cast<unsigned char*>(block) + sizeof *ctx)
                    : nullptr;

  const PatternKind* kind = FindPatternKind(FillRenderContext(inData, params, ctx));

  LayerWorld* layer = &params[kParamInputLayer]->u.layer;
  LayerWorld sampleWorld;
  memset(&sampleWorld, 0, sizeof sampleWorld);
  const bool sampled = kind != nullptr && kind->needsSampleWorld;
  if (sampled) {
    const int32_t error = MakeSampleWorld(inData, layer, ctx, &sampleWorld);
    if (error != kErrNone) {
      FreeFrameBlock(ctx);
      return error;
    }
  }

  const Isa isa = RenderIsa();
  const PixelFunction8 shader = kind != nullptr ? ShaderFor(kind->value, isa) : nullptr;
  int32_t status = kErrNone;
  if (shader != nullptr) {
    if (kind->needsGrayTable) BuildGrayTable(kGrayTableSeed, ctx->grayTable);
    ctx->contrast = RescaleContrast(kind->contrast, ctx->contrast);
    FillFeatureGrid(ctx, output->width, output->height, gridStorage, gridRoom);
    ctx->rowEnd = output->width;
    const int32_t progressFinal = static_cast<int16_t>(output->height & 0xFFFF);
    const RowIterationSuite1* rows = AcquireRowIteration(inData);
    if (rows != nullptr) {
      status = rows->iterateRows8(inData, 0, progressFinal, layer, nullptr, ctx,
                                  RowShaderFor(kind->value, isa), output);
      inData->basicSuite->releaseSuite(kRowIterationSuiteName, kRowIterationSuiteVersion);
    } else {
      status =
          inData->utils->iterate8(inData, 0, progressFinal, layer, nullptr, ctx, shader, output);
    }
    if (sampled) {
      const int32_t disposed = inData->utils->disposeWorld(inData->effectRef, &sampleWorld);
      if (status == kErrNone) status = disposed;
    }
  }
  FreeFrameBlock(ctx);
  return status;
}
