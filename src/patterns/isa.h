// The shaders are compiled twice: once for the baseline instruction set and
// once with AVX2 into namespace avx2. Both give the same bits (the same IEEE
// operations in the same order, no fused multiply-add); the render command
// picks the AVX2 set when the processor has it. The kernels the shaders
// inline have internal linkage, so no copy built for one instruction set can
// stand in for the other at link time.
#pragma once

#ifdef MOSSET_ISA_AVX2
#define MOSSET_ISA_BEGIN namespace avx2 {
#define MOSSET_ISA_END }
#else
#define MOSSET_ISA_BEGIN
#define MOSSET_ISA_END
#endif
