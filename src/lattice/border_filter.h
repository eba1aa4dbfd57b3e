// The border filter: which slots' border measures can decide a pixel, told
// without the host's root. Every form (the pixel shaders' scalar one, their
// AVX2 one and the row forms' lanes) is built from the operations below, on
// doubles or on vectors of them.
//
// The measure of slot k against the nearest slot n is t = a / r, a = D[k] -
// D[n] >= 0 (n is nearest), r the host's root of q = |P[k] - P[n]|². The
// filter forms t~² = (a × a) × (1 / q) instead. Where q lies within
// [kPairLow, kPairHigh], 1 / q is a normal number, and where t~² is above
// kBorderFloor so is a × a; each of the three roundings is then within 2^-53
// relative, so t~² is within 2^-51 of a² / q. The shader's t = a / r is a
// correctly rounded quotient (2^-53) of the host's root, which the host
// contract requires within kRootAccuracy of the true root, so t² is within
// about 2^-51 + 2 × kRootAccuracy of a² / q as well. The two squares of one
// slot thus agree within far less than kBorderMargin - 1 (1e-9), and:
//
// - bound = max(smallest t~², kBorderFloor) × kBorderMargin: a slot whose
//   t~² lies above it has t strictly above the t of the slot that set the
//   smallest t~² (which is kept), or, when the floor set the bound, above a t
//   whose square is below the floor; so it decides nothing, under either tie
//   rule (lowest or highest slot wins).
// - bound = limit² × kBorderMargin, for a fixed limit (Pillow's bumps): a
//   slot above it has t strictly above limit.
//
// Pairs outside [kPairLow, kPairHigh] (coincident points: 0 / 0 and a / 0
// stay exact NaN and inf) get a NaN t~², which is always kept and never sets
// the bound: the filter keeps every slot whose t~² is not above the bound.
// Measures are compared as squares, which orders them as t does since a >= 0.
#pragma once

#include <math.h>
#include <stdint.h>

static constexpr double kBorderMargin = 1.0 + 1.0e-9;
static constexpr double kBorderFloor = 1.0e-160;
static constexpr double kPairLow = 1.0e-140;
static constexpr double kPairHigh = 1.0e140;
// What the filter assumes of the host's square root (relative error), as
// the host contract states it for squareRoot.
static constexpr double kRootAccuracy = 1.0e-12;

// V below is double or a GCC vector of doubles (a row part, an AVX2
// register), lane by lane.

// 1 / q for the filter, or NaN where the argument above does not hold and
// the pair must be kept.
static inline double PairInverse(double q) {
  return (q >= kPairLow && q <= kPairHigh) ? 1.0 / q : static_cast<double>(NAN);
}
template <class V>
static inline V PairInverse(V q) {
  return ((q >= kPairLow) & (q <= kPairHigh)) ? 1.0 / q : V{} + static_cast<double>(NAN);
}

// t~² of a slot from a = D[k] - D[n] and its pair's inverse (a V or a
// double for every lane).
template <class V, class W>
static inline V BorderSquare(V a, W inverse) {
  return (a * a) * inverse;
}

// The bound from the smallest t~² of the slots (NaN ones passed over), for
// the kinds that take the smallest measure.
static inline double SmallestBound(double smallest) {
  return (smallest > kBorderFloor ? smallest : kBorderFloor) * kBorderMargin;
}
template <class V>
static inline V SmallestBound(V smallest) {
  return (smallest > kBorderFloor ? smallest : V{} + kBorderFloor) * kBorderMargin;
}

// The bound for a fixed limit on the squared measure.
static inline double FixedBound(double limitSquared) {
  return limitSquared * kBorderMargin;
}

// Whether a slot with this t~² is kept: not above the bound (NaN is kept).
static inline bool KeepsBorder(double square, double bound) {
  return !(square > bound);
}

// The slots that can decide the pixel, as a bit set (slot n excluded), from
// the record of MeasureNeighborhood. With limitSquared below 0 the bound is
// SmallestBound, otherwise FixedBound(limitSquared).
static inline uint32_t BorderCandidates(const double* X, const double* Y, const double* D,
                                        int32_t count, int32_t n, double limitSquared) {
  double square[16];
  double smallest = INFINITY;
#pragma GCC unroll 16
  for (int32_t k = 0; k < 16; ++k) {
    if (k >= count) break;
    const double dy = Y[k] - Y[n];
    const double dx = X[k] - X[n];
    const double inverse = k == n ? static_cast<double>(NAN) : PairInverse(dy * dy + dx * dx);
    square[k] = BorderSquare(D[k] - D[n], inverse);
    if (square[k] < smallest) smallest = square[k];
  }
  const double bound = limitSquared < 0.0 ? SmallestBound(smallest) : FixedBound(limitSquared);
  uint32_t mask = 0;
  for (int32_t k = 0; k < count; ++k) {
    const bool keep = k != n && KeepsBorder(square[k], bound);
    mask |= static_cast<uint32_t>(keep) << k;
  }
  return mask;
}
