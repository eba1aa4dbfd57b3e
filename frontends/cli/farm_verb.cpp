/*
 * Turns a farm command line into a job that renders a frame list in chunks, one chunk per task.
 * The render options are declared through a recorder that remembers where each value will land;
 * once parsing is done, the ones given are replayed as words of the tasks' render command. RunFarm
 * refuses what does not fit the scheduler, plans the whole list and then one chunk, settles chunk
 * size, threads and names in a FarmJob, and passes it to the matching text writer. The text goes
 * to out, or for Slurm on request into sbatch. Declaring, parsing and running must happen in that
 * order.
 */
#include "farm_verb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <regex>
#include <thread>

#include "farm_job.h"
#include "mosset/app/preset.h"
#include "mosset/app/render_plan.h"
#include "mosset/app/video_encoder.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "verb.h"

// Handed to posix_spawn below, so that sbatch inherits this process's environment.
extern char** environ;

namespace mosset::cli {

using app::FindProgram;
using app::NamesShippedPreset;
using app::ParseWholeOption;
using app::PlanFacts;
using app::PlanRender;
using app::RenderOptions;
using app::RenderPlan;
using app::SystemFacts;
using options::kExitSuccess;
using options::ParseInteger;
using options::Quoted;
using options::QuotedPrefix;
using options::RunError;
using options::UsageError;

namespace {

namespace fs = std::filesystem;

enum class Scheduler { kSlurm, kParallel, kKubernetes };

// Used for Slurm and Kubernetes when --threads is missing; parallel tasks divide this machine's
// cores instead.
constexpr int kDefaultTaskThreads = 8;
constexpr int kDefaultWorkers = 4;
constexpr int kDefaultRetries = 3;
constexpr int64_t kChunksPerWorker = 4;
// These two limits also keep the parsed numbers within an int, which RunFarm casts them to.
constexpr int64_t kMaxWorkers = 100000;
constexpr int64_t kMaxRetries = 1000;

// The scheduler is declared as an optional text, so a missing one is refused here, with the list
// of choices in the message.
Scheduler ParseScheduler(const std::optional<std::string>& text) {
  if (!text) throw UsageError("a scheduler is required: " + std::string(kFarmSchedulers));
  if (*text == "slurm") return Scheduler::kSlurm;
  if (*text == "parallel") return Scheduler::kParallel;
  if (*text == "k8s") return Scheduler::kKubernetes;
  throw UsageError("unknown scheduler " + Quoted(*text) + " (" + std::string(kFarmSchedulers) +
                   ")");
}

std::string_view SchedulerName(Scheduler scheduler) {
  switch (scheduler) {
    case Scheduler::kSlurm:
      return "slurm";
    case Scheduler::kParallel:
      return "parallel";
    case Scheduler::kKubernetes:
      return "k8s";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "";
}

// Options that belong to some schedulers only are refused by the others.
void RefuseForeignOptions(Scheduler scheduler, const FarmOptions& options) {
  // One row per option that not all schedulers take: whether it was given, and which schedulers
  // accept it.
  struct Owned {
    std::string_view name;
    bool given;
    bool slurm, parallel, kubernetes;
  };
  // An option without a row here is accepted for all three schedulers, so a new scheduler-specific
  // option needs one.
  const Owned owned[] = {
      {"--submit", options.submit, true, false, false},
      {"--retries", options.retries.has_value(), false, true, true},
      {"--joblog", options.jobLog.has_value(), false, true, false},
      {"--image", options.image.has_value(), false, false, true},
      {"--volume", options.volume.has_value(), false, false, true},
      {"--mount-path", options.mountPath.has_value(), false, false, true},
  };
  for (const Owned& option : owned) {
    // Whatever is neither Slurm nor parallel takes the Kubernetes column, so a further scheduler
    // would need its own branch and column.
    const bool applies = scheduler == Scheduler::kSlurm      ? option.slurm
                         : scheduler == Scheduler::kParallel ? option.parallel
                                                             : option.kubernetes;
    if (option.given && !applies) {
      std::string hint;
      if (option.name == "--retries") {
        hint = "; requeue a failed Slurm task with scontrol requeue";
      }
      throw UsageError(std::string(option.name) + ": does not apply to " +
                       std::string(SchedulerName(scheduler)) + hint);
    }
  }
  const RenderOptions& render = options.render;
  // A fixed index would reach every task through the recorded options and make them all render the
  // same chunk. RunFarm sets an index itself later, but only on a copy used for checking.
  if (render.chunkIndex || render.chunkIndexEnv) {
    throw UsageError(std::string(render.chunkIndex ? "--chunk-index" : "--chunk-index-env") +
                     ": the scheduler gives each task its chunk");
  }
  if (render.dryRun) throw UsageError("--dry-run: farm renders nothing; it prints the job");
  // Passed on, this option would tell each task to save the preset again.
  if (render.savePreset) {
    throw UsageError("--save-preset: save the preset with mosset render, then farm with --preset");
  }
}

// Lowercase letters, digits and dashes, a letter or digit at both ends.
bool IsDnsLabel(std::string_view name) {
  // Plain range tests do not depend on the locale, and they leave out capital letters.
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty test comes first because front and back need at least one character.
  if (name.empty() || !alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// A Kubernetes object name (an RFC 1123 label): up to 63 characters.
bool IsKubernetesName(std::string_view name) {
  return name.size() <= 63 && IsDnsLabel(name);
}

// A DNS subdomain name (RFC 1123), which a PersistentVolumeClaim is named by:
// up to 253 characters, labels joined by dots.
bool IsDnsSubdomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::size_t start = 0;;) {
    // Clamping the search result to the size makes the last label end where the name ends. For
    // "a.b" the labels are "a" and "b". "a..b" and "a." each yield an empty label, which
    // IsDnsLabel refuses.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    if (!IsDnsLabel(name.substr(start, dot - start))) return false;
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

// A container image reference as the container runtimes read it:
// [host[:port]/]path[:tag][@algorithm:hex], a path of lowercase components
// that ".", "_", "__" or dashes join inside, a name of at most 255 characters.
bool IsImageReference(const std::string& reference) {
  // Static, so the pattern is compiled once. Host, tag and digest are optional groups and the path
  // is not: "mosset:1.0" matches with no host.
  static const std::regex grammar(
      R"(((?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*)"
      R"(|\[[0-9a-fA-F:]+\])(?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)"
      R"((?::[A-Za-z0-9_][A-Za-z0-9_.-]{0,127})?)"
      R"((?:@[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})?)");
  const std::string_view name = std::string_view(reference).substr(0, reference.find('@'));
  const std::size_t slash = name.rfind('/');
  // The tag's colon is looked for after the last slash, so a port is not mistaken for it:
  // "registry.example:5000/mosset:1.0" leaves "registry.example:5000/mosset" to be measured. The
  // part from "@" on is already cut off above.
  const std::size_t tag = name.find(':', slash == std::string_view::npos ? 0 : slash);
  // The length is tested first, so the pattern is not run on a name that is too long anyway.
  return name.substr(0, tag).size() <= 255 && std::regex_match(reference, grammar);
}

// A path as a task sees it. Slurm and parallel tasks see this machine's
// folders, so the path is made absolute. A Kubernetes task runs in the
// volume, which holds the current folder; the path is made relative to it.
std::string TaskPath(Scheduler scheduler, std::string_view option, const std::string& given) {
  // Normalizing works on the text alone, so the path need not exist yet and symbolic links are not
  // followed.
  const fs::path absolute = fs::absolute(fs::path(given)).lexically_normal();
  if (scheduler != Scheduler::kKubernetes) return absolute.string();
  // From /data/job, the path /data/job/out/a.png becomes out/a.png, while /data/a.png becomes
  // ../a.png and is refused. The result is empty when no relative form exists, and that test must
  // come before begin is read.
  const fs::path relative = absolute.lexically_relative(fs::current_path());
  if (relative.empty() || *relative.begin() == "..") {
    throw UsageError(std::string(option) + ": " + Quoted(given) +
                     " lies outside the current folder, which the volume holds");
  }
  return relative.string();
}

// Render options that the job sets for each task itself.
bool SetByTheJob(std::string_view name) {
  // The writers in farm_job add these three themselves. Left in the recorded options, they would
  // appear twice in a task's command.
  return name == "--chunk-size" || name == "--threads" || name == "--skip-existing";
}

// The render command of every task, without its chunk, threads and
// --skip-existing.
std::vector<std::string> TaskCommand(const Runtime& runtime, Scheduler scheduler,
                                     const FarmOptions& options) {
  std::vector<std::string> words;
  if (scheduler == Scheduler::kKubernetes) {
    words.emplace_back("mosset");  // the image's, with its own module
  } else {
    std::error_code error;
    // On Linux this link names the running executable, so the tasks start the same program
    // whatever their PATH says.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) throw RunError("cannot find the mosset program itself: " + error.message());
    words.push_back(self.string());
    words.push_back("--module");
    // Made absolute so that it does not depend on the folder a task starts in.
    words.push_back(fs::absolute(runtime.modulePath()).lexically_normal().string());
  }
  words.emplace_back("render");
  // The words follow the order of the recorded list, not the order typed on the command line.
  for (const GivenOption& option : options.given) {
    if (SetByTheJob(option.name)) continue;
    if (option.isFlag) {
      words.push_back(option.name);
      continue;
    }
    // A shipped preset's name stays a name: the task's mosset has its own.
    const bool path =
        option.isPath && !(option.name == "--preset" && NamesShippedPreset(option.value));
    const std::string value = path ? TaskPath(scheduler, option.name, option.value) : option.value;
    // "--name=value" where a separate value could read as an option or a
    // switch could stand alone.
    if (option.isSwitch || value.starts_with("-")) {
      words.push_back(option.name + "=" + value);
    } else {
      words.push_back(option.name);
      words.push_back(value);
    }
  }
  return words;
}

// GNU parallel substitutes {}, {.}, {#}, {= ... =} and more anywhere in the
// command, inside quotes too; a brace in a word would not reach the task.
void RefuseBraces(const std::vector<std::string>& words) {
  // Only the user's words and our own paths are checked here. The {} that ParallelCommand adds is
  // there to be replaced and does not pass through this test.
  for (const std::string& word : words) {
    if (word.find_first_of("{}") != std::string::npos) {
      throw UsageError("parallel: " + Quoted(word) +
                       " holds a brace, which GNU parallel would replace; rename it");
    }
  }
}

// Runs sbatch with the script on its standard input; returns the job id it
// prints. Its messages go to our standard error as they come.
std::string Submit(const std::string& script) {
  // Looked up before any pipe is opened, so this failure leaves nothing to close.
  const auto sbatch = FindProgram("sbatch");
  if (!sbatch) throw RunError("--submit: the sbatch program is not on PATH");
  int input[2];
  int output[2];
  // Close-on-exec keeps our ends of the pipes out of sbatch. If it inherited the writing end of
  // its own input, it would never see the end of the script. The copies that dup2 makes below do
  // not carry the flag and stay open.
  if (::pipe2(input, O_CLOEXEC) != 0) {
    throw RunError(std::string("--submit: cannot make a pipe: ") + std::strerror(errno));
  }
  if (::pipe2(output, O_CLOEXEC) != 0) {
    // Kept because the two close calls may overwrite errno before the message is built.
    const int saved = errno;
    ::close(input[0]);
    ::close(input[1]);
    throw RunError(std::string("--submit: cannot make a pipe: ") + std::strerror(saved));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A signal that is ignored here would stay ignored across exec, so SIGPIPE is put back to its
  // default for sbatch.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const std::string program = sbatch->string();
  std::string parsable = "--parsable";
  // posix_spawn takes pointers to non-const characters but does not change the strings. The list
  // must end in a null pointer.
  char* argv[] = {const_cast<char*>(program.c_str()), parsable.data(), nullptr};
  pid_t pid = -1;
  // The error number is the return value, not errno, which is why the message below is made from
  // spawned.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  if (spawned != 0) {
    ::close(input[1]);
    ::close(output[0]);
    throw RunError("--submit: cannot start " + program + ": " + std::strerror(spawned));
  }

  // The script is far smaller than a pipe's buffer, and sbatch reads all of
  // it before it prints, so writing first cannot block on its output.
  bool written = true;
  // A write may take only part of the script, so the loop goes on from the count done so far. An
  // interrupted call is simply repeated.
  for (std::size_t done = 0; done < script.size();) {
    const ssize_t n = ::write(input[1], script.data() + done, script.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A failed write does not throw yet. The output is still read and the child waited for, so
      // no zombie is left and a bad exit status from sbatch is reported first.
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(input[1]);
  std::string printed;
  char buffer[256];
  // Reads until end of file. That can come only because our own copy of output[1] was closed right
  // after the spawn; while it stayed open, read would wait forever.
  for (;;) {
    const ssize_t n = ::read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  int status = 0;
  // Repeated only when a signal interrupts the wait; otherwise status would be examined before
  // sbatch had ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw RunError("--submit: sbatch failed (" +
                   (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status))) +
                   ")");
  }
  // --parsable prints "id" or "id;cluster".
  const std::string id = printed.substr(0, printed.find_first_of(";\n"));
  // From "1234;north" the id is 1234. Output that is empty or starts with a newline gives an empty
  // id, which counts as a failure even though sbatch exited with 0.
  if (!written || id.empty()) {
    throw RunError("--submit: sbatch printed no job id" +
                   (printed.empty() ? std::string() : ": " + QuotedPrefix(printed)));
  }
  return id;
}

}  // namespace

// Refusals and failures leave as exceptions, so each return here is a success. Nothing is written
// to out before the job has passed the checks for its scheduler, so a refused job leaves no
// partial text behind.
int RunFarm(const Runtime& runtime, const FarmOptions& options, std::ostream& out,
            std::ostream& err) {
  const Scheduler scheduler = ParseScheduler(options.scheduler);
  RefuseForeignOptions(scheduler, options);

  FarmJob job;
  if (options.workers) {
    job.workers = static_cast<int>(ParseWholeOption("--workers", *options.workers, 1, kMaxWorkers));
    // Only the Slurm writer reads this flag. Without --workers the array has no limit, yet the
    // default of 4 still shapes the chunk size below.
    job.workersGiven = true;
  } else {
    job.workers = kDefaultWorkers;
  }
  if (options.retries) {
    // Zero is allowed here, unlike for --workers, and means that a failed chunk is not run again.
    job.retries = static_cast<int>(ParseWholeOption("--retries", *options.retries, 0, kMaxRetries));
  } else {
    job.retries = kDefaultRetries;
  }

  // The whole list first, then one chunk of it: each task checks its chunk
  // as render does, so the job is refused here if any task would refuse it.
  RenderOptions whole = options.render;
  whole.chunkSize.reset();
  // Gathered once, so that both plans rest on the same facts about the machine.
  const PlanFacts facts = SystemFacts();
  const RenderPlan plan = PlanRender(runtime, whole, facts);
  if (plan.toStandardOutput) {
    throw UsageError("-o: the tasks of a farm write files; name them, e.g. cells_####.png");
  }
  job.frames = plan.jobs.size();
  const auto frames = static_cast<int64_t>(job.frames);
  RenderOptions chunked = options.render;
  if (!chunked.chunkSize) {
    // Capped at the frame count, so that no chunk is empty: 3 frames with 4 workers make 3 chunks,
    // not 16.
    const int64_t chunks = std::min<int64_t>(frames, kChunksPerWorker * job.workers);
    // Rounded up, so the final count can fall below the target. 100 frames with 4 workers aim at
    // 16 chunks; (100 + 15) / 16 gives 7 frames each, and that makes 15 chunks.
    chunked.chunkSize = std::to_string((frames + chunks - 1) / chunks);
  }
  // Chunk 0 stands in for all the others. The plan made from it is dropped; only its refusals
  // matter.
  chunked.chunkIndex = "0";
  PlanRender(runtime, chunked, facts);
  // Read only after PlanRender has accepted the same text, which the dereference relies on. The
  // thread count below is treated the same way.
  job.chunkSize = *ParseInteger(*chunked.chunkSize);
  // Rounded up for a shorter last chunk: 10 frames in chunks of 4 make 3 chunks, the last with 2
  // frames.
  job.chunks = (frames + job.chunkSize - 1) / job.chunkSize;

  if (options.render.threads) {
    job.threads = static_cast<int>(*ParseInteger(*options.render.threads));
    job.threadsGiven = true;
  } else if (scheduler == Scheduler::kParallel) {
    // The tasks share this machine.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // 16 cores and 4 workers give 4 threads each. With 100 workers the divisor is held at 16, so
    // each task gets 1 thread.
    job.threads = std::max(1, cores / std::min(job.workers, cores));
  } else {
    job.threads = kDefaultTaskThreads;
  }

  // A name goes into #SBATCH lines, which sbatch splits without a shell's
  // quoting, and into file names: plain characters only.
  job.jobName = options.jobName.value_or("mosset");
  // With no slash allowed, the default job log built from this name stays in the folder of the
  // frames.
  const bool plainName = !job.jobName.empty() && job.jobName.size() <= 100 &&
                         std::all_of(job.jobName.begin(), job.jobName.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                         });
  if (!plainName) {
    throw UsageError("--job-name: " + QuotedPrefix(job.jobName) +
                     " is not a name (up to 100 letters, digits, '.', '_' and '-')");
  }
  job.command = TaskCommand(runtime, scheduler, options);

  switch (scheduler) {
    case Scheduler::kSlurm: {
      const std::string script = SlurmScript(job);
      if (!options.submit) {
        out << script;
        return kExitSuccess;
      }
      // Only the job id goes to out, so a script can capture it; the count of tasks goes to err.
      out << Submit(script) << "\n";
      if (!options.render.quiet) {
        err << "submitted " << job.chunks << " task" << (job.chunks == 1 ? "" : "s") << " of "
            << job.chunkSize << " frame" << (job.chunkSize == 1 ? "" : "s") << "\n";
      }
      return kExitSuccess;
    }
    case Scheduler::kParallel: {
      RefuseBraces(job.command);
      // Only the folder of this path is used. With -o out/cells_####.png and the default name, the
      // log becomes out/mosset.joblog.
      const fs::path output = fs::absolute(*options.render.output).lexically_normal();
      const std::string log = options.jobLog
                                  ? *options.jobLog
                                  : (output.parent_path() / (job.jobName + ".joblog")).string();
      job.jobLog = fs::absolute(log).lexically_normal().string();
      std::error_code error;
      // With an error code, a folder that cannot be examined counts as absent instead of throwing
      // a filesystem exception.
      if (!fs::is_directory(fs::path(job.jobLog).parent_path(), error)) {
        throw UsageError("--joblog: the folder of " + Quoted(log) + " does not exist");
      }
      // The log path is not among the command's words, so it needs its own check.
      RefuseBraces({job.jobLog});
      out << ParallelCommand(job);
      return kExitSuccess;
    }
    case Scheduler::kKubernetes: {
      // Stricter than the test above: Render_1 is fine for Slurm and parallel but is refused here
      // for its capital and its underscore.
      if (!IsKubernetesName(job.jobName)) {
        throw UsageError("--job-name: " + Quoted(job.jobName) +
                         " is not a Kubernetes name (up to 63 lowercase letters, digits and "
                         "dashes, a letter or digit at both ends)");
      }
      if (!options.image) throw UsageError("--image: k8s needs the container image to run");
      if (!options.volume) {
        throw UsageError(
            "--volume: k8s needs the PersistentVolumeClaim that holds the current folder");
      }
      job.image = *options.image;
      job.volume = *options.volume;
      job.mountPath = options.mountPath.value_or("/work");
      // What Kubernetes or the container runtime would refuse only once the
      // job has been submitted, task by task.
      if (!IsImageReference(job.image)) {
        throw UsageError("--image: " + QuotedPrefix(job.image) +
                         " is not a container image reference (such as "
                         "registry.example:5000/mosset:1.0)");
      }
      if (!IsDnsSubdomain(job.volume)) {
        throw UsageError("--volume: " + QuotedPrefix(job.volume) +
                         " is not a PersistentVolumeClaim name (up to 253 lowercase letters, "
                         "digits, dashes and dots, a letter or digit at both ends and around "
                         "each dot)");
      }
      if (!job.mountPath.starts_with("/")) {
        throw UsageError("--mount-path: " + Quoted(job.mountPath) + " is not an absolute path");
      }
      // Normalized first, so that /work/.. is recognized as / and refused. The manifest still gets
      // the path as it was given.
      const fs::path mount = fs::path(job.mountPath).lexically_normal();
      if (mount == "/" || std::any_of(mount.begin(), mount.end(),
                                      [](const fs::path& part) { return part == ".."; })) {
        throw UsageError("--mount-path: " + Quoted(job.mountPath) +
                         " would cover the container's own folders; name a folder of its own");
      }
      // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
      // there and count as control characters.
      if (std::any_of(job.mountPath.begin(), job.mountPath.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        throw UsageError("--mount-path: " + Quoted(job.mountPath) + " holds a control character");
      }
      out << KubernetesManifest(job);
      return kExitSuccess;
    }
  }
  return kExitSuccess;
}

namespace {

// Passes declarations on to the parser and keeps each one, so that every
// render option given reaches the tasks, whatever options render declares.
class RecordingOptions final : public VerbOptions {
 public:
  // The parser is used only while options are being declared; given reads the recorded slots
  // alone.
  explicit RecordingOptions(VerbOptions& parser) : parser_(parser) {}

  void text(const std::string& names, std::optional<std::string>& slot, const std::string& typeName,
            const std::string& description) override {
    parser_.text(names, slot, typeName, description);
    // The slot's address is kept because its value arrives only with parsing. A type name that
    // starts with FILE is the one sign that the value is a path and must be rewritten for the
    // tasks, so a file option declared under another type name would be passed on unchanged.
    texts_.push_back({LongName(names), &slot, false, typeName.starts_with("FILE")});
  }
  void switchText(const std::string& names, std::optional<std::string>& slot,
                  const std::string& typeName, const std::string& description) override {
    parser_.switchText(names, slot, typeName, description);
    // A switch may stand without a value, so it is marked for the "--name=value" form in
    // TaskCommand, and it is not treated as a path.
    texts_.push_back({LongName(names), &slot, true, false});
  }
  void requiredText(const std::string& names, std::optional<std::string>& slot,
                    const std::string& typeName, const std::string& description) override {
    parser_.requiredText(names, slot, typeName, description);
    texts_.push_back({LongName(names), &slot, false, typeName.starts_with("FILE")});
  }
  void flag(const std::string& names, bool& slot, const std::string& description) override {
    parser_.flag(names, slot, description);
    flags_.push_back({LongName(names), &slot});
  }

  // What was given, once the options are parsed.
  std::vector<GivenOption> given() const {
    // Call this after parsing, since before it the slots hold no given values. Texts come first
    // and flags after them, each group in the order of declaration.
    std::vector<GivenOption> given;
    for (const Text& text : texts_) {
      if (*text.slot) given.push_back({text.name, **text.slot, false, text.isSwitch, text.isPath});
    }
    for (const Flag& flag : flags_) {
      if (*flag.slot) given.push_back({flag.name, "", true, false, false});
    }
    return given;
  }

 private:
  struct Text {
    std::string name;
    const std::optional<std::string>* slot;
    bool isSwitch, isPath;
  };
  struct Flag {
    std::string name;
    const bool* slot;
  };
  // "--output" of "-o,--output"; the first of "--contrast,--sharpness".
  static std::string LongName(const std::string& names) {
    // For "-o,--output" the first piece, "-o", does not match, the search moves on to index 3, and
    // "--output" is returned.
    for (std::size_t begin = 0; begin < names.size();) {
      const std::size_t end = std::min(names.find(',', begin), names.size());
      if (names.compare(begin, 2, "--") == 0) return names.substr(begin, end - begin);
      begin = end + 1;
    }
    // Without a long name the first piece is used, which for a positional such as "host" is the
    // whole text.
    return names.substr(0, names.find(','));
  }

  VerbOptions& parser_;
  std::vector<Text> texts_;
  std::vector<Flag> flags_;
};

// Render options pass through the recorder and farm's own go straight to the parser, so --workers
// or --image does not end up in a task's command.
class FarmVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"farm",
            "print a job that renders the frames in chunks on Slurm, GNU parallel or Kubernetes",
            "mosset farm slurm|parallel|k8s [render options] -o NAME_####.png"};
  }

  void declare(VerbOptions& o, const Runtime* registry) override {
    FarmOptions& f = options_;
    // Built anew for this parser, so a repeated declare starts with an empty record.
    render_.emplace(o);
    o.text("scheduler", f.scheduler, "slurm|parallel|k8s",
           "where the job runs: " + std::string(kFarmSchedulers));
    // Whatever render declares is recorded here without farm knowing the options by name.
    DeclareRenderOptions(*render_, registry, f.render);
    o.text("--workers", f.workers, "N",
           "tasks that run at once: parallel -j, k8s parallelism, the Slurm array limit %N "
           "(default " +
               std::to_string(kDefaultWorkers) + "; the default chunk size makes about " +
               std::to_string(kChunksPerWorker) + " chunks per worker)");
    o.text("--retries", f.retries, "N",
           "parallel --retries, k8s backoffLimitPerIndex: reruns of a failed chunk (default " +
               std::to_string(kDefaultRetries) + ")");
    o.text("--job-name", f.jobName, "NAME", "name of the job (default mosset)");
    o.text("--joblog", f.jobLog, "FILE",
           "parallel's job log (default NAME.joblog beside the frames)");
    o.text("--image", f.image, "IMAGE", "k8s: the container image, with mosset on its PATH");
    o.text("--volume", f.volume, "CLAIM",
           "k8s: the PersistentVolumeClaim that holds the current folder");
    o.text("--mount-path", f.mountPath, "DIR",
           "k8s: where the volume is mounted, the tasks' working folder (default /work)");
    o.flag("--submit", f.submit, "slurm: run sbatch on the script, print the job id");
  }

  int run(Runtime& runtime, std::ostream& out, std::ostream& err) override {
    // Collected here rather than in declare, because parsing takes place between the two.
    options_.given = render_->given();
    return RunFarm(runtime, options_, out, err);
  }

 private:
  // The recorder holds pointers into options_.render, so this object must stay where it is from
  // declare until run has finished.
  FarmOptions options_;
  std::optional<RecordingOptions> render_;
};

}  // namespace

std::unique_ptr<Verb> MakeFarmVerb() {
  return std::make_unique<FarmVerb>();
}

}  // namespace mosset::cli
