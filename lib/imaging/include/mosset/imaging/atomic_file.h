// Writing files so that readers only ever see the old or the complete new
// content: the bytes go to a temporary file in the target's folder, which is
// flushed to disk and then renamed over the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace mosset::imaging {

// The name of a temporary beside `target` for this process, number `serial`
// of its temporaries: ".<start of the name>-<hash of the name>.tmp-<pid>-
// <serial><suffix>", hidden, under 100 bytes whatever the target's name, so
// that every name that fits the file system can be written.
std::filesystem::path TemporaryPath(const std::filesystem::path& target, uint64_t serial,
                                    std::string_view suffix = {});
// The process id in a file name that TemporaryPath made, or nullopt.
std::optional<int64_t> TemporaryOwner(std::string_view fileName);

// One atomic replacement of `target`. The constructor creates the temporary
// file (TemporaryPath beside the target); write() appends to it;
// commit() flushes, closes and renames it over the target. Unless commit()
// succeeded, the destructor removes the temporary, so a failed or abandoned
// write never leaves a partial file behind. Every failure throws ImageError
// (kIo) naming the target and the step that failed; after a failed write() or
// commit() the temporary is already gone.
//
// The new file gets mode 0666 less the umask; a symbolic link at the target
// is replaced by the file, not followed.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::filesystem::path target);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view text);
  void commit();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporaryPath() const { return temporary_; }

 private:
  void discard() noexcept;
  [[noreturn]] void fail(const char* step, int error);

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Replaces `target` with `bytes` in one atomic step (AtomicFileWriter).
void WriteFileAtomically(const std::filesystem::path& target, std::span<const uint8_t> bytes);
void WriteFileAtomically(const std::filesystem::path& target, std::string_view text);

}  // namespace mosset::imaging
