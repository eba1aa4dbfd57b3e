// A render context built by hand, with host callbacks that tests can watch.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "mosset/contract/host_contract.h"
#include "render/render_context.h"
#include "render/render_pattern.h"

namespace mosset::testing {

// The instruction sets of the shader builds that this processor runs,
// baseline first: the others are left out, not failed.
inline std::vector<Isa> RunnableIsas() {
  std::vector<Isa> isas;
  for (const Isa isa : kIsas)
    if (isa <= ProcessorIsa()) isas.push_back(isa);
  return isas;
}

// Host services for kernels: the square root and a sampler that hands out
// queued colours and records the positions it was asked for.
struct FakeHost {
  struct SampleCall {
    int32_t x, y;
  };
  std::vector<Pixel8> colors;  // returned in call order; the last one repeats
  std::vector<SampleCall> calls;
  int32_t failOnCall = -1;  // 0-based sampling call that fails
  int32_t failCode = 99;
  // When set, the sampler answers from the position alone, as a host does
  // while a frame renders: the colour and the status are pure functions of
  // (x, y), and the queue and failOnCall are not used.
  std::function<int32_t(int32_t x, int32_t y, Pixel8* out)> pureSample;

  UtilityCallbacks utils{};
  HostInData inData{};

  FakeHost() {
    utils.squareRoot = [](double v) { return std::sqrt(v); };
    utils.subpixelSample = [](EffectRef ref, int32_t x, int32_t y, const SampleRecord*,
                              Pixel8* out) -> int32_t {
      auto* self = static_cast<FakeHost*>(ref);
      const int32_t index = static_cast<int32_t>(self->calls.size());
      self->calls.push_back({x, y});
      if (self->pureSample) return self->pureSample(x, y, out);
      if (index == self->failOnCall) return self->failCode;
      if (!self->colors.empty()) {
        *out = self->colors[std::min<std::size_t>(index, self->colors.size() - 1)];
      }
      return 0;
    };
    inData.utils = &utils;
    inData.effectRef = this;
  }
};

// Feature points at their cell centres (disperse 0), no tiling, 3 x 3 search,
// one pixel per cell unit unless a test says otherwise.
inline std::unique_ptr<CellRenderContext> MakeContext(FakeHost& host) {
  auto ctx = std::make_unique<CellRenderContext>();
  std::memset(ctx.get(), 0, sizeof(CellRenderContext));
  ctx->cellSize = 1.0;
  ctx->invCellSize = 1.0;
  ctx->overflowMode = 1;
  ctx->inData = &host.inData;
  return ctx;
}

}  // namespace mosset::testing

#include "lattice/cell_lattice.h"
inline int32_t CellIndexForTest(int32_t a, int32_t b) {
  return CellIndex(a, b);
}
