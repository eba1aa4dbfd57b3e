/*
 * Checks the jitter table, the gray table and the split of an evolution angle against exact values
 * and bit patterns. Angles are integers with 65536 units per degree, and SplitEvolution floors one
 * to whole quarter turns plus a fraction in [0, 1). The jitter tests pass both parts to
 * BuildJitterTable through one helper. A further test runs BuildJitterTableFor on each instruction
 * set the processor supports, with the baseline build as reference.
 */
#include "render/evolution_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "render/render_context.h"
#include "render/render_pattern.h"

namespace {

constexpr int32_t kQuarter = 5898240;
constexpr int32_t kDegree = 65536;
// 360 quarter turns (360 * 5898240), which still fits below INT32_MAX.
constexpr int32_t kNoCycle = 2123366400;

// The seed shifts the base key. The sum is taken in uint32, so it wraps for large inputs, where a
// signed addition would be undefined.
std::vector<double> Jitter(int32_t evolution, int32_t seed, int32_t cycle) {
  const EvolutionSplit split = SplitEvolution(evolution);
  std::vector<double> table(kTableSize);
  BuildJitterTable(
      static_cast<int32_t>(static_cast<uint32_t>(split.quarterTurns) + static_cast<uint32_t>(seed)),
      kQuarter, cycle, split.fraction, table.data());
  return table;
}

TEST(JitterTable, FirstEntriesOfTheDefaultFrame) {
  const std::vector<double> table = Jitter(0, 0, kNoCycle);
  EXPECT_EQ(table[0], 0.45658804794120417);
  EXPECT_EQ(table[1], 0.12224114469863707);
  for (double v : table) {
    EXPECT_GE(v, -1.2);
    EXPECT_LE(v, 1.2);
  }
}

TEST(JitterTable, SeedChangesEveryControlValueButNotTheTableShape) {
  const std::vector<double> a = Jitter(0, 0, kNoCycle);
  const std::vector<double> b = Jitter(0, 1, kNoCycle);
  int differing = 0;
  for (int i = 0; i < kTableSize; ++i) differing += a[i] != b[i];
  // Up to a tenth of the entries may coincide by chance.
  EXPECT_GT(differing, kTableSize * 9 / 10);
}

TEST(JitterTable, ChangesContinuouslyWithEvolution) {
  // A sixteenth of a degree moves no entry by more than a small step, also
  // across the quarter-turn boundary where the keys shift.
  for (int32_t start : {0, kQuarter - 2048, -kQuarter - 2048, 100 * kQuarter - 2048}) {
    // From kQuarter - 2048 the split goes from turn 0, fraction 5896192/5898240, to turn 1,
    // fraction 2048/5898240. Both parts jump, yet the table must not.
    const std::vector<double> a = Jitter(start, 3, kNoCycle);
    const std::vector<double> b = Jitter(start + 4096, 3, kNoCycle);
    for (int i = 0; i < kTableSize; ++i) ASSERT_NEAR(a[i], b[i], 0.01) << start << " " << i;
  }
}

TEST(JitterTable, VectorFormsGiveTheSequentialBits) {
#if defined(__x86_64__)
  std::vector<Isa> isas;
  if (__builtin_cpu_supports("avx2")) isas.push_back(Isa::kAvx2);
  if (__builtin_cpu_supports("avx512f")) isas.push_back(Isa::kAvx512);
  if (isas.empty()) GTEST_SKIP() << "no AVX2";
#else
  GTEST_SKIP() << "no vector forms";
  // GTEST_SKIP has already returned here; the empty list only lets the loops below compile.
  const std::vector<Isa> isas;
#endif
  // A power of two (2^-14), so both kDraw and 1.0 - kDraw are exact doubles.
  constexpr double kDraw = 1.0 / 16384.0;
  struct Case {
    int32_t base, step, cycle;
    double fraction;
  };
  // Fractions that put phases exactly on 0 and 1 (the cases' edges), keys
  // that wrap in int32 or fall below zero, short cycles, another step.
  const Case cases[] = {
      {0, kQuarter, kNoCycle, 0.0},
      {0, kQuarter, kNoCycle, 0.5},
      {7, kQuarter, kNoCycle, kDraw},
      {-3, kQuarter, kNoCycle, 1.0 - kDraw},
      {12345, kQuarter, kNoCycle, 0.3183098861837907},
      {INT32_MAX - kQuarter, kQuarter, kNoCycle, 0.75},
      {INT32_MIN + 5, kQuarter, kNoCycle, 0.25},
      {-40 * kQuarter, kQuarter, 4 * kQuarter, 0.999},
      {3 * kQuarter + 9, kQuarter, 23592960 * 3, 0.125},
      {100, 65536, kNoCycle, 0.6},
  };
  for (const Case& c : cases) {
    std::vector<double> sequential(kTableSize), vector(kTableSize);
    BuildJitterTableFor(Isa::kBaseline, c.base, c.step, c.cycle, c.fraction, sequential.data());
    for (const Isa isa : isas) {
      BuildJitterTableFor(isa, c.base, c.step, c.cycle, c.fraction, vector.data());
      for (int i = 0; i < kTableSize; ++i) {
        // Comparing bytes also tells 0.0 from -0.0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&sequential[i], &vector[i], sizeof(double)), 0)
            << IsaName(isa) << ", base " << c.base << " fraction " << c.fraction << " entry " << i
            << ": " << sequential[i] << " vs " << vector[i];
      }
    }
  }
}

TEST(EvolutionSplit, QuarterTurnsAndFraction) {
  struct Case {
    int32_t evolution;
    int32_t quarterTurns;
    double fraction;
  };
  // Negative angles round down, not toward zero: -45 degrees is turn -1 with 45/90 = 0.5 left
  // over, not turn 0 with -0.5.
  const Case cases[] = {
      {0, 0, 0.0},
      {135 * kDegree, kQuarter, 0.5},
      {-45 * kDegree, -kQuarter, 0.5},
      {-90 * kDegree, -kQuarter, 0.0},
      {-1, -kQuarter, 5898239.0 / 5898240.0},
      {INT32_MAX, 364 * kQuarter, (INT32_MAX - 364.0 * kQuarter) / kQuarter},
  };
  for (const Case& c : cases) {
    const EvolutionSplit split = SplitEvolution(c.evolution);
    EXPECT_EQ(split.quarterTurns, c.quarterTurns) << c.evolution;
    EXPECT_EQ(split.fraction, c.fraction) << c.evolution;
  }
}

TEST(EvolutionSplit, FarNegativeAnglesWrapInsteadOfOverflowing) {
  // -365 quarter turns do not fit in int32; they wrap, and the fraction stays
  // the exact remainder.
  const EvolutionSplit split = SplitEvolution(INT32_MIN);
  // The product is formed in int64 as -2152857600; the cast to uint32 adds 2^32, giving
  // 2142109696. The fraction is 5373952/5898240, about 0.911.
  EXPECT_EQ(split.quarterTurns,
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(-365) * kQuarter)));
  EXPECT_EQ(split.fraction, (INT32_MIN + 365.0 * kQuarter) / kQuarter);
  EXPECT_GE(split.fraction, 0.0);
  EXPECT_LT(split.fraction, 1.0);
}

TEST(GrayTable, FixedSeedSequence) {
  uint8_t table[kTableSize];
  BuildGrayTable(3173241, table);
  const uint8_t expected[] = {190, 158, 72, 56, 48, 151, 176, 237};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(table[i], expected[i]) << i;
}

}  // namespace
