// The shaders built for AVX2 and AVX-512 must give the same bytes as the
// baseline build (on the sets this processor runs):
// whole frames of every kind under random parameters, both searches, tiling,
// and cells small enough that the neighbourhoods leave the per-frame grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mosset/contract/param_ids.h"
#include "render/evolution_tables.h"
#include "render/pattern_kinds.h"
#include "render/render_pattern.h"
#include "test_context.h"

namespace {

using mosset::testing::FakeHost;

struct Frame {
  std::vector<Pixel8> pixels;
  std::vector<FakeHost::SampleCall> samples;  // positions asked for, in order
  int32_t status = 0;
};

// The fake sampler hands out colours in call order, so each frame starts
// from a fresh call count.
Frame RenderWith(FakeHost& host, PixelFunction8 shader, const CellRenderContext& ctx, int32_t w,
                 int32_t h) {
  host.calls.clear();
  Frame frame;
  frame.pixels.assign(static_cast<size_t>(w) * h, Pixel8{3, 4, 5, 6});
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      Pixel8 in{static_cast<uint8_t>((x * 7 + y) % 256), 0, 0, 0};
      frame.status |= shader(const_cast<CellRenderContext*>(&ctx), x, y, &in,
                             &frame.pixels[static_cast<size_t>(y) * w + x]);
    }
  }
  frame.samples = host.calls;
  return frame;
}

// The same frame pixel by pixel in a random order, as a host may visit
// pixels (kinds that sample the layer are left out: their sampling order is
// part of the result).
Frame RenderShuffledWith(FakeHost& host, PixelFunction8 shader, const CellRenderContext& ctx,
                         int32_t w, int32_t h, std::mt19937& rng) {
  host.calls.clear();
  Frame frame;
  frame.pixels.assign(static_cast<size_t>(w) * h, Pixel8{3, 4, 5, 6});
  std::vector<int32_t> order(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  std::shuffle(order.begin(), order.end(), rng);
  for (const int32_t i : order) {
    const int32_t x = i % w, y = i / w;
    Pixel8 in{static_cast<uint8_t>((x * 7 + y) % 256), 0, 0, 0};
    frame.status |= shader(const_cast<CellRenderContext*>(&ctx), x, y, &in,
                           &frame.pixels[static_cast<size_t>(i)]);
  }
  frame.samples = host.calls;
  return frame;
}

// The same frame through a row form, each row cut into runs at random
// columns, as a host may hand them out.
Frame RenderRowsWith(FakeHost& host, RowFunction8 shader, const CellRenderContext& ctx, int32_t w,
                     int32_t h, std::mt19937& rng) {
  host.calls.clear();
  Frame frame;
  frame.pixels.assign(static_cast<size_t>(w) * h, Pixel8{3, 4, 5, 6});
  std::vector<Pixel8> in(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x)
      in[x] = Pixel8{static_cast<uint8_t>((x * 7 + y) % 256), 0, 0, 0};
    for (int32_t x = 0; x < w;) {
      const int32_t count = std::min<int32_t>(w - x, 1 + static_cast<int32_t>(rng() % 40));
      frame.status |= shader(const_cast<CellRenderContext*>(&ctx), x, y, count, &in[x],
                             &frame.pixels[static_cast<size_t>(y) * w + x]);
      x += count;
    }
  }
  frame.samples = host.calls;
  return frame;
}

void ExpectSameFrame(const Frame& expected, const Frame& actual, const std::string& what) {
  EXPECT_EQ(expected.status, actual.status) << what;
  ASSERT_EQ(expected.samples.size(), actual.samples.size()) << what;
  for (size_t i = 0; i < expected.samples.size(); ++i) {
    ASSERT_EQ(expected.samples[i].x, actual.samples[i].x) << what << " call " << i;
    ASSERT_EQ(expected.samples[i].y, actual.samples[i].y) << what << " call " << i;
  }
  ASSERT_EQ(std::memcmp(expected.pixels.data(), actual.pixels.data(),
                        expected.pixels.size() * sizeof(Pixel8)),
            0)
      << what;
}

// A row form may take a cell's sample once for all the pixels that need it,
// since the host's sampler is a pure function of the position: the same
// pixels and status, and the same positions asked for, each at least once.
void ExpectSameFrameSampledOnce(const Frame& expected, const Frame& actual,
                                const std::string& what) {
  EXPECT_EQ(expected.status, actual.status) << what;
  auto positions = [](const Frame& frame) {
    std::vector<std::pair<int32_t, int32_t>> p;
    for (const FakeHost::SampleCall& c : frame.samples) p.emplace_back(c.x, c.y);
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    return p;
  };
  EXPECT_EQ(positions(expected), positions(actual)) << what;
  ASSERT_EQ(std::memcmp(expected.pixels.data(), actual.pixels.data(),
                        expected.pixels.size() * sizeof(Pixel8)),
            0)
      << what;
}

// Colours from the position, with alpha 0, 255 and in between, so every
// branch of the blends is taken.
int32_t ColorOfPosition(int32_t x, int32_t y, Pixel8* out) {
  const uint32_t h = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u);
  const uint32_t m = h ^ (h >> 13);
  const uint8_t alphas[4] = {0, 255, static_cast<uint8_t>(m >> 8), 255};
  *out = Pixel8{alphas[m & 3], static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 24),
                static_cast<uint8_t>(m >> 4)};
  return 0;
}

// Every build, pixel and row forms, against the baseline pixel shaders.
TEST(IsaEquivalence, EveryFormMatchesTheBaselineBitForBit) {
  std::mt19937 rng(2024);
  FakeHost host;
  host.colors = {{255, 10, 200, 30},   {128, 250, 20, 90}, {0, 1, 2, 3},
                 {255, 255, 255, 255}, {200, 100, 50, 25}, {1, 255, 0, 128}};
  for (int trial = 0; trial < 24; ++trial) {
    std::vector<ParamDef> defs(kParamCount);
    std::vector<ParamDef*> list;
    for (ParamDef& d : defs) list.push_back(&d);
    defs[kParamContrast].u.slider.value = static_cast<int32_t>(rng() % (600 << 16));
    defs[kParamOverflow].u.popup.value = 1 + rng() % 3;
    defs[kParamInvert].u.checkbox.value = rng() % 2;
    defs[kParamDisperse].u.slider.value = static_cast<int32_t>(rng() % 0x18001);
    // Cells from 2.5 to 40 pixels; the smallest push neighbourhoods off the grid edge.
    defs[kParamSize].u.slider.value = static_cast<int32_t>((2 << 16) + rng() % (38 << 16));
    defs[kParamOffset].u.point.x = static_cast<int32_t>(rng() % (200 << 16)) - (100 << 16);
    defs[kParamOffset].u.point.y = static_cast<int32_t>(rng() % (200 << 16)) - (100 << 16);
    defs[kParamEnableTiling].u.checkbox.value = trial % 3 == 0;
    defs[kParamCellsHorizontal].u.slider.value = 1 + rng() % 6;
    defs[kParamCellsVertical].u.slider.value = 1 + rng() % 6;
    defs[kParamEvolution].u.angle.value = static_cast<int32_t>(rng());
    defs[kParamCycleRevolutions].u.slider.value = 1;
    defs[kParamRandomSeed].u.slider.value = static_cast<int32_t>(rng() % 100001);
    if (trial % 4 == 0) {
      // Points at the cell centres on a lattice of whole pixels: pixels fall
      // exactly on borders and corners, where slots tie.
      defs[kParamDisperse].u.slider.value = 0;
      defs[kParamSize].u.slider.value = (4 + trial % 3 * 2) << 16;
      defs[kParamOffset].u.point.x = (trial % 5) << 16;
      defs[kParamOffset].u.point.y = (trial % 7) << 16;
    }
    host.inData.quality = trial % 2;
    host.inData.downsampleXNum = 1;
    host.inData.downsampleXDen = 1 + trial % 4;

    for (const PatternKind& row : kPatternKinds) {
      if (row.shader == nullptr) continue;
      const int32_t kind = row.value;
      defs[kParamPattern].u.popup.value = kind;
      auto ctx = std::make_unique<CellRenderContext>();
      std::memset(ctx.get(), 0, sizeof(CellRenderContext));
      FillRenderContext(&host.inData, list.data(), ctx.get());
      BuildGrayTable(3173241, ctx->grayTable);
      ctx->contrast = RescaleContrast(row.contrast, ctx->contrast);
      ctx->sampleScaleX = ctx->sampleScaleY = 2000.0;
      ctx->sampleMaxX = ctx->sampleMaxY = 40 * 65536.0;
      // The grid covers only part of the frame, so both paths run.
      double* grid = BuildFeatureGrid(ctx.get(), 40, 30);
      ctx->rowEnd = 48;  // as the render command sets it: runs stop at the frame's edge
      const std::string what = "kind " + std::to_string(kind) + " trial " + std::to_string(trial);
      // The reference: the baseline shader pixel by pixel, with no identity
      // to key the row cache by, so every pixel is searched on its own.
      const uint64_t identity = ctx->frameIdentity;
      ctx->frameIdentity = 0;
      const Frame baseline = RenderWith(host, ShaderFor(kind, Isa::kBaseline), *ctx, 48, 36);
      ctx->frameIdentity = identity;
      // Each pass below is a frame of its own: the pixel shaders of every
      // kind and instruction set share a thread's cache, keyed by the frame,
      // so no pass can read what another computed.
      if (row.needsSampleWorld) {
        // Pixel shaders that serve runs of their row form sample a cell once
        // per run, as the row forms do: the reference is a pure sampler.
        host.pureSample = ColorOfPosition;
        ctx->frameIdentity = 0;
        const Frame pure = RenderWith(host, ShaderFor(kind, Isa::kBaseline), *ctx, 48, 36);
        for (const Isa isa : mosset::testing::RunnableIsas()) {
          const std::string label = std::string(", ") + IsaName(isa);
          ctx->frameIdentity = NextFrameIdentity();
          ExpectSameFrameSampledOnce(pure, RenderWith(host, ShaderFor(kind, isa), *ctx, 48, 36),
                                     what + label + " pixels");
          ExpectSameFrameSampledOnce(
              pure, RenderRowsWith(host, RowShaderFor(kind, isa), *ctx, 48, 36, rng),
              what + label + " rows");
        }
        host.pureSample = nullptr;
      } else {
        ctx->frameIdentity = NextFrameIdentity();
        ExpectSameFrame(
            baseline, RenderShuffledWith(host, ShaderFor(kind, Isa::kBaseline), *ctx, 48, 36, rng),
            what + ", baseline pixels out of order");
        for (const Isa isa : mosset::testing::RunnableIsas()) {
          const std::string label = std::string(", ") + IsaName(isa);
          ctx->frameIdentity = NextFrameIdentity();
          ExpectSameFrame(baseline, RenderWith(host, ShaderFor(kind, isa), *ctx, 48, 36),
                          what + label + " pixels");
          ExpectSameFrame(baseline,
                          RenderRowsWith(host, RowShaderFor(kind, isa), *ctx, 48, 36, rng),
                          what + label + " rows");
        }
      }
      delete[] grid;
    }
  }
}

// The kinds that sample the layer stop a row at its first failing pixel. A
// row form that samples each cell once per run must fail where the pixel
// shader does, with the same status (C1's before C2's, C2 only when the
// pixel blends), and leave the pixels before it as the pixel shader does.
TEST(IsaEquivalence, SampledKindsFailAtTheSamePixelInRowForms) {
  constexpr int32_t kWidth = 48, kHeight = 36;
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> jitter(-1.2, 1.2);
  FakeHost host;
  auto ctx = mosset::testing::MakeContext(host);
  for (double& v : ctx->jitterTable) v = jitter(rng);
  ctx->cellSize = 7.0;
  ctx->invCellSize = 1.0 / 7.0;
  ctx->disperseHalf = 0.4;
  ctx->contrast = 6.0;  // wide blend bands, so C2 is often asked for
  ctx->sampleScaleX = ctx->sampleScaleY = 2000.0;
  ctx->sampleMaxX = ctx->sampleMaxY = 40 * 65536.0;
  ctx->rowEnd = kWidth;
  for (const PatternKind& row : kPatternKinds) {
    if (!row.needsSampleWorld) continue;
    for (const bool wide : {false, true}) {
      ctx->wideSearch = wide;
      // Every tenth position the frame asks for, in turn, fails.
      host.pureSample = ColorOfPosition;
      const Frame whole =
          RenderWith(host, ShaderFor(row.value, Isa::kBaseline), *ctx, kWidth, kHeight);
      std::set<std::pair<int32_t, int32_t>> positions;
      for (const FakeHost::SampleCall& c : whole.samples) positions.insert({c.x, c.y});
      int32_t index = 0;
      for (const auto& [fx, fy] : positions) {
        if (index++ % 10 != 0) continue;
        host.pureSample = [fx = fx, fy = fy](int32_t x, int32_t y, Pixel8* out) {
          return x == fx && y == fy ? 99 : ColorOfPosition(x, y, out);
        };
        // Pixel by pixel, a host may go on after a failure: every pixel's
        // status and bytes are its own, whether searched alone or served
        // from a run that stopped at a failure.
        for (const Isa isa : mosset::testing::RunnableIsas()) {
          ctx->frameIdentity = NextFrameIdentity();
          std::vector<int32_t> aloneStatus, runStatus;
          std::vector<Pixel8> runPixels(kWidth * kHeight, Pixel8{3, 4, 5, 6});
          std::vector<Pixel8> alonePixels(kWidth * kHeight, Pixel8{3, 4, 5, 6});
          for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) {
              Pixel8 in{};
              const size_t at = static_cast<size_t>(y) * kWidth + x;
              runStatus.push_back(ShaderFor(row.value, isa)(ctx.get(), x, y, &in, &runPixels[at]));
              const uint64_t identity = ctx->frameIdentity;
              ctx->frameIdentity = 0;
              aloneStatus.push_back(
                  ShaderFor(row.value, Isa::kBaseline)(ctx.get(), x, y, &in, &alonePixels[at]));
              ctx->frameIdentity = identity;
            }
          }
          ctx->frameIdentity = 0;
          const std::string what =
              std::string(row.name) + (wide ? " wide" : "") + " pixels " + IsaName(isa);
          ASSERT_EQ(runStatus, aloneStatus) << what;
          ASSERT_EQ(
              std::memcmp(runPixels.data(), alonePixels.data(), runPixels.size() * sizeof(Pixel8)),
              0)
              << what;
        }
        for (int32_t y = 0; y < kHeight; ++y) {
          std::vector<Pixel8> pixels(kWidth, Pixel8{3, 4, 5, 6});
          int32_t failedAt = kWidth, expected = 0;
          for (int32_t x = 0; x < kWidth; ++x) {
            Pixel8 in{};
            expected = ShaderFor(row.value, Isa::kBaseline)(ctx.get(), x, y, &in, &pixels[x]);
            if (expected != 0) {
              failedAt = x;
              break;
            }
          }
          for (const Isa isa : mosset::testing::RunnableIsas()) {
            std::vector<Pixel8> in(kWidth), out(kWidth, Pixel8{3, 4, 5, 6});
            const int32_t status =
                RowShaderFor(row.value, isa)(ctx.get(), 0, y, kWidth, in.data(), out.data());
            const std::string what = std::string(row.name) + (wide ? " wide" : "") + " row " +
                                     std::to_string(y) + " " + IsaName(isa);
            ASSERT_EQ(status, expected) << what;
            ASSERT_EQ(std::memcmp(out.data(), pixels.data(), failedAt * sizeof(Pixel8)), 0) << what;
          }
        }
      }
    }
  }
  host.pureSample = nullptr;
}

}  // namespace
