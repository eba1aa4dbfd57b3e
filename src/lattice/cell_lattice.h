// The cell lattice: neighbour slots, the tiling wrap, the hashed table index
// and the per-cell lookups. Everything here only reads the context.
#pragma once

#include <stdint.h>

#include "render/render_context.h"

// Cell coordinates are int32 except where a sum could leave that range.
inline int32_t SlotCount(const CellRenderContext* ctx) { return ctx->wideSearch ? 16 : 9; }

// Slot k of the 3 x 3 block is (k mod 3 - 1, k div 3 - 1); of the 4 x 4 block
// (k mod 4 - 1, k div 4 - 1), so offsets run from -1 to +2 there.
inline int32_t SlotDx(int32_t k, bool wide) { return wide ? (k & 3) - 1 : k % 3 - 1; }
inline int32_t SlotDy(int32_t k, bool wide) { return wide ? (k >> 2) - 1 : k / 3 - 1; }

// Floor built from truncation toward zero: trunc(w), minus 1 for a negative w
// that is not whole.
inline int32_t FloorToCell(double w) {
  const int32_t t = static_cast<int32_t>(w);
  return (w < 0.0 && w != static_cast<double>(t)) ? t - 1 : t;
}

// Table index 0..4095 of a cell. Only bits 0 to 11 of each coordinate reach
// the index, so lookups repeat every 4096 cells on each axis.
inline int32_t CellIndex(int64_t a, int64_t b) {
  const int64_t row = (a ^ (b >> 6)) & 63;
  const int64_t col = (b ^ (a >> 6)) & 63;
  return static_cast<int32_t>(row * 64 + col);
}

// The positive remainder of c by the tile size t (1 to 1000). Truncating
// division in double and in integers agree for every int32 c and such t.
inline int32_t WrapCell(int32_t c, int32_t t) {
  int32_t r = c % t;
  if (r < 0) r += t;
  return r;
}

// Moves (cx, cy) by the offsets of slot k; a slot outside the neighbourhood
// (compared unsigned, so negative slots too) leaves the cell unchanged.
inline void NeighborOffset(int32_t& cx, int32_t& cy, int32_t k, const CellRenderContext* ctx) {
  if (static_cast<uint32_t>(k) >= static_cast<uint32_t>(SlotCount(ctx))) return;
  cx += SlotDx(k, ctx->wideSearch);
  cy += SlotDy(k, ctx->wideSearch);
}

// The table index of the cell at slot k of base cell (cx, cy), tiling applied.
inline int32_t NeighborTableIndex(int32_t cx, int32_t cy, int32_t k,
                                  const CellRenderContext* ctx) {
  NeighborOffset(cx, cy, k, ctx);
  if (ctx->tilingEnabled) {
    cx = WrapCell(cx, ctx->tileCellsX);
    cy = WrapCell(cy, ctx->tileCellsY);
  }
  return CellIndex(cx, cy);
}

// The feature point of the cell at slot k, relative to the centre of the base
// cell. The wrap only chooses table entries; the position keeps the unwrapped
// slot offset, so tiles join seamlessly.
inline void FeaturePoint(int32_t cx, int32_t cy, int32_t k, double& x, double& y,
                         const CellRenderContext* ctx) {
  int32_t dx = 0, dy = 0;
  if (static_cast<uint32_t>(k) < static_cast<uint32_t>(SlotCount(ctx))) {
    dx = SlotDx(k, ctx->wideSearch);
    dy = SlotDy(k, ctx->wideSearch);
  }
  int32_t nx = cx + dx;
  int32_t ny = cy + dy;
  if (ctx->tilingEnabled) {
    nx = WrapCell(nx, ctx->tileCellsX);
    ny = WrapCell(ny, ctx->tileCellsY);
  }
  const int32_t ix = CellIndex(nx, ny);
  const int32_t iy = CellIndex(static_cast<int64_t>(nx) + 17, static_cast<int64_t>(ny) + 29);
  x = ctx->jitterTable[ix] * ctx->disperseHalf + static_cast<double>(dx);
  y = ctx->jitterTable[iy] * ctx->disperseHalf + static_cast<double>(dy);
}

// The unscaled jitter entry that moves the cell's feature point along x.
inline double CellJitterValue(int32_t cx, int32_t cy, int32_t k, const CellRenderContext* ctx) {
  return ctx->jitterTable[NeighborTableIndex(cx, cy, k, ctx)];
}

// The cell's grey byte, 0 to 255.
inline double CellGrayValue(int32_t cx, int32_t cy, int32_t k, const CellRenderContext* ctx) {
  return static_cast<double>(ctx->grayTable[NeighborTableIndex(cx, cy, k, ctx)]);
}
