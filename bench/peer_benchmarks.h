// The generators a user could pick instead, from Debian's packages, on the
// same frame with cells of about the same size: GEGL's gegl:cell-noise and
// libnoise's Voronoi module.
#pragma once

namespace mosset::bench {

// GEGL reads its environment once, at initialisation: call before any other
// thread starts, and pair with ShutdownGegl.
void InitGegl(int* argc, char*** argv);
void ShutdownGegl();

// The reference every pattern is compared with, GEGL's cell-noise into
// R'G'B'A u8, rendered by the pattern benchmarks between their own frames so
// that both see the same load. StartGeglReference sets GEGL's thread count
// and renders one untimed frame (false when GEGL does not take the count);
// GeglReferenceFrame renders one frame and returns its wall-clock seconds.
bool StartGeglReference(int threads);
double GeglReferenceFrame();

// Also adds to the summary's notes the cell size each peer's set-up gives,
// counted on a rendered frame.
void RegisterPeerBenchmarks(int allCores);

}  // namespace mosset::bench
