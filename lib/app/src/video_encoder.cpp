/*
 * Encodes a video by piping raw frames into an ffmpeg child process. The constructor starts ffmpeg
 * on a temporary file, writeFrame feeds the pipe, and finish closes it, waits for the exit and
 * renames the temporary to the output. The shared state is pipe_ and pid_: -1 marks a closed pipe
 * or a child already reaped, which lets abandon run after finish, after itself or from the
 * destructor. Frame writes and finish's wait poll InterruptGuard, so a stop request ends them
 * early with false.
 */
#include "mosset/app/video_encoder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mosset/app/interrupt.h"
#include "mosset/imaging/atomic_file.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"

extern char** environ;

namespace mosset::app {

using options::OutputFormat;
using options::OutputFormatOf;
using options::Quoted;
using options::RunError;
using options::ValueError;
using options::VideoFormat;

namespace {

// A stop request is seen this soon while ffmpeg is not taking frames or not
// ending; TERM is given this long before KILL.
constexpr int kStopCheckMilliseconds = 100;
constexpr int kExitPollMicroseconds = 10000;
// With one poll per 10000 microseconds, abandon checks up to 50 times before it sends KILL.
constexpr int kTerminateGraceMicroseconds = 500000;

// The format's codec options; an odd size for a codec that needs even ones
// is padded by one pixel.
std::vector<std::string> DefaultCodecArgs(const VideoSettings& settings) {
  const OutputFormat* format = OutputFormatOf(settings.format);
  if (format == nullptr) return {};
  std::vector<std::string> args(format->codecArgs.begin(), format->codecArgs.end());
  // ceil(iw/2)*2 rounds up to even: a width of 1921 becomes 1922, while 1920 stays as it is.
  if (format->evenSize && (settings.width % 2 != 0 || settings.height % 2 != 0)) {
    args.insert(args.end(), {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"});
  }
  return args;
}

std::string MuxerName(VideoFormat video) {
  const OutputFormat* format = OutputFormatOf(video);
  return format != nullptr ? std::string(format->muxer) : std::string();
}

std::filesystem::path TemporaryVideoPath(const std::filesystem::path& target) {
  // Keeping the extension, so that anything looking at the folder can tell
  // what it is; short whatever the name, so that any name that fits works.
  static std::atomic<uint64_t> serial{0};
  // The atomic counter gives each encoder in this process its own number, even when two write to
  // the same target.
  return imaging::TemporaryPath(target, serial.fetch_add(1), target.extension().string());
}

}  // namespace

// Splits much as a shell does, without expansion: -crf 18 -metadata title="a b" gives four words,
// the last being title=a b. Quoted and bare pieces that touch join into one word.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that '' or "" still yields an empty word.
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == text.npos) throw ValueError(Quoted(text) + " has an unclosed ' quote");
      word.append(text.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) {
          ++j;
        }
        word += text[j];
      }
      if (j >= text.size()) throw ValueError(Quoted(text) + " has an unclosed \" quote");
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw ValueError(Quoted(text) + " ends in a lone backslash");
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::optional<std::filesystem::path> FindProgram(std::string_view name) {
  const char* pathVariable = std::getenv("PATH");
  const std::string_view folders = pathVariable != nullptr ? pathVariable : "/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets an empty last entry count: "/usr/bin:" tries /usr/bin, then the current directory,
  // as an empty PATH entry means.
  while (start <= folders.size()) {
    const std::size_t colon = std::min(folders.find(':', start), folders.size());
    const std::string_view folder = folders.substr(start, colon - start);
    const std::filesystem::path candidate =
        std::filesystem::path(folder.empty() ? "." : std::string(folder)) / std::string(name);
    std::error_code error;
    // Folders can pass the X_OK test too, so the file type is checked first.
    if (std::filesystem::is_regular_file(candidate, error) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

std::vector<std::string> FfmpegArguments(const VideoSettings& settings,
                                         const std::filesystem::path& destination) {
  // Raw video has no header, so the pixel format, size and rate must stand before -i, where ffmpeg
  // applies them to the input.
  std::vector<std::string> args = {
      "ffmpeg",    "-hide_banner",
      "-loglevel", "error",
      "-nostats",  "-y",
      "-f",        "rawvideo",
      "-pix_fmt",  "argb",  // Pixel8 is alpha, red, green, blue
      "-s",        std::to_string(settings.width) + "x" + std::to_string(settings.height),
      "-r",        settings.framesPerSecond,
      "-i",        "-"};
  for (auto& arg : DefaultCodecArgs(settings)) args.push_back(std::move(arg));
  // After the defaults, because ffmpeg takes the last value of a repeated option; an extra -vf
  // therefore replaces the padding filter.
  args.insert(args.end(), settings.extraOutputArgs.begin(), settings.extraOutputArgs.end());
  args.insert(args.end(), {"-f", MuxerName(settings.format), destination.string()});
  return args;
}

// temporary_ is computed from settings_, so settings_ must stay declared before it in the class.
VideoEncoder::VideoEncoder(VideoSettings settings)
    : settings_(std::move(settings)), temporary_(TemporaryVideoPath(settings_.output)) {
  int fds[2];
  // Close-on-exec keeps the write end out of ffmpeg; holding a copy itself, it would never see the
  // end of its input.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RunError(std::string("cannot make a pipe to ffmpeg: ") + std::strerror(errno));
  }
  const std::vector<std::string> args = FfmpegArguments(settings_, temporary_);
  // These pointers refer into args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);  // dup2 clears CLOEXEC
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the blocked mask survive an exec, so both are reset; otherwise ffmpeg
  // could inherit a state in which TERM does nothing.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // Group 0 makes the child leader of a new group whose id is its pid. abandon signals that group,
  // and a terminal's Ctrl-C does not reach ffmpeg directly.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // posix_spawn returns the error number instead of setting errno.
  const int spawned =
      ::posix_spawn(&pid_, settings_.ffmpeg.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[0]);
  if (spawned != 0) {
    ::close(fds[1]);
    pid_ = -1;
    throw RunError("cannot start " + settings_.ffmpeg.string() + ": " + std::strerror(spawned));
  }
  // Only the write end becomes non-blocking; ffmpeg's read end still blocks as it expects.
  pipe_ = fds[1];
  ::fcntl(pipe_, F_SETFL, ::fcntl(pipe_, F_GETFL) | O_NONBLOCK);
}

VideoEncoder::~VideoEncoder() {
  abandon();
}

// False means a stop request, possibly with part of the frame already sent, so the stream cannot
// be continued and should be abandoned.
bool VideoEncoder::writeFrame(const host::Image& frame) {
  const auto* bytes = reinterpret_cast<const char*>(frame.pixels.data());
  std::size_t left = frame.pixels.size() * sizeof(Pixel8);
  while (left > 0) {
    // The pipe is non-blocking: an ffmpeg that stops reading must not keep
    // us from seeing a stop request.
    if (InterruptGuard::requested() != 0) return false;
    const ssize_t written = ::write(pipe_, bytes, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{pipe_, POLLOUT, 0};
        ::poll(&ready, 1, kStopCheckMilliseconds);
        continue;
      }
      // Saved first, since the calls in abandon can overwrite errno.
      const int error = errno;
      abandon();
      throw RunError("ffmpeg stopped taking frames for " + settings_.output.string() + " (" +
                     std::strerror(error) + ")");
    }
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Returns the raw wait status, or nothing on a stop request; pid_ then stays set so that abandon
// can still end the child.
std::optional<int> VideoEncoder::waitForExit(bool stopOnRequest) noexcept {
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) break;
    if (ended < 0 && errno != EINTR) {
      // For example ECHILD: there is no status to read, and -1 does not count as a normal exit in
      // finish.
      status = -1;
      break;
    }
    if (stopOnRequest && InterruptGuard::requested() != 0) return std::nullopt;
    ::usleep(kExitPollMicroseconds);
  }
  pid_ = -1;
  return status;
}

// Call after the last frame: closing the pipe is the end of input that lets ffmpeg complete the
// file and exit.
bool VideoEncoder::finish() {
  ::close(pipe_);
  pipe_ = -1;
  const std::optional<int> ended = waitForExit(/*stopOnRequest=*/true);
  if (!ended) {
    abandon();
    return false;
  }
  const int status = *ended;
  std::error_code error;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::filesystem::remove(temporary_, error);
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : std::string("abnormal end");
    throw RunError("ffmpeg failed to write " + settings_.output.string() + " (" + how + ")");
  }
  // An ffmpeg that exits 0 without writing (a wrapper, a broken build) must
  // not be reported as a finished video.
  const auto size = std::filesystem::file_size(temporary_, error);
  if (error || size == 0) {
    std::filesystem::remove(temporary_, error);
    throw RunError("ffmpeg wrote no output for " + settings_.output.string() +
                   " (it exited with status 0)");
  }
  // The rename replaces an existing output in one step, so a failed encode leaves the earlier file
  // untouched.
  std::filesystem::rename(temporary_, settings_.output, error);
  if (error) {
    std::filesystem::remove(temporary_, error);
    throw RunError("cannot rename the finished video to " + settings_.output.string() + ": " +
                   error.message());
  }
  return true;
}

void VideoEncoder::abandon() noexcept {
  if (pipe_ >= 0) {
    ::close(pipe_);
    pipe_ = -1;
  }
  if (pid_ > 0) {
    // The whole process group: a wrapper script's children too. One that
    // does not end on TERM within the grace period is killed.
    ::kill(-pid_, SIGTERM);
    for (int waited = 0; pid_ > 0 && waited < kTerminateGraceMicroseconds;
         waited += kExitPollMicroseconds) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      // Once the child is reaped its pid may be reused, so it must not be signalled again.
      if (ended == pid_ || (ended < 0 && errno != EINTR)) pid_ = -1;
      if (pid_ > 0) ::usleep(kExitPollMicroseconds);
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      // A stop request is often what led here; heeding it would return before the killed child is
      // reaped.
      waitForExit(/*stopOnRequest=*/false);
    }
  }
  // Removed after ffmpeg has ended, as it could still be creating the file before; a missing file
  // is no error.
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

}  // namespace mosset::app
