// The render command: parameters in, one frame of pattern out.
#pragma once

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

// Caches the scaled jitter of the cells a width x height frame reaches and
// switches the context to it; returns the cache for the caller to delete[],
// or null when the frame would need too many cells (the searches then hash).
double* BuildFeatureGrid(CellRenderContext* ctx, int32_t width, int32_t height);

// The shader of a pattern kind (null for the separator and unknown values),
// from the baseline or the AVX2 build; both give the same bits.
PixelFunction8 ShaderFor(int32_t pattern, bool avx2);
// Its row form, the same bytes.
RowFunction8 RowShaderFor(int32_t pattern, bool avx2);
bool ProcessorHasAvx2();
