#include "module_library.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

#include "mosset/runtime/runtime.h"

namespace mosset::host::detail {

namespace {

std::string LoaderMessage() {
  const char* message = dlerror();
  return message ? message : "unknown loader error";
}

}  // namespace

ModuleLibrary::ModuleLibrary(const std::filesystem::path& path) : path_(path) {
  const std::string where = "cannot load effect module '" + path.string() + "': ";
  if (path.empty()) throw ModuleLoadError("cannot load effect module: no path given");
  // The loader's own message for a missing file searches the library path
  // for bare names; check first so the cause is plain.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) throw ModuleLoadError(where + "no such file");
  if (std::filesystem::is_directory(status)) throw ModuleLoadError(where + "it is a directory");
  // A path without a slash would make the loader search the library path.
  const std::string name = path.has_parent_path() ? path.string() : "./" + path.string();
  dlerror();
  handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr)
    throw ModuleLoadError(where + "not a loadable shared object (" + LoaderMessage() + ")");
}

ModuleLibrary::~ModuleLibrary() {
  close();
}

ModuleLibrary::ModuleLibrary(ModuleLibrary&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

ModuleLibrary& ModuleLibrary::operator=(ModuleLibrary&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void ModuleLibrary::close() noexcept {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

void* ModuleLibrary::find(const char* symbol) const noexcept {
  if (handle_ == nullptr) return nullptr;
  dlerror();
  return dlsym(handle_, symbol);
}

void* ModuleLibrary::require(const char* symbol) const {
  void* address = find(symbol);
  if (address == nullptr)
    throw ModuleLoadError("cannot load effect module '" + path_.string() +
                          "': it does not export the entry point " + symbol);
  return address;
}

}  // namespace mosset::host::detail
