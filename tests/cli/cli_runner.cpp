/*
 * Starts a child process with its output sent to two temporary files, then waits for it and
 * returns the text of those files with the exit status. Both ways of starting go through
 * StartProcess, which builds the arguments, environment and redirections; WaitForMosset then reaps
 * the child and deletes the files. A started process is therefore waited for once, and its files
 * are gone afterwards. The scratch folder and the file helpers let a test prepare input and
 * compare what a run left behind.
 */
#include "cli_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "mosset/imaging/imaging.h"

extern char** environ;

namespace mosset::cli::testing {
namespace fs = std::filesystem;

std::vector<std::string> RunResult::errorLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(err);
  for (std::string line; std::getline(stream, line);) {
    if (line.starts_with("Usage: ") || line.starts_with("Run 'mosset")) continue;
    lines.push_back(line);
  }
  return lines;
}

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "mosset-cli-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer it is given, so pattern holds the real folder name only
  // after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::set<std::string> ScratchFolder::entries() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.insert(entry.path().filename());
  return names;
}

fs::path MossetBinary() {
  return MOSSET_BINARY;
}
fs::path ModuleFile() {
  return MOSSET_MODULE_FILE;
}

namespace {

RunningMosset StartProcess(const fs::path& program, const std::vector<std::string>& args,
                           const fs::path& folder, const EnvChanges& env) {
  // The process id separates test programs running at the same time, and the counter separates
  // runs within one of them. The files lie outside the scratch folder, so entries() does not see
  // them.
  static int runNumber = 0;
  RunningMosset running;
  const std::string stem = ".run-" + std::to_string(::getpid()) + "-" + std::to_string(++runNumber);
  running.outFile = fs::temp_directory_path() / (stem + ".out");
  running.errFile = fs::temp_directory_path() / (stem + ".err");

  const std::string binary = program.string();
  std::vector<std::string> argStorage = {binary};
  argStorage.insert(argStorage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argStorage, so argStorage must not change from here until the spawn.
  for (auto& arg : argStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The module is found beside the binary unless a test says otherwise.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Erased before env is applied, so that a test can still set this variable itself.
  variables.erase("MOSSET_MODULE");
  for (const auto& [name, value] : env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> envStorage;
  for (const auto& [name, value] : variables) envStorage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so a child cannot block on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, running.outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, running.errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Changes the folder of the child alone, so the test process keeps its own. A relative program
  // path would be looked up from the new folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const int spawned =
      ::posix_spawn(&running.pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (spawned != 0)
    throw std::runtime_error("cannot start " + binary + ": " + std::strerror(spawned));
  return running;
}

}  // namespace

RunningMosset StartMosset(const std::vector<std::string>& args, const fs::path& folder,
                          const EnvChanges& env) {
  return StartProcess(MossetBinary(), args, folder, env);
}

RunResult RunProgram(const fs::path& program, const std::vector<std::string>& args,
                     const fs::path& folder, const EnvChanges& env) {
  return WaitForMosset(StartProcess(program, args, folder, env));
}

std::optional<fs::path> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry in PATH means the current folder.
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    // Folders can also pass the X_OK test, hence the second check.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

RunResult WaitForMosset(const RunningMosset& running) {
  int status = 0;
  // A signal can interrupt the wait before the child has ended; then it is simply repeated.
  while (::waitpid(running.pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  // A child killed by signal 11 gives 139, so a crash cannot be mistaken for the exit statuses 0,
  // 1 and 2 that the tests expect.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(running.outFile);
  result.err = ReadFile(running.errFile);
  fs::remove(running.outFile);
  fs::remove(running.errFile);
  return result;
}

RunResult RunMosset(const std::vector<std::string>& args, const fs::path& folder,
                    const EnvChanges& env) {
  return WaitForMosset(StartMosset(args, folder, env));
}

// Gives an empty string when the file cannot be opened.
std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

host::Image LoadPng(const fs::path& path) {
  return imaging::LoadImage(path);
}

bool SamePixels(const host::Image& a, const host::Image& b) {
  // memcmp reads as many bytes from b as a holds, so the sizes have to be compared first.
  return a.width == b.width && a.height == b.height &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(Pixel8)) == 0;
}

}  // namespace mosset::cli::testing
