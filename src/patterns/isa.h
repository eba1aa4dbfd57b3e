// The shaders are compiled three times: once for the baseline instruction
// set, once with AVX2 into namespace avx2 and once with AVX-512 into
// namespace avx512. All give the same bits (the same IEEE operations in the
// same order, no fused multiply-add); the render command picks the widest set
// the processor runs. The kernels the shaders inline have internal linkage,
// so no copy built for one instruction set can stand in for another at link
// time.
#pragma once

#if defined(MOSSET_ISA_AVX512)
#define MOSSET_ISA_BEGIN namespace avx512 {
#define MOSSET_ISA_END }
#elif defined(MOSSET_ISA_AVX2)
#define MOSSET_ISA_BEGIN namespace avx2 {
#define MOSSET_ISA_END }
#else
#define MOSSET_ISA_BEGIN
#define MOSSET_ISA_END
#endif
