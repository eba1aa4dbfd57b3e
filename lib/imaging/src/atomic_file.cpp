#include "mosset/imaging/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "mosset/imaging/error.h"

namespace mosset::imaging {
namespace {

// Distinguishes the temporaries of one process; the pid those of others.
std::atomic<uint64_t> temporaryCounter{0};

// Keeps ".<name>.tmp-<pid>-<n>" within the 255-byte limit of a file name.
constexpr std::size_t kMaxNameInTemporary = 200;

std::string ErrorText(int error) {
  return std::system_category().message(error);
}

std::filesystem::path FolderOf(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target) : target_(std::move(target)) {
  std::string name = target_.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw ImageError(ErrorKind::kIo,
                     "cannot write '" + target_.string() + "': the path names no file");
  }
  if (name.size() > kMaxNameInTemporary) name.resize(kMaxNameInTemporary);
  const std::filesystem::path folder = FolderOf(target_);
  // Another process (or an old crash of this pid) may hold a name: try on.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = folder / ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(temporaryCounter.fetch_add(1)));
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  temporary_.clear();
  throw ImageError(ErrorKind::kIo, "cannot write '" + target_.string() +
                                       "': creating a temporary file in '" + folder.string() +
                                       "' failed: " + ErrorText(error));
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!committed_) discard();
}

void AtomicFileWriter::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

void AtomicFileWriter::fail(const char* step, int error) {
  discard();
  throw ImageError(ErrorKind::kIo,
                   "cannot write '" + target_.string() + "': " + step + ": " + ErrorText(error));
}

void AtomicFileWriter::write(std::span<const uint8_t> bytes) {
  if (committed_ || fd_ < 0) {
    throw ImageError(ErrorKind::kIo,
                     "cannot write '" + target_.string() + "': the file is already closed");
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("writing failed", errno);
    }
    // write() returning 0 for a non-empty buffer means no space will come.
    if (written == 0) fail("writing failed", ENOSPC);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

void AtomicFileWriter::write(std::string_view text) {
  write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void AtomicFileWriter::commit() {
  if (committed_ || fd_ < 0) {
    throw ImageError(ErrorKind::kIo,
                     "cannot write '" + target_.string() + "': the file is already closed");
  }
  // The data must be on disk before the rename makes it visible, or a crash
  // could leave an empty file under the target's name.
  if (::fsync(fd_) != 0) fail("flushing to disk failed", errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("closing failed", errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("renaming into place failed", errno);
  committed_ = true;
  temporary_.clear();
  // Make the rename itself durable. Best effort: some file systems refuse
  // fsync on a folder, and the new content is complete either way.
  const int folder = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void WriteFileAtomically(const std::filesystem::path& target, std::span<const uint8_t> bytes) {
  AtomicFileWriter writer(target);
  writer.write(bytes);
  writer.commit();
}

void WriteFileAtomically(const std::filesystem::path& target, std::string_view text) {
  AtomicFileWriter writer(target);
  writer.write(text);
  writer.commit();
}

}  // namespace mosset::imaging
