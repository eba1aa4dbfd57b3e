// What the grey shaders share: the alpha rule and the sample point.
#pragma once

#include "host/host_contract.h"
#include "render/render_context.h"

static inline const CellRenderContext* ContextOf(void* refcon) {
  return static_cast<const CellRenderContext*>(refcon);
}

// Copies the input alpha; returns false for a transparent pixel, whose colour
// bytes the shader must leave as they are.
static inline bool BeginGrayPixel(const Pixel8* in, Pixel8* out) {
  out->alpha = in->alpha;
  return in->alpha != 0;
}

// The sample point in cell units.
static inline void SamplePoint(const CellRenderContext* ctx, int32_t x, int32_t y, double& sx,
                        double& sy) {
  sx = (static_cast<double>(x) - ctx->offsetX) * ctx->invCellSize;
  sy = (static_cast<double>(y) - ctx->offsetY) * ctx->invCellSize;
}

static inline double HostSqrt(const CellRenderContext* ctx, double v) {
  return ctx->inData->utils->squareRoot(v);
}

// Border measure of slot k against the nearest slot n: twice the distance
// from the sample point to the bisector of their feature points.
static inline double BorderMeasure(const CellRenderContext* ctx, const double* X, const double* Y,
                            const double* D, int32_t n, int32_t k) {
  const double dy = Y[k] - Y[n];
  const double dx = X[k] - X[n];
  const double q = dy * dy + dx * dx;
  return (D[k] - D[n]) / HostSqrt(ctx, q);
}
