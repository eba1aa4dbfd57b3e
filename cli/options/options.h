// mosset_options: what every front end of the effect (the mosset command,
// the bridges into other hosts, the preview server) shares about options,
// without any command-line parser. Link the `mosset_options` target; it
// needs only mosset_runtime and nlohmann-json.
//
//   cli/options/param_options.h   option names per parameter id, RequireParam
//   cli/param_values.h            user-unit text and JSON <-> raw values,
//                                 checked against the registry's ranges
//   cli/numbers.h                 strict number parsing, 16.16 conversions
//   cli/options/timeline.h        evolution at a frame or a time, loop speed
//   cli/options/output_formats.h  output files: extension, muxer, codec, alpha
//   cli/errors.h                  ValueError, UsageError, RunError
//
// Values are never copied from the module: every name, kind, range, default
// and choice comes from the loaded module's registry (mosset::host::Runtime).
#pragma once

#include "cli/errors.h"
#include "cli/numbers.h"
#include "cli/options/output_formats.h"
#include "cli/options/param_options.h"
#include "cli/options/timeline.h"
#include "cli/param_values.h"
