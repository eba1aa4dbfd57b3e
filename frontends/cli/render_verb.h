// `mosset render`: its options, declared for the render verb and for farm.
#pragma once

#include "mosset/app/render_plan.h"
#include "verb.h"

namespace mosset::cli {

// Declares render's options, bound to `options`; farm declares them too, for
// the render of each task.
void DeclareRenderOptions(VerbOptions& o, const Runtime* registry, app::RenderOptions& options);

}  // namespace mosset::cli
