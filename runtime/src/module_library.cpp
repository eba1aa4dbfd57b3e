/*
 * Loads a shared object as an effect module and looks up its symbols. The constructor checks the
 * path, has the file's ELF structure compared with its real size, and only then calls dlopen; a
 * failure at any of these steps becomes a ModuleLoadError naming the path. The structural check
 * returns its reason as text, which the constructor puts into that error. The object owns a single
 * loader handle that moves transfer and close releases, so symbol addresses must not be used once
 * the library has been closed.
 */
#include "module_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "mosset/runtime/runtime.h"

namespace mosset::host::detail {

namespace {

// dlerror clears its message as it returns it, so it is called once and the result kept; null
// means no error is pending.
std::string LoaderMessage() {
  const char* message = dlerror();
  return message ? message : "unknown loader error";
}

#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int kMachine = EM_PPC64;
#else
constexpr int kMachine = -1;  // not checked
#endif
// Derived from the pointer size: 8-byte pointers require a 64-bit ELF file, since a process can
// load only objects of its own class.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Closes the descriptor on each of ElfProblem's many return paths. Copying is disabled because two
// owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pread may deliver less than asked, so the loop continues where it stopped: if 40 of 64 bytes
// arrive, the next call asks for 24 at offset + 40.
bool ReadAt(int fd, void* buffer, std::size_t size, uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the end of the file came before size bytes were read, which counts as failure
    // just like an error.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Whether [offset, offset + size) lies within a file of fileSize bytes.
bool Within(uint64_t offset, uint64_t size, uint64_t fileSize) {
  // Subtracts instead of adding, because offset + size could wrap for damaged headers. With a file
  // of 100 bytes, offset 90 and size 20, the test is 20 <= 10 and fails.
  return offset <= fileSize && size <= fileSize - offset;
}

std::string Bytes(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Why the file at path is not a complete shared object for this machine, or
// nullopt. The loader maps the file's segments and reads its tables without
// checking them against the file's size: a cut-short copy makes the process
// die of SIGBUS inside dlopen, so a file is checked before it gets there.
std::optional<std::string> ElfProblem(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::string("cannot open it: ") + std::strerror(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return std::string("cannot read it: ") + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  const auto fileSize = static_cast<uint64_t>(info.st_size);
  ElfW(Ehdr) header{};
  // A file too short for the header is still told apart by its first four bytes: 20 bytes starting
  // with the ELF mark are reported as cut short, 3 bytes as not ELF.
  if (fileSize < sizeof header || !ReadAt(file.get(), &header, sizeof header, 0)) {
    if (fileSize >= SELFMAG && ReadAt(file.get(), &header, SELFMAG, 0) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0)
      return "the file is cut short: " + Bytes(fileSize) + ", less than an ELF header";
    return "not an ELF file";
  }
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  // Class and byte order are single bytes, readable in any ELF file; they are tested first because
  // the wider fields make sense only when both match this process.
  if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != kByteOrder ||
      (kMachine >= 0 && header.e_machine != kMachine))
    return "an ELF file for another machine";
  if (header.e_type != ET_DYN) return "an ELF file but not a shared object";
  // The loop below steps by sizeof(ElfW(Phdr)), so the file's own entry size has to be the same.
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(ElfW(Phdr)))
    return "a shared object without valid program headers";
  const std::string cut = "the file is cut short or damaged (" + Bytes(fileSize) + "): ";
  const auto endsPast = [&](const std::string& what, uint64_t end) {
    return cut + what + " ends at byte " + std::to_string(end);
  };
  const uint64_t tableSize = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (!Within(header.e_phoff, tableSize, fileSize))
    return cut + "its program headers end past the end of the file";
  bool loadable = false, dynamic = false;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment{};
    if (!ReadAt(file.get(), &segment, sizeof segment, header.e_phoff + i * sizeof segment))
      return cut + "its program headers cannot be read";
    // Other segment types are passed over without a range check and do not count towards the two
    // required kinds.
    if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC && segment.p_type != PT_INTERP &&
        segment.p_type != PT_NOTE)
      continue;
    if (!Within(segment.p_offset, segment.p_filesz, fileSize))
      return endsPast("segment " + std::to_string(i), segment.p_offset + segment.p_filesz);
    // The opposite is normal: when memory size exceeds file size, the loader fills the rest with
    // zeros, as for .bss.
    if (segment.p_filesz > segment.p_memsz && segment.p_type == PT_LOAD)
      return cut + "segment " + std::to_string(i) + " is larger in the file than in memory";
    loadable = loadable || segment.p_type == PT_LOAD;
    dynamic = dynamic || segment.p_type == PT_DYNAMIC;
  }
  if (!loadable || !dynamic) return "a shared object without loadable or dynamic segments";
  // Section headers are optional for loading, so a file without them passes. Where present they
  // usually sit near the end of the file, so checking them catches truncation that leaves the
  // segments whole.
  if (header.e_shnum != 0) {
    if (header.e_shentsize != sizeof(ElfW(Shdr)) ||
        !Within(header.e_shoff, uint64_t{header.e_shnum} * sizeof(ElfW(Shdr)), fileSize))
      return cut + "its section headers end past the end of the file";
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
      ElfW(Shdr) section{};
      if (!ReadAt(file.get(), &section, sizeof section, header.e_shoff + i * sizeof section))
        return cut + "its section headers cannot be read";
      // SHT_NOBITS sections such as .bss state a size but occupy no file space, so a range check
      // would reject good files.
      if (section.sh_type == SHT_NOBITS || section.sh_type == SHT_NULL) continue;
      if (!Within(section.sh_offset, section.sh_size, fileSize))
        return endsPast("section " + std::to_string(i), section.sh_offset + section.sh_size);
    }
  }
  return std::nullopt;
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
  // Uses the same adjusted name as dlopen below, so both resolve the same path: "fx.so" becomes
  // "./fx.so", while "dir/fx.so" stays as it is.
  if (const auto problem = ElfProblem(name))
    throw ModuleLoadError(where + "not a loadable shared object: " + *problem);
  dlerror();
  // RTLD_NOW resolves the module's undefined functions at once, so a missing one fails here
  // instead of at its first call. RTLD_LOCAL keeps its symbols from satisfying references in
  // libraries loaded later.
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
  // Without this test a self-move would close the library and leave the object empty.
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Resetting the handle makes a repeated call harmless, such as the destructor running after a
// move.
void ModuleLibrary::close() noexcept {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

// Null means either that no library is held or that the symbol was not found.
void* ModuleLibrary::find(const char* symbol) const noexcept {
  if (handle_ == nullptr) return nullptr;
  dlerror();
  return dlsym(handle_, symbol);
}

// For symbols the host cannot do without: turns the null from find into an exception, so the
// returned address is never null.
void* ModuleLibrary::require(const char* symbol) const {
  void* address = find(symbol);
  if (address == nullptr)
    throw ModuleLoadError("cannot load effect module '" + path_.string() +
                          "': it does not export the entry point " + symbol);
  return address;
}

}  // namespace mosset::host::detail
