#include "render/evolution_tables.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "render/render_context.h"

namespace {

// The linear congruential generator of the classic sample rand(): the tables
// of every saved project depend on exactly this sequence.
constexpr uint32_t kLcgMul = 1103515245u;
constexpr uint32_t kLcgAdd = 12345u;
struct Lcg {
  uint32_t state;
  uint32_t Next15() {
    state = state * kLcgMul + kLcgAdd;
    return (state >> 16) & 0x7FFF;
  }
};

constexpr double kDrawScale = 6.103515625e-05;  // 2^-14
constexpr int kKeys = 6;
constexpr uint32_t kMasterSeed = 12356789u;

// A 15-bit draw mapped to [-1, 1): times 2^-14, minus 1.
double UnitDraw(Lcg& lcg) {
  return static_cast<double>(lcg.Next15()) * kDrawScale - 1.0;
}

int32_t WrapAddInt32(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(a) + b));
}

// The seeds of the six generators keyed every `step` around base.
void KeySeeds(int32_t base, int32_t step, int32_t cycle, uint32_t* seeds) {
  const double c = static_cast<double>(cycle);
  for (int i = 0; i < kKeys; ++i) {
    // Keys wrap in int32 like the host's angle arithmetic.
    const int32_t key = WrapAddInt32(base, static_cast<int64_t>(i - 2) * step);
    const double k = static_cast<double>(key);
    double r = k - static_cast<double>(static_cast<int32_t>(k / c)) * c;
    if (r < 0.0) r = r + c;
    const uint32_t remainder = static_cast<uint32_t>(static_cast<int64_t>(r));
    seeds[i] = 229283573u - remainder * 341751747u;
  }
}

// Entry by entry, as the generators draw.
void JitterSequential(const uint32_t* seeds, double fraction, double* table) {
  Lcg keyGenerators[kKeys];
  for (int i = 0; i < kKeys; ++i) keyGenerators[i].state = seeds[i];
  Lcg master{kMasterSeed};

  for (int e = 0; e < kTableSize; ++e) {
    // Every generator steps once per entry, whichever keys the entry uses.
    const double phase = (static_cast<double>(master.Next15()) * kDrawScale - 1.0) + fraction;
    double d[kKeys];
    for (int i = 0; i < kKeys; ++i) d[i] = UnitDraw(keyGenerators[i]);

    double t, p0, p1, p2, p3;
    if (phase < 0.0) {
      t = phase + 1.0;
      p0 = d[0], p1 = d[1], p2 = d[2], p3 = d[3];
    } else if (phase > 1.0) {
      t = phase - 1.0;
      p0 = d[2], p1 = d[3], p2 = d[4], p3 = d[5];
    } else {
      t = phase;
      p0 = d[1], p1 = d[2], p2 = d[3], p3 = d[4];
    }
    // Six times the uniform cubic B-spline weights; 0.2 (not 1/6) keeps the
    // result within -1.2 to 1.2. The order of operations is part of the output.
    const double t2 = t * t;
    const double u = 1.0 - t;
    const double t3 = t2 * t;
    const double a = (t3 * 3.0 - t2 * 6.0) + 4.0;
    const double b = ((t2 * 3.0 - t3 * 3.0) + t * 3.0) + 1.0;
    const double w = (u * u) * u;
    table[e] = (((a * p1 + w * p0) + b * p2) + p3 * t3) * 0.2;
  }
}

#if defined(__x86_64__)

// The generator's state after `steps` steps at once: state * mul + add.
struct LcgJump {
  uint32_t mul;
  uint32_t add;
};
constexpr LcgJump JumpOf(int steps) {
  LcgJump jump{1u, 0u};
  for (int i = 0; i < steps; ++i) jump = {jump.mul * kLcgMul, jump.add * kLcgMul + kLcgAdd};
  return jump;
}

// The phase of an entry whose master draw is m: exact up to the last
// addition, so it never falls as m grows.
double Phase(int32_t m, double fraction) {
  return (static_cast<double>(m) * kDrawScale - 1.0) + fraction;
}

// The first draw from lo on (32768: none) whose phase passes test, for a test
// that fails below some draw and passes from it on.
template <class Test>
int32_t FirstPassing(int32_t lo, double fraction, Test test) {
  int32_t hi = 32768;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (test(Phase(mid, fraction)))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// Eight entries at a time, lane l of a block at entry e holding each
// generator's state after e + l + 1 steps (the one the sequential form draws
// entry e + l from) and stepping eight draws at once, so no lane waits on
// another. Which four keys an entry uses follows from integer compares of
// its master draw against the two draws where the phase leaves [0, 1]. Every
// double operation is the sequential one, lane by lane, with no FMA, so the
// bits are the sequential form's.
#define MOSSET_AVX2 __attribute__((target("avx2")))

// Each generator's states for entries 0 to 7.
MOSSET_AVX2 inline __m256i LanesOf(uint32_t seed) {
  alignas(32) uint32_t s[8];
  for (uint32_t& lane : s) {
    seed = seed * kLcgMul + kLcgAdd;
    lane = seed;
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(s));
}
MOSSET_AVX2 inline __m256i Draws15(__m256i state) {
  return _mm256_and_si256(_mm256_srli_epi32(state, 16), _mm256_set1_epi32(0x7FFF));
}
MOSSET_AVX2 inline __m256d UnitDraws(__m128i draws) {
  return _mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(draws), _mm256_set1_pd(kDrawScale)),
                       _mm256_set1_pd(1.0));
}
// Lanes 0-3 (half 0) or 4-7 (half 1).
MOSSET_AVX2 inline __m128i HalfOf(__m256i v, int half) {
  return half == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}

MOSSET_AVX2 void JitterAvx2(const uint32_t* seeds, double fraction, double* table) {
  constexpr int kLanes = 8;
  static_assert(kTableSize % kLanes == 0);
  constexpr LcgJump kJump = JumpOf(kLanes);
  const int32_t lowEnd = FirstPassing(0, fraction, [](double p) { return !(p < 0.0); });
  const int32_t highStart = FirstPassing(lowEnd, fraction, [](double p) { return p > 1.0; });

  __m256i master = LanesOf(kMasterSeed);
  __m256i keys[kKeys];
  for (int i = 0; i < kKeys; ++i) keys[i] = LanesOf(seeds[i]);

  const __m256i jumpMul = _mm256_set1_epi32(static_cast<int32_t>(kJump.mul));
  const __m256i jumpAdd = _mm256_set1_epi32(static_cast<int32_t>(kJump.add));
  const __m256i lowEndV = _mm256_set1_epi32(lowEnd);
  const __m256i highLastBelow = _mm256_set1_epi32(highStart - 1);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d frac = _mm256_set1_pd(fraction);
  const __m256d three = _mm256_set1_pd(3.0);
  const __m256d six = _mm256_set1_pd(6.0);
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d fifth = _mm256_set1_pd(0.2);
  for (int e = 0; e < kTableSize; e += kLanes) {
    const __m256i m = Draws15(master);
    // Keys 0-3 below 0, 2-5 above 1, else 1-4.
    const __m256i below = _mm256_cmpgt_epi32(lowEndV, m);
    const __m256i above = _mm256_cmpgt_epi32(m, highLastBelow);
    __m256i p[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i chosen =
          _mm256_blendv_epi8(_mm256_blendv_epi8(keys[k + 1], keys[k], below), keys[k + 2], above);
      p[k] = Draws15(chosen);
    }
    for (int h = 0; h < 2; ++h) {
      const __m256d below64 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(HalfOf(below, h)));
      const __m256d above64 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(HalfOf(above, h)));
      const __m256d phase = _mm256_add_pd(UnitDraws(HalfOf(m, h)), frac);
      const __m256d t =
          _mm256_blendv_pd(_mm256_blendv_pd(phase, _mm256_add_pd(phase, one), below64),
                           _mm256_sub_pd(phase, one), above64);
      const __m256d p0 = UnitDraws(HalfOf(p[0], h));
      const __m256d p1 = UnitDraws(HalfOf(p[1], h));
      const __m256d p2 = UnitDraws(HalfOf(p[2], h));
      const __m256d p3 = UnitDraws(HalfOf(p[3], h));
      const __m256d t2 = _mm256_mul_pd(t, t);
      const __m256d u = _mm256_sub_pd(one, t);
      const __m256d t3 = _mm256_mul_pd(t2, t);
      const __m256d a =
          _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(t3, three), _mm256_mul_pd(t2, six)), four);
      const __m256d b = _mm256_add_pd(
          _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(t2, three), _mm256_mul_pd(t3, three)),
                        _mm256_mul_pd(t, three)),
          one);
      const __m256d w = _mm256_mul_pd(_mm256_mul_pd(u, u), u);
      const __m256d sum =
          _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, p1), _mm256_mul_pd(w, p0)),
                                      _mm256_mul_pd(b, p2)),
                        _mm256_mul_pd(p3, t3));
      _mm256_storeu_pd(table + e + 4 * h, _mm256_mul_pd(sum, fifth));
    }
    master = _mm256_add_epi32(_mm256_mullo_epi32(master, jumpMul), jumpAdd);
    for (__m256i& k : keys) k = _mm256_add_epi32(_mm256_mullo_epi32(k, jumpMul), jumpAdd);
  }
}

#define MOSSET_AVX512 __attribute__((target("avx512f")))
// GCC 12 takes the intrinsics' deliberately undefined pass-through vectors
// for uninitialised values in functions of another target.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

MOSSET_AVX512 inline __m512i LanesOf16(uint32_t seed) {
  alignas(64) uint32_t s[16];
  for (uint32_t& lane : s) {
    seed = seed * kLcgMul + kLcgAdd;
    lane = seed;
  }
  return _mm512_load_si512(s);
}
MOSSET_AVX512 inline __m512i Draws15x16(__m512i state) {
  return _mm512_and_si512(_mm512_srli_epi32(state, 16), _mm512_set1_epi32(0x7FFF));
}
MOSSET_AVX512 inline __m512d UnitDraws8(__m256i draws) {
  return _mm512_sub_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(draws), _mm512_set1_pd(kDrawScale)),
                       _mm512_set1_pd(1.0));
}
MOSSET_AVX512 inline __m256i HalfOf16(__m512i v, int half) {
  return half == 0 ? _mm512_castsi512_si256(v) : _mm512_extracti64x4_epi64(v, 1);
}

// The AVX2 form with sixteen lanes: the same operations on each entry.
MOSSET_AVX512 void JitterAvx512(const uint32_t* seeds, double fraction, double* table) {
  constexpr int kLanes = 16;
  static_assert(kTableSize % kLanes == 0);
  constexpr LcgJump kJump = JumpOf(kLanes);
  const int32_t lowEnd = FirstPassing(0, fraction, [](double p) { return !(p < 0.0); });
  const int32_t highStart = FirstPassing(lowEnd, fraction, [](double p) { return p > 1.0; });

  __m512i master = LanesOf16(kMasterSeed);
  __m512i keys[kKeys];
  for (int i = 0; i < kKeys; ++i) keys[i] = LanesOf16(seeds[i]);

  const __m512i jumpMul = _mm512_set1_epi32(static_cast<int32_t>(kJump.mul));
  const __m512i jumpAdd = _mm512_set1_epi32(static_cast<int32_t>(kJump.add));
  const __m512i lowEndV = _mm512_set1_epi32(lowEnd);
  const __m512i highLastBelow = _mm512_set1_epi32(highStart - 1);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d frac = _mm512_set1_pd(fraction);
  const __m512d three = _mm512_set1_pd(3.0);
  const __m512d six = _mm512_set1_pd(6.0);
  const __m512d four = _mm512_set1_pd(4.0);
  const __m512d fifth = _mm512_set1_pd(0.2);

  for (int e = 0; e < kTableSize; e += kLanes) {
    const __m512i m = Draws15x16(master);
    // Keys 0-3 below 0, 2-5 above 1, else 1-4.
    const __mmask16 below = _mm512_cmpgt_epi32_mask(lowEndV, m);
    const __mmask16 above = _mm512_cmpgt_epi32_mask(m, highLastBelow);
    __m512i p[4];
    for (int k = 0; k < 4; ++k) {
      const __m512i chosen = _mm512_mask_blend_epi32(
          above, _mm512_mask_blend_epi32(below, keys[k + 1], keys[k]), keys[k + 2]);
      p[k] = Draws15x16(chosen);
    }
    for (int h = 0; h < 2; ++h) {
      const __mmask8 below8 = static_cast<__mmask8>(below >> (8 * h));
      const __mmask8 above8 = static_cast<__mmask8>(above >> (8 * h));
      const __m512d phase = _mm512_add_pd(UnitDraws8(HalfOf16(m, h)), frac);
      const __m512d t = _mm512_mask_blend_pd(
          above8, _mm512_mask_blend_pd(below8, phase, _mm512_add_pd(phase, one)),
          _mm512_sub_pd(phase, one));
      const __m512d p0 = UnitDraws8(HalfOf16(p[0], h));
      const __m512d p1 = UnitDraws8(HalfOf16(p[1], h));
      const __m512d p2 = UnitDraws8(HalfOf16(p[2], h));
      const __m512d p3 = UnitDraws8(HalfOf16(p[3], h));
      const __m512d t2 = _mm512_mul_pd(t, t);
      const __m512d u = _mm512_sub_pd(one, t);
      const __m512d t3 = _mm512_mul_pd(t2, t);
      const __m512d a =
          _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(t3, three), _mm512_mul_pd(t2, six)), four);
      const __m512d b = _mm512_add_pd(
          _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(t2, three), _mm512_mul_pd(t3, three)),
                        _mm512_mul_pd(t, three)),
          one);
      const __m512d w = _mm512_mul_pd(_mm512_mul_pd(u, u), u);
      const __m512d sum =
          _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a, p1), _mm512_mul_pd(w, p0)),
                                      _mm512_mul_pd(b, p2)),
                        _mm512_mul_pd(p3, t3));
      _mm512_storeu_pd(table + e + 8 * h, _mm512_mul_pd(sum, fifth));
    }
    master = _mm512_add_epi32(_mm512_mullo_epi32(master, jumpMul), jumpAdd);
    for (__m512i& k : keys) k = _mm512_add_epi32(_mm512_mullo_epi32(k, jumpMul), jumpAdd);
  }
}
#pragma GCC diagnostic pop

#endif

}  // namespace

void BuildJitterTableFor(Isa isa, int32_t base, int32_t step, int32_t cycle, double fraction,
                         double* table) {
  uint32_t seeds[kKeys];
  KeySeeds(base, step, cycle, seeds);
#if defined(__x86_64__)
  if (isa == Isa::kAvx512) return JitterAvx512(seeds, fraction, table);
  if (isa == Isa::kAvx2) return JitterAvx2(seeds, fraction, table);
#else
  (void)isa;
#endif
  JitterSequential(seeds, fraction, table);
}

void BuildJitterTable(int32_t base, int32_t step, int32_t cycle, double fraction, double* table) {
  Isa isa = Isa::kBaseline;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) {
    isa = Isa::kAvx512;
  } else if (__builtin_cpu_supports("avx2")) {
    isa = Isa::kAvx2;
  }
#endif
  BuildJitterTableFor(isa, base, step, cycle, fraction, table);
}

void BuildGrayTable(uint32_t seed, uint8_t* table) {
  uint32_t s = seed;
  for (int e = 0; e < kTableSize; ++e) {
    s = s * kLcgMul + kLcgAdd;
    table[e] = static_cast<uint8_t>((s >> 19) & 0xFF);
  }
}
