#include "mosset/imaging/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "mosset/imaging/error.h"

namespace mosset::imaging {
namespace {

// Distinguishes the temporaries of one process; the pid those of others.
std::atomic<uint64_t> temporaryCounter{0};

// How much of the target's name a temporary shows, so that a person can tell
// whose it is; the hash tells temporaries of long names apart.
constexpr std::size_t kNameStartInTemporary = 40;
constexpr std::string_view kTemporaryMark = ".tmp-";

uint64_t NameHash(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

std::optional<int64_t> Decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string ErrorText(int error) {
  return std::system_category().message(error);
}

std::filesystem::path FolderOf(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

std::filesystem::path TemporaryPath(const std::filesystem::path& target, uint64_t serial,
                                    std::string_view suffix) {
  const std::string name = target.filename().string();
  // Cut on a character boundary, so that the name stays valid UTF-8.
  std::size_t cut = std::min(name.size(), kNameStartInTemporary);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(NameHash(name)));
  return target.parent_path() /
         ("." + name.substr(0, cut) + "-" + hash + std::string(kTemporaryMark) +
          std::to_string(::getpid()) + "-" + std::to_string(serial) + std::string(suffix));
}

std::optional<int64_t> TemporaryOwner(std::string_view fileName) {
  if (!fileName.starts_with('.')) return std::nullopt;
  const std::size_t mark = fileName.rfind(kTemporaryMark);
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view rest = fileName.substr(mark + kTemporaryMark.size());
  rest = rest.substr(0, rest.find('.'));  // the suffix
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !Decimal(rest.substr(dash + 1))) return std::nullopt;
  return Decimal(rest.substr(0, dash));
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target) : target_(std::move(target)) {
  const std::string name = target_.filename().string();
  if (name.empty() || name == "." || name == "..") {
    throw ImageError(ErrorKind::kIo,
                     "cannot write '" + target_.string() + "': the path names no file");
  }
  const std::filesystem::path folder = FolderOf(target_);
  // Another process (or an old crash of this pid) may hold a name: try on.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = TemporaryPath(folder / name, temporaryCounter.fetch_add(1));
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
