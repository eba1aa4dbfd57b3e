/*
 * Decides which render requests run, wait or are turned away; one mutex guards the page list and
 * both counters. enter records a request as its page's newest, waits on changed_ until a place is
 * free and fills the Slot. Releasing the Slot calls leave, which gives the place back and wakes
 * the waiters. The helpers ending in Locked expect the caller to hold the mutex.
 */
#include "render_gate.h"

#include <algorithm>
#include <utility>

namespace mosset::preview {

RenderGate::Slot& RenderGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    // The source must lose its gate, or its destructor would give the same place back twice.
    gate_ = std::exchange(other.gate_, nullptr);
    page_ = std::move(other.page_);
    sequence_ = other.sequence_;
  }
  return *this;
}

void RenderGate::Slot::release() {
  // gate_ is cleared first, so a second release does nothing; leave still reads page_.
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(*this);
}

bool RenderGate::Slot::stillNewest() const {
  if (gate_ == nullptr || !page_) return true;
  const std::lock_guard lock(gate_->mutex_);
  const Page* page = gate_->findLocked(*page_);
  return page == nullptr || page->newest == sequence_;
}

RenderGate::Page* RenderGate::findLocked(const std::string& id) {
  const auto found =
      std::find_if(pages_.begin(), pages_.end(), [&](const Page& page) { return page.id == id; });
  return found == pages_.end() ? nullptr : &*found;
}

RenderGate::Page& RenderGate::pageLocked(const std::string& id) {
  const auto found =
      std::find_if(pages_.begin(), pages_.end(), [&](const Page& page) { return page.id == id; });
  if (found != pages_.end()) {
    pages_.splice(pages_.begin(), pages_, found);
    return pages_.front();
  }
  // Forget the least recent idle page; a page that renders keeps its entry
  // so that its slot is found when it leaves.
  if (pages_.size() >= limits_.pages) {
    for (auto page = pages_.rbegin(); page != pages_.rend(); ++page) {
      if (!page->rendering) {
        // A reverse iterator's base is one element further on, hence next before base to erase
        // this very page.
        pages_.erase(std::next(page).base());
        break;
      }
    }
  }
  pages_.push_front(Page{id, 0, false});
  return pages_.front();
}

RenderGate::Outcome RenderGate::enter(const std::optional<std::string>& pageId, uint64_t sequence,
                                      Slot& slot) {
  std::unique_lock lock(mutex_);
  Page* page = nullptr;
  if (pageId) {
    page = &pageLocked(*pageId);
    // A repeated number is dropped too: with newest at 5, both 4 and 5 go and 6 continues.
    if (sequence <= page->newest) return Outcome::kDropped;
    page->newest = sequence;
    changed_.notify_all();  // an older request of this page may be waiting
  }
  const auto stale = [&] {
    if (!pageId) return false;
    // Looked up afresh, since the entry may be erased while the wait has the mutex unlocked.
    const Page* current = findLocked(*pageId);
    return current == nullptr || current->newest != sequence;
  };
  const auto free = [&] {
    if (rendering_ >= limits_.rendersAtOnce) return false;
    const Page* current = pageId ? findLocked(*pageId) : nullptr;
    return current == nullptr || !current->rendering;
  };
  if (!free()) {
    if (waiting_ >= limits_.waiting) return Outcome::kBusy;
    ++waiting_;
    changed_.wait(lock, [&] { return stale() || free(); });
    --waiting_;
    // Staleness comes first, so a dropped request takes no place even if one is free.
    if (stale()) return Outcome::kDropped;
  }
  ++rendering_;
  if (pageId) findLocked(*pageId)->rendering = true;
  slot.release();
  slot.gate_ = this;
  slot.page_ = pageId;
  slot.sequence_ = sequence;
  return Outcome::kGranted;
}

void RenderGate::leave(const Slot& slot) {
  {
    const std::lock_guard lock(mutex_);
    --rendering_;
    if (slot.page_) {
      if (Page* page = findLocked(*slot.page_)) page->rendering = false;
    }
  }
  // Wakes all, as a single woken waiter might be one whose own page is still rendering.
  changed_.notify_all();
}

}  // namespace mosset::preview
