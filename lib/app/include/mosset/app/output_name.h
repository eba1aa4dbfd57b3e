// Output file names: a single file, or a frame sequence whose name holds a
// frame-number placeholder, either a run of '#' ("cells_####.png") or a
// printf-style "%d" / "%04d". The placeholder is parsed here, never handed to
// printf, so user text cannot act as a format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace mosset::app {

class OutputName {
 public:
  // Only the file name (the last component) may hold the placeholder; '#'
  // runs and '%' in folder names are taken literally. Throws ValueError for
  // two placeholders, an unknown '%' sequence, or a name with no file part.
  static OutputName Parse(const std::filesystem::path& path);

  bool numbered() const { return numbered_; }
  const std::filesystem::path& path() const { return path_; }
  // The file of one frame: the number zero-padded to the placeholder's width
  // (wider numbers keep all their digits). Without a placeholder: path().
  std::filesystem::path forFrame(int64_t frame) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  int width_ = 0;
  bool numbered_ = false;
};

}  // namespace mosset::app
