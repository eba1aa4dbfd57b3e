// The render command: parameters in, one frame of pattern out.
#pragma once

#include <stddef.h>

#include "mosset/contract/host_contract.h"
#include "render/render_context.h"

int32_t RenderPattern(HostInData* inData, HostOutData* outData, ParamDef* params[],
                      LayerWorld* output);

// Evolution in 16.16 degrees split into the whole quarter turns (16.16, int32
// arithmetic that wraps) and the fraction of a quarter turn left over.
struct EvolutionSplit {
  int32_t quarterTurns;
  double fraction;
};
EvolutionSplit SplitEvolution(int32_t evolution);

// A frame identity no earlier frame of the process had.
uint64_t NextFrameIdentity();

// Fills every context field that follows from the parameters and the request
// (all but the sample world and the GrayTable); returns the pattern kind.
int32_t FillRenderContext(const HostInData* inData, ParamDef* params[], CellRenderContext* ctx);

// Where the cells lie and how large they are, from the parameters and the
// request: what FillRenderContext puts into the context.
struct FrameGeometry {
  double offsetX, offsetY;  // layer pixels
  double cellSize, invCellSize;
};
FrameGeometry GeometryOf(const HostInData* inData, ParamDef* params[]);

// The doubles of the cache of the scaled jitter of every cell a width x
// height frame reaches, or 0 when the frame would need too many cells (the
// searches then hash).
size_t FeatureGridDoubles(const CellRenderContext* ctx, int32_t width, int32_t height);

// Fills that cache into `grid` (room doubles) and switches the context to
// it; false, leaving the context on the hash path, when it does not fit.
bool FillFeatureGrid(CellRenderContext* ctx, int32_t width, int32_t height, double* grid,
                     size_t room);

// The same in a block of its own, for the caller to delete[]; null when the
// frame has no grid.
double* BuildFeatureGrid(CellRenderContext* ctx, int32_t width, int32_t height);

// The instruction sets the shaders are built for, narrowest first.
enum class Isa : int32_t { kBaseline, kAvx2, kAvx512 };
inline constexpr Isa kIsas[] = {Isa::kBaseline, Isa::kAvx2, Isa::kAvx512};
// "baseline", "avx2", "avx512": the words MOSSET_ISA takes.
const char* IsaName(Isa isa);

// The widest set that the processor has, the system enables and the module
// was built with.
Isa ProcessorIsa();
// The set a render uses: ProcessorIsa(), or a narrower one named by
// MOSSET_ISA (so tests and benchmarks run each build through the real
// module); an unknown word changes nothing.
Isa RenderIsa();

// The shader of a pattern kind (null for the separator and unknown values),
// from one build; all give the same bits.
PixelFunction8 ShaderFor(int32_t pattern, Isa isa);
// Its row form, the same bytes.
RowFunction8 RowShaderFor(int32_t pattern, Isa isa);
