// mosset_options: what every front end of the effect (the mosset command,
// the bridges into other hosts, the preview server) shares about options,
// without any command-line parser. Link the `mosset_options` target; it
// needs only mosset_runtime and nlohmann-json.
//
//   mosset/options/param_options.h   option names per parameter id, RequireParam
//   mosset/options/user_names.h      the names and descriptions every host shows
//   mosset/options/param_values.h    user-unit text and JSON <-> raw values,
//                                    checked against the registry's ranges
//   mosset/options/numbers.h         strict number parsing, 16.16 conversions
//   mosset/options/timeline.h        evolution at a frame or a time, loop speed
//   mosset/options/output_formats.h  output files: extension, muxer, codec, alpha
//   mosset/options/errors.h          ValueError, UsageError, RunError
//
// Values are never copied from the module: every kind, range, default and
// choice comes from the loaded module's registry (mosset::host::Runtime);
// only the names people read and their descriptions live in user_names.h.
#pragma once

#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "mosset/options/output_formats.h"
#include "mosset/options/param_options.h"
#include "mosset/options/param_values.h"
#include "mosset/options/timeline.h"
#include "mosset/options/user_names.h"
