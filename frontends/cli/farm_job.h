// Job texts for render farms: a Slurm batch script, a GNU parallel command
// line and a Kubernetes Indexed Job manifest, each running one chunk of a
// frame list per task. Pure text; nothing is checked or run here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/app/host_command.h"  // ShellQuote

namespace mosset::cli {

// What the writers need, worked out and checked by the farm verb.
struct FarmJob {
  // The render command without the per-task options: program, module and
  // render options, every path already in the form the task will see.
  std::vector<std::string> command;
  std::size_t frames = 0;  // frames in the whole list
  int64_t chunkSize = 1;
  int64_t chunks = 1;  // ceil(frames / chunkSize)
  int threads = 8;     // per task; Slurm's --cpus-per-task, the k8s CPU request
  bool threadsGiven = false;
  int workers = 4;  // tasks at once: parallel -j, k8s parallelism, Slurm's %N
  bool workersGiven = false;
  int retries = 3;  // parallel --retries, k8s backoffLimitPerIndex
  std::string jobName = "mosset";
  std::string jobLog;               // parallel --joblog
  std::string image;                // k8s
  std::string volume;               // k8s: a PersistentVolumeClaim
  std::string mountPath = "/work";  // k8s: where the volume is, the working folder
};

// The words quoted and joined by spaces.
std::string ShellCommand(const std::vector<std::string>& words);

// A bash script for sbatch: an array of one task per chunk, each running the
// command with its chunk from SLURM_ARRAY_TASK_ID on its allocated CPUs.
std::string SlurmScript(const FarmJob& job);

// A command line that feeds the chunk indices to GNU parallel.
std::string ParallelCommand(const FarmJob& job);

// A batch/v1 Job in Indexed completion mode, one index per chunk.
std::string KubernetesManifest(const FarmJob& job);

}  // namespace mosset::cli
