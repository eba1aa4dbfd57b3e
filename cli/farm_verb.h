// `mosset farm slurm|parallel|k8s`: checks a render as `mosset render` does,
// splits its frame list into chunks and prints the job that renders them on
// the scheduler (or, with --submit, hands it to sbatch). Renders nothing.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "cli/render_verb.h"

namespace mosset::cli {

// The options exactly as given (nullopt: not given).
struct FarmOptions {
  std::optional<std::string> scheduler;  // slurm, parallel or k8s
  RenderOptions render;                  // what each task renders
  std::optional<std::string> workers, retries, jobName, jobLog, image, volume, mountPath;
  bool submit = false;
};

// The schedulers, for the usage text.
inline constexpr std::string_view kFarmSchedulers = "slurm, parallel or k8s";

// Runs the verb; returns the exit status. Throws UsageError for anything
// refused and RunError when sbatch fails. The tasks load the module that
// `runtime` loaded.
int RunFarm(const Runtime& runtime, const FarmOptions& options, std::ostream& out,
            std::ostream& err);

}  // namespace mosset::cli
