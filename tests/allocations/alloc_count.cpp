// An allocation counter to preload (LD_PRELOAD) into a program that drives a
// plugin as its host does. malloc and its kin forward to the C library's;
// between mosset_alloc_begin and mosset_alloc_end each allocation, on any
// thread, is counted, and told apart by who asked for it: the effect module
// (libmosset.so is the first caller outside the C and C++ libraries) or
// the dynamic loader (a thread's first use of a library's thread-local
// storage) or anyone else. The effect module allocates its per-frame context by
// contract; the counts let a test ask that nothing else allocates.
// MOSSET_ALLOC_WATCH=PART also counts apart those asked for by the library
// whose path holds PART (a plugin inside a host that allocates on
// its own). MOSSET_ALLOC_TRACE=1 prints the call stack of every allocation
// that is neither the module's nor a thread's first.
#include "alloc_count.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);

MallocFn gMalloc = nullptr;
CallocFn gCalloc = nullptr;
ReallocFn gRealloc = nullptr;
FreeFn gFree = nullptr;
MemalignFn gMemalign = nullptr;
PosixMemalignFn gPosixMemalign = nullptr;

// dlsym may allocate before the real functions are known: from here.
alignas(64) unsigned char gBootstrap[64 * 1024];
std::atomic<std::size_t> gBootstrapUsed{0};

bool FromBootstrap(const void* p) {
  return p >= gBootstrap && p < gBootstrap + sizeof gBootstrap;
}

void* BootstrapAllocate(std::size_t size) {
  const std::size_t rounded = (size + 63) & ~std::size_t{63};
  const std::size_t at = gBootstrapUsed.fetch_add(rounded);
  return at + rounded <= sizeof gBootstrap ? gBootstrap + at : nullptr;
}

std::atomic<bool> gResolving{false};

void Resolve() {
  if (gFree != nullptr || gResolving.exchange(true)) return;
  gMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  gCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  gRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  gMemalign = reinterpret_cast<MemalignFn>(dlsym(RTLD_NEXT, "memalign"));
  gPosixMemalign = reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
  gFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
}

// Code, as address ranges of executable segments: the module's, and the
// allocators' (the C and C++ libraries, the unwinder, this counter), whose
// frames say nothing of who allocates.
struct Range {
  uintptr_t begin = 0, end = 0;
  enum Kind { kAllocator, kModule, kLoader, kWatched } kind = kAllocator;
};
constexpr int kMaxRanges = 32;
Range gRanges[kMaxRanges];
std::atomic<int> gRangeCount{0};
bool gTrace = false;
const char* gWatch = nullptr;

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gTotal{0}, gModuleCount{0}, gThreadCount{0}, gWatchedCount{0}, gBytes{0};

// Set while this thread is inside the counter (backtrace may allocate).
__attribute__((tls_model("initial-exec"))) thread_local bool tInside = false;

bool EndsWith(const char* name, const char* suffix) {
  const std::size_t length = std::strlen(name), suffixLength = std::strlen(suffix);
  return length >= suffixLength && std::strcmp(name + length - suffixLength, suffix) == 0;
}

int CollectRanges(dl_phdr_info* info, std::size_t, void*) {
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const bool module = EndsWith(name, "/libmosset.so");
  const bool loader = std::strstr(name, "/ld-linux") != nullptr;
  const bool watched = gWatch != nullptr && *gWatch != '\0' && std::strstr(name, gWatch) != nullptr;
  const bool allocator =
      std::strstr(name, "/libc.so") != nullptr || std::strstr(name, "/libstdc++.so") != nullptr ||
      std::strstr(name, "/libgcc_s.so") != nullptr || EndsWith(name, "/libmosset_alloc_count.so");
  if (!module && !loader && !watched && !allocator) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const int n = gRangeCount.load();
    if (n >= kMaxRanges) break;
    gRanges[n].begin = info->dlpi_addr + segment.p_vaddr;
    gRanges[n].end = gRanges[n].begin + segment.p_memsz;
    gRanges[n].kind = module    ? Range::kModule
                      : loader  ? Range::kLoader
                      : watched ? Range::kWatched
                                : Range::kAllocator;
    gRangeCount.store(n + 1);
  }
  return 0;
}

enum class Source { kOther, kModule, kThreadStart, kWatched };

// Who asked: the first caller outside the allocators. The dynamic loader
// allocates a thread's block of a loaded library's thread-local storage on
// the thread's first use of it, once per thread and library, which is no
// frame's allocation.
Source SourceOf(void* const* frames, int depth) {
  for (int f = 1; f < depth; ++f) {
    const auto a = reinterpret_cast<uintptr_t>(frames[f]);
    const Range* range = nullptr;
    for (int i = 0, n = gRangeCount.load(); i < n && range == nullptr; ++i)
      if (a >= gRanges[i].begin && a < gRanges[i].end) range = &gRanges[i];
    if (range == nullptr) return Source::kOther;
    if (range->kind == Range::kModule) return Source::kModule;
    if (range->kind == Range::kLoader) return Source::kThreadStart;
    if (range->kind == Range::kWatched) return Source::kWatched;
  }
  return Source::kOther;
}

void Count(std::size_t size) {
  if (!gCounting.load(std::memory_order_relaxed) || tInside) return;
  tInside = true;
  void* frames[24];
  const int depth = backtrace(frames, 24);
  const Source source = SourceOf(frames, depth);
  if (gTrace && (source == Source::kOther || source == Source::kWatched)) {
    static constexpr char kHeader[] = "mosset_alloc_count: an allocation, from\n";
    static std::atomic_flag printing = ATOMIC_FLAG_INIT;
    while (printing.test_and_set(std::memory_order_acquire)) {
    }
    (void)!write(2, kHeader, sizeof kHeader - 1);
    backtrace_symbols_fd(frames, depth, 2);
    printing.clear(std::memory_order_release);
  }
  gTotal.fetch_add(1);
  gBytes.fetch_add(size);
  if (source == Source::kModule) gModuleCount.fetch_add(1);
  if (source == Source::kThreadStart) gThreadCount.fetch_add(1);
  if (source == Source::kWatched) gWatchedCount.fetch_add(1);
  tInside = false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
  Resolve();
  if (gMalloc == nullptr) return BootstrapAllocate(size);
  Count(size);
  return gMalloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
  Resolve();
  if (gCalloc == nullptr) return BootstrapAllocate(count * size);  // zero already: static
  Count(count * size);
  return gCalloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) {
  Resolve();
  if (gRealloc == nullptr || FromBootstrap(p)) {
    void* fresh = gMalloc != nullptr ? malloc(size) : BootstrapAllocate(size);
    if (fresh != nullptr && p != nullptr) {
      // Its old size is unknown: at most what lies between it and the end.
      const auto left =
          static_cast<std::size_t>(gBootstrap + sizeof gBootstrap - static_cast<unsigned char*>(p));
      std::memmove(fresh, p, size < left ? size : left);
    }
    return fresh;
  }
  Count(size);
  return gRealloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) {
  if (p == nullptr || FromBootstrap(p)) return;
  Resolve();
  gFree(p);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) {
  Resolve();
  Count(size);
  return gMemalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment,
                                                           std::size_t size) {
  return memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment,
                                                          std::size_t size) {
  Resolve();
  Count(size);
  return gPosixMemalign(out, alignment, size);
}

__attribute__((visibility("default"))) void mosset_alloc_begin() {
  Resolve();
  if (gRangeCount.load() == 0) {
    tInside = true;
    const char* trace = getenv("MOSSET_ALLOC_TRACE");
    gTrace = trace != nullptr && trace[0] == '1';
    gWatch = getenv("MOSSET_ALLOC_WATCH");
    dl_iterate_phdr(CollectRanges, nullptr);
    void* frames[4];
    backtrace(frames, 4);  // loads the unwinder now, not while counting
    tInside = false;
  }
  gTotal.store(0);
  gModuleCount.store(0);
  gThreadCount.store(0);
  gWatchedCount.store(0);
  gBytes.store(0);
  gCounting.store(true);
}

__attribute__((visibility("default"))) MossetAllocCounts mosset_alloc_end() {
  gCounting.store(false);
  MossetAllocCounts counts;
  counts.total = gTotal.load();
  counts.module = gModuleCount.load();
  counts.threadStart = gThreadCount.load();
  counts.watched = gWatchedCount.load();
  counts.bytes = gBytes.load();
  return counts;
}

}  // extern "C"
