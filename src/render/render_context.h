// The per-frame record every shader and lattice function reads.
#pragma once

#include <stdint.h>

#include "mosset/contract/host_contract.h"
#include "render/run_cache.h"

enum { kTableSize = 4096 };

// Filled completely by RenderPattern before the pixel iteration starts and
// only read while it runs, so shaders on any number of threads share it
// without locks; only the run slots at its end change, each slot owned by
// one thread.
struct CellRenderContext {
  double contrast;     // gain on a grey level, or blend steepness (>= 5.0) for the sharpness kinds
  double invCellSize;  // cells per layer pixel
  double cellSize;     // layer pixels per cell (> 0)
  double offsetX;      // layer pixels
  double offsetY;
  int32_t overflowMode;       // 1, 2, 3, 5, 6, 7, 9 or 10
  SampleRecord sampleParams;  // Crystallize kinds: sourceWorld is the sample world
  double sampleMaxX;          // last sample-world column, 16.16
  double sampleMaxY;
  double sampleScaleX;  // layer x to 16.16 sample-world units
  double sampleScaleY;
  HostInData* inData;  // the request, for the host's square root and sampling
  double jitterTable[kTableSize];
  uint8_t grayTable[kTableSize];
  bool tilingEnabled;
  int32_t tileCellsX;  // >= 1 whenever tilingEnabled
  int32_t tileCellsY;
  // Never the same for two frames of the process (and never 0), so results a
  // thread keeps from one pixel call for the next are tied to their frame.
  uint64_t frameIdentity;
  double disperseHalf;  // scale of the feature-point jitter
  bool wideSearch;      // 4 x 4 neighbourhood instead of 3 x 3

  // Per-frame cache of the scaled jitter of every cell the frame can reach:
  // for cell (gridX0 + i, gridY0 + j), entry j * gridWidth + i of gridOffsetX
  // and gridOffsetY holds JitterTable[ix] × disperseHalf and
  // JitterTable[iy] × disperseHalf, tiling applied, so a feature point is one
  // load and one add. Null, or a cell outside it, falls back to hashing; both
  // give the same bits.
  const double* gridOffsetX;
  const double* gridOffsetY;
  int32_t gridX0, gridY0;
  uint32_t gridWidth, gridHeight;

  // The first column past the frame's rows, or 0 when not known: a run that
  // a pixel call computes for its neighbours stops there.
  int32_t rowEnd;

  // The pixel shaders' runs, one slot per thread that calls them.
  RunCacheTable runs;
};
