// The preloaded allocation counter (alloc_count.cpp) as the drivers reach it.
#pragma once

#include <dlfcn.h>

#include <optional>

#include "alloc_count.h"

namespace mosset::testing {

class AllocationCounter {
 public:
  // Null when the program runs without the counter preloaded.
  static std::optional<AllocationCounter> Find() {
    AllocationCounter counter;
    counter.begin_ = reinterpret_cast<decltype(begin_)>(dlsym(RTLD_DEFAULT, "mosset_alloc_begin"));
    counter.end_ = reinterpret_cast<decltype(end_)>(dlsym(RTLD_DEFAULT, "mosset_alloc_end"));
    if (counter.begin_ == nullptr || counter.end_ == nullptr) return std::nullopt;
    return counter;
  }
  void begin() const { begin_(); }
  MossetAllocCounts end() const { return end_(); }

 private:
  void (*begin_)() = nullptr;
  MossetAllocCounts (*end_)() = nullptr;
};

}  // namespace mosset::testing
