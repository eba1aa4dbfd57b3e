// Runs the built mosset binary as a child process in a scratch folder and
// collects what it printed and how it ended.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::cli::testing {

struct RunResult {
  int exitStatus = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
  // Lines of stderr, without the usage lines that follow a command-line error.
  std::vector<std::string> errorLines() const;
};

// Environment changes for a run: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Names of every file and folder in it, hidden ones included.
  std::set<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

std::filesystem::path MossetBinary();
std::filesystem::path ModuleFile();

// Runs mosset with `args` in `folder` and waits for it.
RunResult RunMosset(const std::vector<std::string>& args, const std::filesystem::path& folder,
                    const EnvChanges& env = {});

// Starts mosset without waiting; the caller waits with WaitForMosset.
struct RunningMosset {
  pid_t pid = -1;
  std::filesystem::path outFile, errFile;
};
RunningMosset StartMosset(const std::vector<std::string>& args, const std::filesystem::path& folder,
                          const EnvChanges& env = {});
RunResult WaitForMosset(const RunningMosset& running);

// Any program (ffprobe), the same way.
RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& folder, const EnvChanges& env = {});
// The program of that name in $PATH.
std::optional<std::filesystem::path> FindOnPath(const std::string& name);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Decoded pixels of a PNG written by mosset.
host::Image LoadPng(const std::filesystem::path& path);
bool SamePixels(const host::Image& a, const host::Image& b);

}  // namespace mosset::cli::testing
