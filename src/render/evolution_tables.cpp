#include "render/evolution_tables.h"

#include "render/render_context.h"

namespace {

// The linear congruential generator of the classic sample rand(): the tables
// of every saved project depend on exactly this sequence.
struct Lcg {
  uint32_t state;
  uint32_t Next15() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  }
};

// A 15-bit draw mapped to [-1, 1): times 2^-14, minus 1.
double UnitDraw(Lcg& lcg) {
  return static_cast<double>(lcg.Next15()) * 6.103515625e-05 - 1.0;
}

int32_t WrapAddInt32(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(a) + b));
}

}  // namespace

void BuildJitterTable(int32_t base, int32_t step, int32_t cycle, double fraction, double* table) {
  constexpr int kKeys = 6;
  Lcg keyGenerators[kKeys];
  const double c = static_cast<double>(cycle);
  for (int i = 0; i < kKeys; ++i) {
    // Keys wrap in int32 like the host's angle arithmetic.
    const int32_t key = WrapAddInt32(base, static_cast<int64_t>(i - 2) * step);
    const double k = static_cast<double>(key);
    double r = k - static_cast<double>(static_cast<int32_t>(k / c)) * c;
    if (r < 0.0) r = r + c;
    const uint32_t remainder = static_cast<uint32_t>(static_cast<int64_t>(r));
    keyGenerators[i].state = 229283573u - remainder * 341751747u;
  }
  Lcg master{12356789u};

  for (int e = 0; e < kTableSize; ++e) {
    // Every generator steps once per entry, whichever keys the entry uses.
    const double phase = (static_cast<double>(master.Next15()) * 6.103515625e-05 - 1.0) + fraction;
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

void BuildGrayTable(uint32_t seed, uint8_t* table) {
  uint32_t s = seed;
  for (int e = 0; e < kTableSize; ++e) {
    s = s * 1103515245u + 12345u;
    table[e] = static_cast<uint8_t>((s >> 19) & 0xFF);
  }
}
