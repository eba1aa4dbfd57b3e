// The render command: parameters in, one frame of pattern out.
#pragma once

#include "host/host_contract.h"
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

// Fills every context field that follows from the parameters and the request
// (all but the sample world and the GrayTable); returns the pattern kind.
int32_t FillRenderContext(const HostInData* inData, ParamDef* params[], CellRenderContext* ctx);
