// A render context built by hand, with host callbacks that tests can watch.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "host/host_contract.h"
#include "render/render_context.h"

namespace mosset::testing {

// Host services for kernels: the square root and a sampler that hands out
// queued colours and records the positions it was asked for.
struct FakeHost {
  struct SampleCall {
    int32_t x, y;
  };
  std::vector<Pixel8> colors;  // returned in call order; the last one repeats
  // Instead a colour that is a function of the position, as a real sample
  // world's is (what a row form that samples each cell once relies on).
  bool colorsByPosition = false;
  std::vector<SampleCall> calls;
  int32_t failOnCall = -1;      // 0-based sampling call that fails
  bool failAtPosition = false;  // every call at failPosition fails
  SampleCall failPosition{0, 0};
  int32_t failCode = 99;

  UtilityCallbacks utils{};
  HostInData inData{};

  FakeHost() {
    utils.squareRoot = [](double v) { return std::sqrt(v); };
    utils.subpixelSample = [](EffectRef ref, int32_t x, int32_t y, const SampleRecord*,
                              Pixel8* out) -> int32_t {
      auto* self = static_cast<FakeHost*>(ref);
      const int32_t index = static_cast<int32_t>(self->calls.size());
      self->calls.push_back({x, y});
      if (index == self->failOnCall) return self->failCode;
      if (self->failAtPosition && x == self->failPosition.x && y == self->failPosition.y) {
        return self->failCode;
      }
      if (self->colorsByPosition) {
        const uint32_t h =
            static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u;
        *out = Pixel8{static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                      static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
      } else if (!self->colors.empty()) {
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
