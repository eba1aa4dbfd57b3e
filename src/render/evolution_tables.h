// The per-frame random tables of the lattice.
#pragma once

#include <stdint.h>

#include "render/render_pattern.h"

// Fills 4096 feature-point offsets, each a uniform cubic B-spline through
// random control values keyed every `step` of Evolution (base = the whole
// quarter turns plus the seed), repeating after `cycle`.
void BuildJitterTable(int32_t base, int32_t step, int32_t cycle, double fraction, double* table);

// Fills 4096 grey levels from a fixed seed.
void BuildGrayTable(uint32_t seed, uint8_t* table);

// BuildJitterTable with the instruction set chosen by the caller (only one
// the processor has): the same bits with every one.
void BuildJitterTableFor(Isa isa, int32_t base, int32_t step, int32_t cycle, double fraction,
                         double* table);
