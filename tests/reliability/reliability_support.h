// What the reliability tests share: the real module loaded by the runtime,
// small layers with varied colour and alpha, frames that exercise every
// pattern kind, and byte-exact comparison of frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mosset/contract/param_ids.h"
#include "mosset/runtime/testing.h"
#include "render/pattern_kinds.h"

namespace mosset::reliability {

using host::Image;
using host::ParamValues;
using host::RenderRequest;
using host::TestRuntime;
using host::TestRuntimeOptions;

// The popup values of the kinds that sample the layer into a world of their own.
std::vector<int32_t> SampledKinds();

// Options for the real libmosset.so next to the tests.
TestRuntimeOptions ModuleOptions(int threads = 0, bool instrumented = false);

// A layer with colour gradients, a transparent column every seventh pixel
// and partial alpha elsewhere, so that both the grey kinds (which keep
// alpha) and the Crystallize kinds (which sample colour) draw something.
Image TestLayer(int32_t width, int32_t height);

// An output world of the given size filled with a marker colour, so that
// pixels the module does not write are visible.
Image MarkedOutput(int32_t width, int32_t height);

struct Frame {
  std::string name;
  ParamValues values;
  RenderRequest request;
};

// One frame of the given pattern with non-default values (small cells, a
// turned Evolution, a seed of its own) so that no kind draws a flat frame.
Frame PatternFrame(const TestRuntime& runtime, int32_t pattern);

// Several frames per pattern kind 1 to 13 that between them cover every
// mode of the render set-up: invert and overflow codes, tiling, the wide
// neighbourhood of high quality, draft quality, downsampling, cycling,
// offsets and the ends of the ranges.
std::vector<Frame> VariedFrames(const TestRuntime& runtime);

// Renders frame onto MarkedOutput of the layer's size; returns the status.
int32_t RenderFrame(TestRuntime& runtime, const Frame& frame, const Image& layer, Image& output);

bool SamePixels(const Image& a, const Image& b);
// "" when equal, else where the first difference lies, for failure messages.
std::string FirstDifference(const Image& a, const Image& b);

}  // namespace mosset::reliability
