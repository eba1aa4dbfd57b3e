// The cell lattice: neighbour slots, the tiling wrap, the hashed table index
// and the per-cell lookups. Everything here only reads the context.
#pragma once

#include <stdint.h>

#include "render/render_context.h"

// Cell coordinates are int32 except where a sum could leave that range.
static inline int32_t SlotCount(const CellRenderContext* ctx) {
  return ctx->wideSearch ? 16 : 9;
}

// Slot k of the 3 x 3 block is (k mod 3 - 1, k div 3 - 1); of the 4 x 4 block
// (k mod 4 - 1, k div 4 - 1), so offsets run from -1 to +2 there.
static inline int32_t SlotDx(int32_t k, bool wide) {
  return wide ? (k & 3) - 1 : k % 3 - 1;
}
static inline int32_t SlotDy(int32_t k, bool wide) {
  return wide ? (k >> 2) - 1 : k / 3 - 1;
}

// Floor built from truncation toward zero: trunc(w), minus 1 for a negative w
// that is not whole.
static inline int32_t FloorToCell(double w) {
  const int32_t t = static_cast<int32_t>(w);
  return (w < 0.0 && w != static_cast<double>(t)) ? t - 1 : t;
}

// Table index 0..4095 of a cell. Only bits 0 to 11 of each coordinate reach
// the index, so lookups repeat every 4096 cells on each axis.
static inline int32_t CellIndex(int64_t a, int64_t b) {
  const int64_t row = (a ^ (b >> 6)) & 63;
  const int64_t col = (b ^ (a >> 6)) & 63;
  return static_cast<int32_t>(row * 64 + col);
}

// The positive remainder of c by the tile size t (1 to 1000). Truncating
// division in double and in integers agree for every int32 c and such t.
static inline int32_t WrapCell(int32_t c, int32_t t) {
  int32_t r = c % t;
  if (r < 0) r += t;
  return r;
}

// Moves (cx, cy) by the offsets of slot k; a slot outside the neighbourhood
// (compared unsigned, so negative slots too) leaves the cell unchanged.
static inline void NeighborOffset(int32_t& cx, int32_t& cy, int32_t k,
                                  const CellRenderContext* ctx) {
  if (static_cast<uint32_t>(k) >= static_cast<uint32_t>(SlotCount(ctx))) return;
  cx += SlotDx(k, ctx->wideSearch);
  cy += SlotDy(k, ctx->wideSearch);
}

// The table index of the cell at slot k of base cell (cx, cy), tiling applied.
// It and the two values below are always inlined: the row forms take them
// once per kept slot and run, where a call costs more than the index.
__attribute__((always_inline)) static inline int32_t NeighborTableIndex(
    int32_t cx, int32_t cy, int32_t k, const CellRenderContext* ctx) {
  NeighborOffset(cx, cy, k, ctx);
  if (ctx->tilingEnabled) {
    cx = WrapCell(cx, ctx->tileCellsX);
    cy = WrapCell(cy, ctx->tileCellsY);
  }
  return CellIndex(cx, cy);
}

// The scaled x and y jitter of cell (nx, ny) by hashing, the wrap applied.
static inline void HashedFeatureOffset(int32_t nx, int32_t ny, double& ox, double& oy,
                                       const CellRenderContext* ctx) {
  if (ctx->tilingEnabled) {
    nx = WrapCell(nx, ctx->tileCellsX);
    ny = WrapCell(ny, ctx->tileCellsY);
  }
  const int32_t ix = CellIndex(nx, ny);
  const int32_t iy = CellIndex(static_cast<int64_t>(nx) + 17, static_cast<int64_t>(ny) + 29);
  ox = ctx->jitterTable[ix] * ctx->disperseHalf;
  oy = ctx->jitterTable[iy] * ctx->disperseHalf;
}

// The scaled x and y jitter of cell (nx, ny) given before the tiling wrap.
static inline void CellFeatureOffset(int32_t nx, int32_t ny, double& ox, double& oy,
                                     const CellRenderContext* ctx) {
  const uint32_t gx = static_cast<uint32_t>(nx) - static_cast<uint32_t>(ctx->gridX0);
  const uint32_t gy = static_cast<uint32_t>(ny) - static_cast<uint32_t>(ctx->gridY0);
  if (gx < ctx->gridWidth && gy < ctx->gridHeight) {
    const size_t i = static_cast<size_t>(gy) * ctx->gridWidth + gx;
    ox = ctx->gridOffsetX[i];
    oy = ctx->gridOffsetY[i];
    return;
  }
  HashedFeatureOffset(nx, ny, ox, oy, ctx);
}

// The feature point of the cell at slot k, relative to the centre of the base
// cell. The wrap only chooses table entries; the position keeps the unwrapped
// slot offset, so tiles join seamlessly.
static inline void FeaturePoint(int32_t cx, int32_t cy, int32_t k, double& x, double& y,
                                const CellRenderContext* ctx) {
  int32_t dx = 0, dy = 0;
  if (static_cast<uint32_t>(k) < static_cast<uint32_t>(SlotCount(ctx))) {
    dx = SlotDx(k, ctx->wideSearch);
    dy = SlotDy(k, ctx->wideSearch);
  }
  double ox, oy;
  CellFeatureOffset(cx + dx, cy + dy, ox, oy, ctx);
  x = ox + static_cast<double>(dx);
  y = oy + static_cast<double>(dy);
}

// All feature points of the neighbourhood of base cell (cx, cy), slot by
// slot as FeaturePoint gives them. The side is a compile-time constant so the
// loops unroll; a neighbourhood inside the frame's grid is read row by row
// without per-slot checks.
template <bool kWide>
static inline void LoadNeighborhood(int32_t cx, int32_t cy, double* X, double* Y,
                                    const CellRenderContext* ctx) {
  constexpr int32_t kSide = kWide ? 4 : 3;
  const uint32_t gx = static_cast<uint32_t>(cx - 1) - static_cast<uint32_t>(ctx->gridX0);
  const uint32_t gy = static_cast<uint32_t>(cy - 1) - static_cast<uint32_t>(ctx->gridY0);
  if (gx < ctx->gridWidth && ctx->gridWidth - gx >= static_cast<uint32_t>(kSide) &&
      gy < ctx->gridHeight && ctx->gridHeight - gy >= static_cast<uint32_t>(kSide)) {
    const size_t stride = ctx->gridWidth;
    const double* rowX = ctx->gridOffsetX + gy * stride + gx;
    const double* rowY = ctx->gridOffsetY + gy * stride + gx;
#pragma GCC unroll 4
    for (int32_t j = 0; j < kSide; ++j, rowX += stride, rowY += stride) {
#pragma GCC unroll 4
      for (int32_t i = 0; i < kSide; ++i) {
        X[j * kSide + i] = rowX[i] + static_cast<double>(i - 1);
        Y[j * kSide + i] = rowY[i] + static_cast<double>(j - 1);
      }
    }
    return;
  }
  for (int32_t k = 0; k < kSide * kSide; ++k) {
    const int32_t dx = SlotDx(k, kWide);
    const int32_t dy = SlotDy(k, kWide);
    double ox, oy;
    HashedFeatureOffset(cx + dx, cy + dy, ox, oy, ctx);
    X[k] = ox + static_cast<double>(dx);
    Y[k] = oy + static_cast<double>(dy);
  }
}

// The unscaled jitter entry that moves the cell's feature point along x.
__attribute__((always_inline)) static inline double CellJitterValue(int32_t cx, int32_t cy,
                                                                    int32_t k,
                                                                    const CellRenderContext* ctx) {
  return ctx->jitterTable[NeighborTableIndex(cx, cy, k, ctx)];
}

// The cell's grey byte, 0 to 255.
__attribute__((always_inline)) static inline double CellGrayValue(int32_t cx, int32_t cy, int32_t k,
                                                                  const CellRenderContext* ctx) {
  return static_cast<double>(ctx->grayTable[NeighborTableIndex(cx, cy, k, ctx)]);
}
