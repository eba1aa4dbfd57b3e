// The runner that executes a render plan (render_plan.h) into PNG files, a
// PNG sequence or a video, for `mosset render` and every front end that
// writes files.
#pragma once

#include <iosfwd>

#include "mosset/app/render_plan.h"
#include "mosset/runtime/runtime.h"

namespace mosset::app {

// Plans with SystemFacts() and runs the plan; returns the exit status.
// Throws UsageError for anything refused before rendering and RunError (or
// the runtime's and imaging's errors) for failures while rendering.
int RunRender(host::Runtime& runtime, const RenderOptions& options, std::ostream& out,
              std::ostream& err);

// Runs a plan: loads the layer (an input that does not decode is a
// UsageError), then prints it (dry run) or renders, encodes and writes.
int RunRenderPlan(host::Runtime& runtime, RenderPlan plan, std::ostream& out, std::ostream& err);

// Renders one job of a plan on `layer` into a fresh (zero-filled) output of
// its size, as the runner does; EncodePng(frame, plan.png) gives the bytes
// the runner writes. Throws RunError naming the frame when the module fails.
host::Image RenderJob(host::Runtime& runtime, const RenderPlan& plan, const FrameJob& job,
                      const host::Image& layer);
// The same into `frame`, which is either zero-filled and of the layer's
// size, and keeps its memory (a sequence reuses its frames, so no frame pays
// for touching fresh pages), or is replaced by a fresh one.
void RenderJobInto(host::Runtime& runtime, const RenderPlan& plan, const FrameJob& job,
                   const host::Image& layer, host::Image& frame);

}  // namespace mosset::app
