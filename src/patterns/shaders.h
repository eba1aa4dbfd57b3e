// One pixel function per pattern kind, in the host's 8-bit pixel-function
// form: (context, x, y, input pixel, output pixel) -> status, and its row
// form for hosts that iterate by rows (the same bytes).
#pragma once

#include "mosset/contract/host_contract.h"
#include "render/render_context.h"

// A pixel function starts a cache line: the call it serves from a run is a
// straight line of about a hundred bytes, which then spans two lines of
// instruction fetch rather than three, whatever code comes before it (on
// three, Bubbles' per-pixel frames took 0.2 to 0.6 ns per pixel longer).
#define MOSSET_PIXEL_ENTRY __attribute__((aligned(64)))

#define MOSSET_DECLARE_SHADERS                                                                     \
  MOSSET_PIXEL_ENTRY int32_t ShadeBubbles(void* refcon, int32_t x, int32_t y, Pixel8* in,          \
                                          Pixel8* out);                                            \
  MOSSET_PIXEL_ENTRY int32_t ShadePillow(void* refcon, int32_t x, int32_t y, Pixel8* in,           \
                                         Pixel8* out);                                             \
  MOSSET_PIXEL_ENTRY int32_t ShadeCrystals(void* refcon, int32_t x, int32_t y, Pixel8* in,         \
                                           Pixel8* out);                                           \
  MOSSET_PIXEL_ENTRY int32_t ShadeCrystalsHQ(void* refcon, int32_t x, int32_t y, Pixel8* in,       \
                                             Pixel8* out);                                         \
  MOSSET_PIXEL_ENTRY int32_t ShadePlates(void* refcon, int32_t x, int32_t y, Pixel8* in,           \
                                         Pixel8* out);                                             \
  MOSSET_PIXEL_ENTRY int32_t ShadeStaticPlates(void* refcon, int32_t x, int32_t y, Pixel8* in,     \
                                               Pixel8* out);                                       \
  MOSSET_PIXEL_ENTRY int32_t ShadePlatesHQ(void* refcon, int32_t x, int32_t y, Pixel8* in,         \
                                           Pixel8* out);                                           \
  MOSSET_PIXEL_ENTRY int32_t ShadeStaticPlatesHQ(void* refcon, int32_t x, int32_t y, Pixel8* in,   \
                                                 Pixel8* out);                                     \
  MOSSET_PIXEL_ENTRY int32_t ShadeCrystallize(void* refcon, int32_t x, int32_t y, Pixel8* in,      \
                                              Pixel8* out);                                        \
  MOSSET_PIXEL_ENTRY int32_t ShadeCrystallizeHQ(void* refcon, int32_t x, int32_t y, Pixel8* in,    \
                                                Pixel8* out);                                      \
  MOSSET_PIXEL_ENTRY int32_t ShadeMixedCrystals(void* refcon, int32_t x, int32_t y, Pixel8* in,    \
                                                Pixel8* out);                                      \
  MOSSET_PIXEL_ENTRY int32_t ShadeTubular(void* refcon, int32_t x, int32_t y, Pixel8* in,          \
                                          Pixel8* out);                                            \
  int32_t ShadeBubblesRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,     \
                          Pixel8* out);                                                            \
  int32_t ShadePillowRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,      \
                         Pixel8* out);                                                             \
  int32_t ShadeCrystalsRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,    \
                           Pixel8* out);                                                           \
  int32_t ShadeCrystalsHQRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,  \
                             Pixel8* out);                                                         \
  int32_t ShadePlatesRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,      \
                         Pixel8* out);                                                             \
  int32_t ShadeStaticPlatesRow(void* refcon, int32_t x, int32_t y, int32_t count,                  \
                               const Pixel8* in, Pixel8* out);                                     \
  int32_t ShadePlatesHQRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,    \
                           Pixel8* out);                                                           \
  int32_t ShadeStaticPlatesHQRow(void* refcon, int32_t x, int32_t y, int32_t count,                \
                                 const Pixel8* in, Pixel8* out);                                   \
  int32_t ShadeCrystallizeRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in, \
                              Pixel8* out);                                                        \
  int32_t ShadeCrystallizeHQRow(void* refcon, int32_t x, int32_t y, int32_t count,                 \
                                const Pixel8* in, Pixel8* out);                                    \
  int32_t ShadeMixedCrystalsRow(void* refcon, int32_t x, int32_t y, int32_t count,                 \
                                const Pixel8* in, Pixel8* out);                                    \
  int32_t ShadeTubularRow(void* refcon, int32_t x, int32_t y, int32_t count, const Pixel8* in,     \
                          Pixel8* out);                                                            \
  double SegmentDistance(const HostInData* inData, double x1, double y1, double x2, double y2,     \
                         double px, double py);

// Distance from (px, py) to the segment (x1, y1)-(x2, y2); 2.0 for segments
// longer than about a cell or points whose foot falls outside the segment,
// 9999999.0 when both ends coincide.
MOSSET_DECLARE_SHADERS

#if defined(__x86_64__)
#define MOSSET_HAVE_AVX2_SHADERS 1
#define MOSSET_HAVE_AVX512_SHADERS 1
// The same shaders built for processors with AVX2, and with AVX-512.
namespace avx2 {
MOSSET_DECLARE_SHADERS
}
namespace avx512 {
MOSSET_DECLARE_SHADERS
}
#else
#define MOSSET_HAVE_AVX2_SHADERS 0
#define MOSSET_HAVE_AVX512_SHADERS 0
#endif
