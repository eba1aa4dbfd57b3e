// A shared object opened with the dynamic loader, closed when the owner goes.
#pragma once

#include <filesystem>
#include <string>

namespace mosset::host::detail {

class ModuleLibrary {
 public:
  ModuleLibrary() = default;
  // Opens path, resolving every symbol now so that an incomplete module
  // fails here rather than in the middle of a command. A file that is not a
  // complete ELF shared object for this machine (a cut-short or damaged
  // copy) is refused before the loader maps it. Throws
  // ModuleLoadError naming the path and the loader's reason.
  explicit ModuleLibrary(const std::filesystem::path& path);
  ~ModuleLibrary();
  ModuleLibrary(ModuleLibrary&& other) noexcept;
  ModuleLibrary& operator=(ModuleLibrary&& other) noexcept;
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  // The exported symbol, or null.
  void* find(const char* symbol) const noexcept;
  // The exported symbol; throws ModuleLoadError naming path and symbol.
  void* require(const char* symbol) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void close() noexcept;
  std::filesystem::path path_;
  void* handle_ = nullptr;
};

}  // namespace mosset::host::detail
