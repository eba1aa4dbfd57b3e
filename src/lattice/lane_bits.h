// Lane masks of the row parts: comparisons as bit sets and the compares
// whose predicate keeps NaN lanes.
#pragma once

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <stdint.h>

#include "lattice/row_search.h"

// Integer lanes as wide as the parts, so comparisons of parts select them.
typedef int64_t PartSlots __attribute__((vector_size(sizeof(RowPart))));

// Bit j set where lane j of a comparison result is true.
static inline uint32_t LaneBits(PartSlots mask) {
#if defined(__AVX512DQ__)
  return static_cast<uint32_t>(_mm512_movepi64_mask(reinterpret_cast<__m512i>(mask)));
#elif defined(__AVX2__)
  return static_cast<uint32_t>(_mm256_movemask_pd(reinterpret_cast<__m256d>(mask)));
#elif defined(__SSE2__)
  return static_cast<uint32_t>(_mm_movemask_pd(reinterpret_cast<__m128d>(mask)));
#else
  uint32_t bits = 0;
  for (int32_t j = 0; j < kPartLanes; ++j) bits |= static_cast<uint32_t>(mask[j] < 0) << j;
  return bits;
#endif
}

// !(a > b) lane by lane, so NaN lanes are true: one compare where the
// instruction set has the predicate.
static inline PartSlots NotAbove(RowPart a, RowPart b) {
#if defined(__AVX512DQ__)
  return reinterpret_cast<PartSlots>(_mm512_movm_epi64(_mm512_cmp_pd_mask(a, b, _CMP_NGT_UQ)));
#elif defined(__AVX2__)
  return reinterpret_cast<PartSlots>(_mm256_cmp_pd(a, b, _CMP_NGT_UQ));
#elif defined(__SSE2__)
  return reinterpret_cast<PartSlots>(_mm_cmpngt_pd(a, b));
#else
  return ~(a > b);
#endif
}

// LaneBits(NotAbove(a, b) & lanes): with AVX-512 one compare under the
// lanes' mask.
static inline uint32_t NotAboveBits(RowPart a, RowPart b, PartSlots lanes) {
#if defined(__AVX512DQ__)
  return static_cast<uint32_t>(_mm512_mask_cmp_pd_mask(
      _mm512_movepi64_mask(reinterpret_cast<__m512i>(lanes)), a, b, _CMP_NGT_UQ));
#else
  return LaneBits(NotAbove(a, b) & lanes);
#endif
}
