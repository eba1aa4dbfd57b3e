// Admission of preview renders: only the newest request of each page is
// rendered, one at a time per page, and at most a few at once in all. Older
// requests of a page are dropped, never queued behind the newer one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace mosset::preview {

class RenderGate {
 public:
  struct Limits {
    std::size_t rendersAtOnce = 2;  // across all pages: bounds frame memory
    std::size_t pages = 64;         // pages remembered; the least recent is forgotten
    std::size_t waiting = 32;       // requests waiting for a slot, across all pages
  };

  enum class Outcome { kGranted, kDropped, kBusy };

  // Held while a request renders; frees its slot when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    // False once a newer request of the same page has arrived: the result
    // would not be drawn.
    bool stillNewest() const;

   private:
    friend class RenderGate;
    void release();
    RenderGate* gate_ = nullptr;
    std::optional<std::string> page_;
    uint64_t sequence_ = 0;
  };

  explicit RenderGate(Limits limits) : limits_(limits) {}
  RenderGate(const RenderGate&) = delete;
  RenderGate& operator=(const RenderGate&) = delete;

  // Waits for a slot. A request with a page id is dropped when it is not
  // the newest of its page (on arrival, or when a newer one comes while it
  // waits); requests without one (scripts) are never dropped. kBusy: too
  // many requests already wait.
  Outcome enter(const std::optional<std::string>& page, uint64_t sequence, Slot& slot);

 private:
  struct Page {
    std::string id;
    uint64_t newest = 0;
    bool rendering = false;
  };
  Page& pageLocked(const std::string& id);
  Page* findLocked(const std::string& id);
  void leave(const Slot& slot);

  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Page> pages_;  // most recently used first
  std::size_t rendering_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace mosset::preview
