/*
 * Writes a FarmJob out as text for Slurm, GNU parallel or Kubernetes. The writers start from the
 * same render command and add the chunk size, the thread count, --skip-existing and that
 * scheduler's own way of telling a task its chunk. Words are quoted for whoever reads them next: a
 * shell for the first two, YAML and Kubernetes' variable expansion for the third. Numbers are
 * taken as they stand, so chunks, workers and threads must be settled beforehand.
 */
#include "farm_job.h"

#include <nlohmann/json.hpp>

namespace mosset::cli {

using app::ShellQuote;

namespace {

// Chunks count from 0, so 5 chunks end at index 4. At least one chunk is needed, or the range
// would end at -1.
std::string LastIndex(const FarmJob& job) {
  return std::to_string(job.chunks - 1);
}

std::string Summary(const FarmJob& job) {
  return std::to_string(job.frames) + " frame" + (job.frames == 1 ? "" : "s") + " in " +
         std::to_string(job.chunks) + " chunk" + (job.chunks == 1 ? "" : "s") + " of " +
         std::to_string(job.chunkSize);
}

// A YAML scalar in double quotes: JSON's escapes are YAML's.
std::string YamlString(std::string_view text) {
  // The quotes also keep a value such as 8 a string. dump throws on text that is not valid UTF-8.
  return nlohmann::json(std::string(text)).dump();
}

// Kubernetes expands $(VAR) in a container's command; $$ stands for one $.
std::string KubernetesLiteral(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    escaped += c;
    // The word a$(B).png becomes a$$(B).png, which the container receives as a$(B).png again.
    if (c == '$') escaped += '$';
  }
  return escaped;
}

}  // namespace

std::string ShellCommand(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(word);
  }
  return line;
}

std::string SlurmScript(const FarmJob& job) {
  std::string array = "0-" + LastIndex(job);
  // Ten chunks with --workers 4 give 0-9%4. Without --workers no limit is written, though
  // job.workers still holds a number.
  if (job.workersGiven) array += "%" + std::to_string(job.workers);
  std::string script = "#!/bin/bash\n";
  script += "#SBATCH --job-name=" + ShellQuote(job.jobName) + "\n";
  script += "#SBATCH --array=" + array + "\n";
  script += "#SBATCH --cpus-per-task=" + std::to_string(job.threads) + "\n";
  script += "# " + Summary(job) + "; task N renders chunk N. A failed task exits\n";
  script += "# non-zero; requeue it (scontrol requeue JOBID_N): finished frames are kept.\n";
  // exec puts the renderer in the shell's place, so its exit status is the task's.
  script += "exec " + ShellCommand(job.command) + " \\\n";
  // The thread count is read from the task's environment, so it follows the CPUs Slurm gave the
  // task.
  script += "  --chunk-size " + std::to_string(job.chunkSize) +
            " --chunk-index-env SLURM_ARRAY_TASK_ID --threads \"$SLURM_CPUS_PER_TASK\" "
            "--skip-existing\n";
  return script;
}

std::string ParallelCommand(const FarmJob& job) {
  // -q hands each word to the job's shell quoted, so it stays literal there
  // as it did in ours; {} is the chunk index read from seq.
  std::string line = "seq 0 " + LastIndex(job) + " | parallel --jobs " +
                     std::to_string(job.workers) + " --retries " + std::to_string(job.retries) +
                     " --joblog " + ShellQuote(job.jobLog) + " -q " + ShellCommand(job.command);
  // {} stays outside ShellCommand, since parallel has to find it and put the index there.
  line += " --chunk-size " + std::to_string(job.chunkSize) + " --chunk-index {} --threads " +
          std::to_string(job.threads) + " --skip-existing\n";
  return line;
}

std::string KubernetesManifest(const FarmJob& job) {
  // No shell splits this command, so each option and each value must be a word of its own.
  std::vector<std::string> command = job.command;
  for (const std::string& word :
       {std::string("--chunk-size"), std::to_string(job.chunkSize),
        std::string("--chunk-index-env"), std::string("JOB_COMPLETION_INDEX"),
        std::string("--threads"), std::to_string(job.threads), std::string("--skip-existing")}) {
    command.push_back(word);
  }
  std::string m = "# " + Summary(job) + "; index N renders chunk N. A failed index is\n";
  m += "# retried up to backoffLimitPerIndex times; finished frames are kept.\n";
  m += "apiVersion: batch/v1\n";
  m += "kind: Job\n";
  m += "metadata:\n";
  m += "  name: " + YamlString(job.jobName) + "\n";
  m += "spec:\n";
  m += "  completionMode: Indexed\n";
  m += "  completions: " + std::to_string(job.chunks) + "\n";
  m += "  parallelism: " + std::to_string(job.workers) + "\n";
  m += "  backoffLimitPerIndex: " + std::to_string(job.retries) + "\n";
  m += "  template:\n";
  m += "    spec:\n";
  // Kubernetes accepts backoffLimitPerIndex only together with restartPolicy Never.
  m += "      restartPolicy: Never\n";
  m += "      containers:\n";
  m += "        - name: mosset\n";
  m += "          image: " + YamlString(job.image) + "\n";
  m += "          workingDir: " + YamlString(job.mountPath) + "\n";
  m += "          command:\n";
  for (const std::string& word : command) {
    m += "            - " + YamlString(KubernetesLiteral(word)) + "\n";
  }
  m += "          resources:\n";
  m += "            requests:\n";
  m += "              cpu: " + YamlString(std::to_string(job.threads)) + "\n";
  m += "          volumeMounts:\n";
  m += "            - name: frames\n";
  m += "              mountPath: " + YamlString(job.mountPath) + "\n";
  m += "      volumes:\n";
  m += "        - name: frames\n";
  m += "          persistentVolumeClaim:\n";
  m += "            claimName: " + YamlString(job.volume) + "\n";
  return m;
}

}  // namespace mosset::cli
