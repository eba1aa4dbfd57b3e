// The row forms against the baseline pixel shaders with a contrast of 2^53
// and the wrap-back mapping, so a pixel's byte shows the last bits of its
// value: a row form that rounds differently anywhere (another operand
// order, a segment measured from its other end, a skipped test that
// mattered) shows up in the bytes, not only when it crosses a grey level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lattice/gray_mapping.h"
#include "render/pattern_kinds.h"
#include "render/render_pattern.h"
#include "test_context.h"

namespace {

using mosset::testing::FakeHost;
using mosset::testing::MakeContext;

// A lattice per configuration: block size, tiling (tiles down to one cell),
// disperse up to twice the cell (many short segments, far nearest points) or
// none, jitter values on a coarse grid for ties, cells of whole pixels or
// not, and a feature grid that covers part of the frame or none.
void ConfigureLattice(CellRenderContext* ctx, int config, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  ctx->wideSearch = config & 1;
  ctx->tilingEnabled = (config & 6) == 2;
  ctx->tileCellsX = 1 + config % 4;
  ctx->tileCellsY = 1 + config % 3;
  ctx->disperseHalf = (config % 5 == 4) ? 0.0 : 0.3 * (1 + config % 7);
  for (double& v : ctx->jitterTable) v = jitter(rng);
  if (config & 8) {
    for (double& v : ctx->jitterTable) v = static_cast<int>(v * 4) / 4.0;
  }
  const double cell = (config & 16) ? 2.0 * (1 + config % 5) : 3.3 + config % 11;
  ctx->cellSize = cell;
  ctx->invCellSize = 1.0 / cell;
  ctx->offsetX = (config & 16) ? config % 5 : config * 7.37 - 60;
  ctx->offsetY = (config & 16) ? config % 3 : -config * 2.25 + 9000;
}

TEST(RowValues, EveryRowFormMatchesThePixelShaderToTheLastBit) {
  std::mt19937_64 rng(4242);
  constexpr int32_t kW = 70, kH = 24;
  for (int config = 0; config < 40; ++config) {
    FakeHost host;
    auto ctx = MakeContext(host);
    ConfigureLattice(ctx.get(), config, rng);
    ctx->contrast = 0x1p53;
    ctx->overflowMode = kModeWrapBack;
    double* grid = (config % 3 != 2) ? BuildFeatureGrid(ctx.get(), 40, 16) : nullptr;

    std::vector<Pixel8> in(static_cast<size_t>(kW) * kH);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = Pixel8{static_cast<uint8_t>(i % 29 ? 255 : 0), 9, 9, 9};
    for (const PatternKind& kind : kPatternKinds) {
      if (kind.shader == nullptr || kind.needsSampleWorld) continue;
      std::vector<Pixel8> expected(in.size(), Pixel8{1, 2, 3, 4});
      for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
          const size_t i = static_cast<size_t>(y) * kW + x;
          ShaderFor(kind.value, Isa::kBaseline)(ctx.get(), x, y, &in[i], &expected[i]);
        }
      }
      for (const Isa isa : mosset::testing::RunnableIsas()) {
        const RowFunction8 row = RowShaderFor(kind.value, isa);
        std::vector<Pixel8> actual(in.size(), Pixel8{1, 2, 3, 4});
        // Runs that start and end anywhere, shorter than the lanes too.
        for (int32_t y = 0; y < kH; ++y) {
          for (int32_t x = 0; x < kW;) {
            const int32_t count = std::min<int32_t>(kW - x, 1 + static_cast<int32_t>(rng() % 23));
            const size_t i = static_cast<size_t>(y) * kW + x;
            row(ctx.get(), x, y, count, &in[i], &actual[i]);
            x += count;
          }
        }
        for (size_t i = 0; i < in.size(); ++i) {
          ASSERT_EQ(std::memcmp(&expected[i], &actual[i], sizeof(Pixel8)), 0)
              << kind.name << " " << IsaName(isa) << " config " << config << " x " << i % kW
              << " y " << i / kW;
        }
      }
    }
    delete[] grid;
  }
}

// Tubular's bytes under the clipping modes decide by themselves where the
// host's root of the nearest distance matters. With feature points at the
// centres of cells of four pixels and a contrast of 256, many pixels have a
// value of a whole grey level up to the last bits of that root (or a few
// 1e-13 from one, with the contrast a little off 256), so a host whose roots
// are off by a few 1e-13 (well within the contract) moves their bytes; the
// row forms must follow the host's root there, and match the pixel shader
// everywhere else, short segments and all.
TEST(RowValues, TubularClipBytesFollowTheHostsRootWhereItMatters) {
  struct Root {
    const char* name;
    double (*root)(double);
  };
  const Root roots[] = {
      {"exact", [](double v) { return std::sqrt(v); }},
      {"high", [](double v) { return std::sqrt(v) * (1.0 + 4e-13); }},
      {"low", [](double v) { return std::sqrt(v) * (1.0 - 4e-13); }},
  };
  std::mt19937_64 rng(77);
  constexpr int32_t kW = 61, kH = 17;
  std::vector<Pixel8> in(static_cast<size_t>(kW) * kH);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = Pixel8{static_cast<uint8_t>(i % 13 ? 255 : 0), 9, 9, 9};
  for (const Root& root : roots) {
    for (const int32_t mode : {int32_t{kModeClip}, int32_t{kModeClipInverted}}) {
      // Config -1: the centred points; the others: jittered lattices.
      for (int config = -1; config < 8; ++config) {
        for (const double contrast : {256.0, 256.0 * (1.0 + 3e-13), 256.0 * (1.0 - 3e-13)}) {
          FakeHost host;
          host.utils.squareRoot = root.root;
          auto ctx = MakeContext(host);
          if (config < 0) {
            ctx->cellSize = 4.0;
            ctx->invCellSize = 0.25;
          } else {
            ConfigureLattice(ctx.get(), config, rng);
          }
          ctx->contrast = contrast;
          ctx->overflowMode = mode;
          std::vector<Pixel8> expected(in.size(), Pixel8{1, 2, 3, 4});
          for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
              const size_t i = static_cast<size_t>(y) * kW + x;
              ShaderFor(13, Isa::kBaseline)(ctx.get(), x, y, &in[i], &expected[i]);
            }
          }
          for (const Isa isa : mosset::testing::RunnableIsas()) {
            const RowFunction8 row = RowShaderFor(13, isa);
            std::vector<Pixel8> actual(in.size(), Pixel8{1, 2, 3, 4});
            for (int32_t y = 0; y < kH; ++y) {
              for (int32_t x = 0; x < kW;) {
                const int32_t count =
                    std::min<int32_t>(kW - x, 1 + static_cast<int32_t>(rng() % 40));
                const size_t i = static_cast<size_t>(y) * kW + x;
                row(ctx.get(), x, y, count, &in[i], &actual[i]);
                x += count;
              }
            }
            for (size_t i = 0; i < in.size(); ++i) {
              ASSERT_EQ(std::memcmp(&expected[i], &actual[i], sizeof(Pixel8)), 0)
                  << root.name << " mode " << mode << " " << IsaName(isa) << " config " << config
                  << " contrast " << contrast << " x " << i % kW << " y " << i / kW;
            }
          }
        }
      }
    }
  }
}

}  // namespace
