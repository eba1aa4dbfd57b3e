// The video source: a worker thread renders the frames the clock will ask
// for next into a small ring of BGRA buffers, and OBS's graphics thread only
// picks the ready one for the current frame and uploads it. A frame that is
// not ready in time is dropped (the last one stays on screen) and reported
// in the log once.
#pragma once

#include <obs-module.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mosset/runtime/runtime.h"
#include "settings.h"

namespace mosset::obs {

// The module, loaded on first use by any source of the type and shared by
// all of them; OBS owns it as the type's data.
class ModuleCatalog {
 public:
  explicit ModuleCatalog(std::filesystem::path pluginFile) : pluginFile_(std::move(pluginFile)) {}
  // Null when the module cannot be loaded; the reason is logged once.
  host::Runtime* runtime();
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path pluginFile_;
  std::once_flag loaded_;
  std::unique_ptr<host::Runtime> runtime_;
  std::string error_;
};

// $MOSSET_MODULE, else beside the plugin, else the build tree's and the
// installed layout's module folders, else the installed package's module.
std::vector<std::filesystem::path> ModuleCandidates(const std::filesystem::path& pluginFile);

class Source {
 public:
  // Keeps the catalog, and so the module, until the source is gone.
  Source(obs_source_t* source, std::shared_ptr<ModuleCatalog> catalog, obs_data_t* settings);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void update(obs_data_t* settings);
  void show();
  void hide();
  void tick();    // graphics thread
  void render();  // graphics thread
  uint32_t width() const { return width_.load(); }
  uint32_t height() const { return height_.load(); }

 private:
  static constexpr std::size_t kSlots = 3;
  struct Slot {
    int64_t generation = -1;
    int32_t evolution = 0;
    bool busy = false;  // the worker is filling it
    bool ready = false;
    std::vector<uint8_t> bgra;
  };
  struct Job {
    std::size_t slot = 0;
    int64_t generation = 0;
    int32_t evolution = 0;
    std::shared_ptr<const FramePlan> plan;
  };

  void run();
  std::optional<Job> nextJob();  // under mutex_
  void report(const std::string& message);

  std::shared_ptr<ModuleCatalog> catalog_;
  obs_source_t* source_;
  host::Runtime* runtime_;
  std::atomic<uint32_t> width_{0}, height_{0};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<const FramePlan> plan_;
  int64_t generation_ = 0;
  int64_t clock_ = 0;  // the clock's frame since the source began showing
  static constexpr int64_t kMaxLead = 300;
  double renderFrames_ = 0;  // clock frames one render takes
  int64_t lead_ = 0;         // how far ahead of the clock a render must start
  bool stop_ = false;
  std::array<Slot, kSlots> slots_;
  std::string lastReport_;

  // Graphics thread only.
  std::optional<uint64_t> clockStart_;
  bool showing_ = false;
  gs_texture_t* texture_ = nullptr;
  uint32_t textureWidth_ = 0, textureHeight_ = 0;
  int64_t shownGeneration_ = -1;
  int32_t shownEvolution_ = 0;
  int64_t lastLateFrame_ = -1;
  uint64_t lateFrames_ = 0;  // frames dropped since the source was made
  uint64_t frames_ = 0;      // frames of the clock rendered since then
  int64_t lastFrame_ = -1;

  std::thread worker_;
};

}  // namespace mosset::obs
