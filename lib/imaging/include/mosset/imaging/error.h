// The one exception type of the imaging library.
#pragma once

#include <stdexcept>
#include <string>

namespace mosset::imaging {

// What went wrong, so that a caller can pick its exit status.
enum class ErrorKind {
  // The input is at fault: a missing, unreadable or non-image file, corrupt or
  // truncated data, a zero or too large size, a request that cannot be met.
  kBadInput,
  // The system is at fault: writing or renaming a file failed (full disk,
  // missing or read-only folder), a read failed after the file was opened,
  // no usable font is installed.
  kIo,
};

// Thrown by every function of the library for bad input and I/O failures.
// what() is one line that names the file (or the image's name) and the cause.
// Caller bugs (an Image whose pixel count does not match its size, negative
// columns) raise std::invalid_argument instead.
class ImageError : public std::runtime_error {
 public:
  ImageError(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const { return kind_; }
  bool isBadInput() const { return kind_ == ErrorKind::kBadInput; }

 private:
  ErrorKind kind_;
};

}  // namespace mosset::imaging
