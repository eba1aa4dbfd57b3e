// Pixel shaders keep the runs they compute for their neighbours in the
// frame's table of run slots, one per thread, found by a hash of the thread
// pointer. A thread whose home slot another thread holds takes a later one;
// one that finds all it may take held uses its thread's own cache. Either
// way every pixel is the one the pixel searched alone gives, and no slot of
// another thread is read or written, and nothing a slot's run held before
// its thread claimed it is served.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "patterns/shader_frame.h"
#include "render/pattern_kinds.h"
#include "render/render_pattern.h"
#include "test_context.h"

namespace {

using mosset::testing::FakeHost;

constexpr int32_t kWidth = 150, kHeight = 12;

std::vector<Pixel8> Render(PixelFunction8 shader, CellRenderContext& ctx) {
  std::vector<Pixel8> pixels(static_cast<size_t>(kWidth) * kHeight, Pixel8{3, 4, 5, 6});
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      // Transparent, opaque and in between.
      Pixel8 in{static_cast<uint8_t>((x * 37 + y * 11) % 5 == 0 ? 0 : 60 + x % 196), 0, 0, 0};
      EXPECT_EQ(shader(&ctx, x, y, &in, &pixels[static_cast<size_t>(y) * kWidth + x]), 0);
    }
  }
  return pixels;
}

// Colours from the position: the sampler a host offers while a frame renders.
int32_t ColorOfPosition(int32_t x, int32_t y, Pixel8* out) {
  const uint32_t h = (static_cast<uint32_t>(x) * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u);
  *out = Pixel8{255, static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24),
                static_cast<uint8_t>(h >> 4)};
  return 0;
}

TEST(RunCacheSlots, ThreadsWhoseSlotsAreHeldGetTheSameBytes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-1.2, 1.2);
  FakeHost host;
  host.pureSample = ColorOfPosition;
  auto ctx = mosset::testing::MakeContext(host);
  for (double& v : ctx->jitterTable) v = jitter(rng);
  ctx->cellSize = 9.0;
  ctx->invCellSize = 1.0 / 9.0;
  ctx->disperseHalf = 0.4;
  ctx->contrast = 2.0;
  ctx->sampleScaleX = ctx->sampleScaleY = 2000.0;
  ctx->sampleMaxX = ctx->sampleMaxY = 200 * 65536.0;
  ctx->rowEnd = kWidth;
  const uintptr_t key = ThreadKey();
  const uint32_t home = HomeSlot(key);
  // What another thread left in the slots it holds: a run of this frame's
  // first row that no pixel of it matches.
  RunCacheSlot foreign{};
  foreign.owner = key ^ 0x40;
  foreign.run.y = 0;
  foreign.run.count = kCachedRun;
  for (Pixel8& p : foreign.run.pixel) p = Pixel8{0xEE, 0xEE, 0xEE, 0xEE};

  for (const PatternKind& kind : kPatternKinds) {
    if (kind.shader == nullptr) continue;
    ctx->overflowMode = kind.value % 3 + 1;
    ctx->frameIdentity = 0;
    const std::vector<Pixel8> alone = Render(ShaderFor(kind.value, Isa::kBaseline), *ctx);
    for (const uint32_t held : {0u, 1u, 3u, uint32_t{kRunSlotProbes}}) {
      for (const Isa isa : mosset::testing::RunnableIsas()) {
        const std::string what =
            std::string(kind.name) + ", " + std::to_string(held) + " slots held, " + IsaName(isa);
        ctx->frameIdentity = NextFrameIdentity();
        foreign.run.frame = ctx->frameIdentity;
        foreign.run.x0 = 0;
        // A new frame frees the slots but leaves their runs as they were: the
        // free ones hold what looks like a run of this frame.
        for (RunCacheSlot& slot : ctx->runs.slot) slot.run = foreign.run;
        ClearRunSlots(ctx->runs);
        for (uint32_t p = 0; p < held; ++p) ctx->runs.slot[home + p] = foreign;
        const std::vector<Pixel8> served = Render(ShaderFor(kind.value, isa), *ctx);
        ASSERT_EQ(std::memcmp(served.data(), alone.data(), alone.size() * sizeof(Pixel8)), 0)
            << what;
        for (uint32_t p = 0; p < held; ++p) {
          ASSERT_EQ(std::memcmp(&ctx->runs.slot[home + p], &foreign, sizeof foreign), 0)
              << what << ": slot " << p << " written";
        }
        // The run the thread kept: in the first free slot, or its own.
        const GrayRunCache& kept =
            held < kRunSlotProbes ? ctx->runs.slot[home + held].run : tGrayRunCache;
        if (held < kRunSlotProbes) {
          EXPECT_EQ(ctx->runs.slot[home + held].owner, key) << what;
        }
        EXPECT_EQ(kept.frame, ctx->frameIdentity) << what;
        EXPECT_EQ(kept.y, kHeight - 1) << what;
      }
    }
  }
}

}  // namespace
