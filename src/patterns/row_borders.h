// Row forms of the border measures: t = (D[k] - D[n]) / sqrt(q[n][k]) for
// the pixels of a run in vector lanes, with each slot pair's host root asked
// for once while the run stays in its base cell, and only for the pairs that
// can decide a pixel.
//
// Which pairs those are, the border filter (lattice/border_filter.h) tells
// from t~² = (a × a) × (1 / q), a = D[k] - D[n], with 1 / q kept per pair;
// only the slots it keeps take the exact division by the host's root.
#pragma once

#include <math.h>

#include "lattice/border_filter.h"
#include "lattice/row_measure.h"
#include "patterns/shader_frame.h"

// The pairs of the slots of one base cell: row n (against nearest slot n)
// of 1 / q is filled when a pixel of the run first has n nearest, a pair's
// root when the filter first keeps it. 3 x 16 x 16 values (4.1 KiB) on the
// stack of a row call, whatever the frame's size.
struct RowPairTable {
  uint32_t ready;                      // bit n: row n of inverse is filled
  uint16_t rooted[16];                 // bit k of rooted[n]: root[n][k] holds the pair's root
  alignas(64) double inverse[16][16];  // 1 / q for the filter; NaN where it must keep the pair
  double root[16][16];
};

static inline void ClearPairs(RowPairTable& table) {
  table.ready = 0;
  for (uint16_t& bits : table.rooted) bits = 0;
}

// q as the pixel shaders form it. q[k][n] has the same bits as q[n][k] (the
// differences are exact negatives), so a pair's root serves both ways.
static inline double PairDistanceSquared(const RowCell& nb, int32_t n, int32_t k) {
  const double dy = nb.y[k] - nb.y[n];
  const double dx = nb.x[k] - nb.x[n];
  return dy * dy + dx * dx;
}

// The row in vector parts, the slots past the last whole part one by one:
// the same operations lane by lane, so the same bits. At most four lanes a
// part: the filter reads the row back slot by slot at once, and loads from
// a wider store wait for it to retire.
#if defined(__AVX512F__)
typedef double PairPart __attribute__((vector_size(32)));
#else
typedef RowPart PairPart;
#endif

template <int32_t kCount>
static inline void FillPairRow(RowPairTable& table, const RowCell& nb, int32_t n) {
  constexpr int32_t kLanes = static_cast<int32_t>(sizeof(PairPart) / sizeof(double));
  constexpr int32_t kWhole = kCount / kLanes * kLanes;
  const double xn = nb.x[n], yn = nb.y[n];
  double* inverse = table.inverse[n];
#pragma GCC unroll 8
  for (int32_t k = 0; k < kWhole; k += kLanes) {
    PairPart y, x;
    __builtin_memcpy(&y, nb.y + k, sizeof y);
    __builtin_memcpy(&x, nb.x + k, sizeof x);
    const PairPart dy = y - yn;
    const PairPart dx = x - xn;
    const PairPart part = PairInverse(dy * dy + dx * dx);
    __builtin_memcpy(inverse + k, &part, sizeof part);
  }
#pragma GCC unroll 4
  for (int32_t k = kWhole; k < kCount; ++k) inverse[k] = PairInverse(PairDistanceSquared(nb, n, k));
  inverse[n] = static_cast<double>(NAN);
  table.ready |= 1u << n;
}

// The host's root of pair (n, k), asked for the first time it is needed.
static inline double PairRoot(RowPairTable& table, const CellRenderContext* ctx, const RowCell& nb,
                              int32_t n, int32_t k) {
  if (((table.rooted[n] >> k) & 1u) == 0) {
    const double r = HostSqrt(ctx, PairDistanceSquared(nb, n, k));
    table.root[n][k] = r;
    table.root[k][n] = r;
    table.rooted[n] = static_cast<uint16_t>(table.rooted[n] | (1u << k));
    table.rooted[k] = static_cast<uint16_t>(table.rooted[k] | (1u << n));
  }
  return table.root[n][k];
}

// Bits per slot in a filter word: one per lane where sixteen slots' lanes
// fit in 64 bits, else one for the slot.
constexpr int32_t kSlotBits = kPartLanes * 16 <= 64 ? static_cast<int32_t>(kPartLanes) : 1;

// The filter of one pass over the lanes of lanesOfN (whose nearest slot is
// n): a[k] = D[k] - D[n], approx[k] = t~² and bound, and as the result a
// word with bit kSlotBits × k + j set where lane j keeps slot k, or bit k
// where any lane does (!(t~² > bound): NaN is kept). With kFixedBound the
// bound is fixedBound, otherwise the smallest t~² of the lane, floored.
template <int32_t kCount, bool kFixedBound>
__attribute__((always_inline)) static inline uint64_t FilterBorders(
    const RowPairTable& table, const MeasuredPart<kCount>& m, int32_t n, PartSlots lanesOfN,
    double fixedBound, RowPart* a, RowPart* approx, RowPart& bound) {
  const double* inverse = table.inverse[n];
  RowPart smallest = RowPart{} + static_cast<double>(INFINITY);
#pragma GCC unroll 16
  for (int32_t k = 0; k < kCount; ++k) {
    a[k] = m.d[k] - m.nearestD;
    approx[k] = BorderSquare(a[k], inverse[k]);
    // A NaN t~² (slot n itself, or a pair always kept) is passed over.
    if (!kFixedBound) smallest = PartMin(approx[k], smallest);
  }
  bound = kFixedBound ? RowPart{} + fixedBound : SmallestBound(smallest);
  uint64_t word = 0;
#pragma GCC unroll 16
  for (int32_t k = 0; k < kCount; ++k) {
    const uint32_t lanes = NotAboveBits(approx[k], bound, lanesOfN);
    word |= static_cast<uint64_t>(kSlotBits == 1 ? lanes != 0 : lanes) << (kSlotBits * k);
  }
  return word & ~(static_cast<uint64_t>((1u << kSlotBits) - 1) << (kSlotBits * n));
}

// Visits the slots of a filter word in increasing order: body(k, keep) with
// the lanes that keep slot k.
template <class Body>
__attribute__((always_inline)) static inline void ForEachKept(uint64_t word, const RowPart* approx,
                                                              RowPart bound, PartSlots lanesOfN,
                                                              Body&& body) {
  constexpr uint64_t kLanes = (1u << kSlotBits) - 1;
  while (word != 0) {
    const int32_t k = __builtin_ctzll(word) / kSlotBits;
    word &= ~(kLanes << (kSlotBits * k));
    body(k, NotAbove(approx[k], bound) & lanesOfN);
  }
}

// The smallest exact border measure of every lane of lanesOfN, starting from
// best: ties to the lower slot (strict <) or with kHighestWins to the higher
// one (<=), with kTrackSlot the slot that gave it in slot; a NaN measure
// changes nothing. With kAllSlots the run searches every slot of the
// neighbourhood, so a position is its slot.
template <int32_t kCount, bool kHighestWins, bool kTrackSlot, bool kAllSlots>
__attribute__((always_inline)) static inline void NearestBorderPass(
    RowPairTable& table, const CellRenderContext* ctx, const RowCell& nb,
    const MeasuredPart<kCount>& m, int32_t n, PartSlots lanesOfN, RowPart& best, PartSlots& slot) {
  RowPart a[kCount], approx[kCount], bound;
  const uint64_t word = FilterBorders<kCount, false>(table, m, n, lanesOfN, 0.0, a, approx, bound);
  ForEachKept(
      word, approx, bound, lanesOfN, [&](int32_t k, PartSlots keep) __attribute__((always_inline)) {
        const RowPart t = a[k] / PairRoot(table, ctx, nb, n, k);
        const PartSlots better = keep & (kHighestWins ? t <= best : t < best);
        best = better ? t : best;
        const int64_t from = kAllSlots ? k : nb.slot[k];
        if (kTrackSlot) slot = better ? PartSlots{} + from : slot;
      });
}

// Pillow's sum of bumps over the borders within a quarter cell (t <= 0.5),
// in increasing slot order, for the lanes of lanesOfN. Adding 0.0 for a lane
// that keeps no slot leaves its sum's bits as they are (sums are >= +0).
template <int32_t kCount>
__attribute__((always_inline)) static inline void BorderBumpsPass(
    RowPairTable& table, const CellRenderContext* ctx, const RowCell& nb,
    const MeasuredPart<kCount>& m, int32_t n, PartSlots lanesOfN, RowPart& sum) {
  RowPart a[kCount], approx[kCount], bound;
  const uint64_t word =
      FilterBorders<kCount, true>(table, m, n, lanesOfN, FixedBound(0.25), a, approx, bound);
  ForEachKept(
      word, approx, bound, lanesOfN, [&](int32_t k, PartSlots keep) __attribute__((always_inline)) {
        const RowPart t = a[k] / PairRoot(table, ctx, nb, n, k);
        const RowPart tp = t + 0.1;
        const RowPart u = 0.12 / tp - 0.2;
        RowPart bump = (3.0 - (u + u)) * (u * u);
        bump = u > 1.0 ? RowPart{} + 1.0 : bump;
        bump = u < 0.0 ? RowPart{} : bump;
        sum = sum + ((keep & (t <= 0.5)) ? bump : RowPart{});
      });
}

// Runs pass(n, lanesOfN) once for every distinct nearest slot n of the
// part's first lanes pixels, the table's row n filled first. Mostly all
// lanes have one nearest slot.
template <int32_t kCount, class Pass>
__attribute__((always_inline)) static inline void ForEachNearest(RowPairTable& table,
                                                                 const RowCell& nb,
                                                                 const MeasuredPart<kCount>& m,
                                                                 int32_t lanes, Pass&& pass) {
  if (lanes == 0) return;
  const uint32_t valid = (1u << lanes) - 1;
  const int32_t n0 = static_cast<int32_t>(m.nearest[0]);
  if ((LaneBits(m.nearest == static_cast<int64_t>(n0)) & valid) == valid) {
    if (((table.ready >> n0) & 1u) == 0) FillPairRow<kCount>(table, nb, n0);
    pass(n0, PartSlots{} - 1);
    return;
  }
  uint32_t set = 0;
  for (int32_t j = 0; j < lanes; ++j) set |= 1u << m.nearest[j];
  MOSSET_FOR_EACH_SLOT(n, set) {
    if (((table.ready >> n) & 1u) == 0) FillPairRow<kCount>(table, nb, n);
    pass(static_cast<int32_t>(n), m.nearest == static_cast<int64_t>(n));
  }
}

// The nearest border of pixels x0 .. x0 + count - 1 of row y: for every run
// in one base cell cell(bx, by), then for every group of up to eight
// pixels emit(i, lanes, best, slot, nearest), arrays of kRowParts parts;
// emit returns 0 or a status that ends the row, which is returned. best
// starts at kSearchStart; with kTrackSlot slot is the slot that gave it,
// starting at the nearest slot with kSlotFromNearest or else at 0.
template <bool kWide, bool kHighestWins, bool kTrackSlot, bool kSlotFromNearest, class Cell,
          class Emit>
__attribute__((always_inline)) static inline int32_t NearestBorderAlongRow(
    const CellRenderContext* ctx, int32_t x0, int32_t y, int32_t count, Cell&& cell, Emit&& emit) {
  RowPairTable table;
  RowPart best[kRowParts];
  PartSlots slot[kRowParts], nearest[kRowParts];
  return MeasureAlongRow<kWide, false>(
      ctx, x0, y, count, 0.0,
      [&](int32_t bx, int32_t by) {
        ClearPairs(table);
        cell(bx, by);
      },
      [&](int32_t part, int32_t lanes, const RowCell& nb,
          const auto& m) __attribute__((always_inline)) {
        constexpr int32_t kSize = sizeof(m.d) / sizeof(m.d[0]);
        RowPart b = RowPart{} + kSearchStart;
        PartSlots s = kSlotFromNearest ? m.nearestSlot : PartSlots{};
        ForEachNearest(
            table, nb, m, lanes, [&](int32_t n, PartSlots lanesOfN) __attribute__((always_inline)) {
              NearestBorderPass<kSize, kHighestWins, kTrackSlot, !kWide>(table, ctx, nb, m, n,
                                                                         lanesOfN, b, s);
            });
        best[part] = b;
        slot[part] = s;
        nearest[part] = m.nearestSlot;
      },
      [&](int32_t i, int32_t lanes) __attribute__((always_inline)) {
        return emit(i, lanes, static_cast<const RowPart*>(best),
                    static_cast<const PartSlots*>(slot), static_cast<const PartSlots*>(nearest));
      });
}

// Pillow's sums of pixels x0 .. x0 + count - 1 of row y, emit(i, lanes, sum)
// for every group of up to eight pixels, sum an array of kRowParts parts.
template <bool kWide, class Emit>
__attribute__((always_inline)) static inline void BorderBumpsAlongRow(const CellRenderContext* ctx,
                                                                      int32_t x0, int32_t y,
                                                                      int32_t count, Emit&& emit) {
  RowPairTable table;
  RowPart sum[kRowParts];
  MeasureAlongRow<kWide, true>(
      ctx, x0, y, count, 0.5, [&](int32_t, int32_t) { ClearPairs(table); },
      [&](int32_t part, int32_t lanes, const RowCell& nb,
          const auto& m) __attribute__((always_inline)) {
        constexpr int32_t kSize = sizeof(m.d) / sizeof(m.d[0]);
        RowPart s = RowPart{};
        ForEachNearest(
            table, nb, m, lanes, [&](int32_t n, PartSlots lanesOfN) __attribute__((always_inline)) {
              BorderBumpsPass<kSize>(table, ctx, nb, m, n, lanesOfN, s);
            });
        sum[part] = s;
      },
      [&](int32_t i, int32_t lanes) __attribute__((always_inline)) {
        emit(i, lanes, static_cast<const RowPart*>(sum));
        return 0;
      });
}
