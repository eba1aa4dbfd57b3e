// `mosset farm slurm|parallel|k8s`: checks a render as `mosset render` does,
// splits its frame list into chunks and prints the job that renders them on
// the scheduler (or, with --submit, hands it to sbatch). Renders nothing.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "render_verb.h"

namespace mosset::cli {

// A render option as given, to hand on to every task.
struct GivenOption {
  std::string name;   // its long name, "--output"
  std::string value;  // empty for a flag
  bool isFlag = false;
  bool isSwitch = false;  // a checkbox: "--name=value", so it cannot stand alone
  bool isPath = false;    // a file (type name FILE...): the task's view of it is written
};

// The options exactly as given (nullopt: not given).
struct FarmOptions {
  std::optional<std::string> scheduler;  // slurm, parallel or k8s
  app::RenderOptions render;             // what each task renders, for the checks
  std::vector<GivenOption> given;        // the same, in the order render declares them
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
