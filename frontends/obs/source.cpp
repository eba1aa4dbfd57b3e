/*
 * Renders a source's frames ahead of OBS's clock on a worker thread and draws the one that matches
 * the current frame. update turns settings into a plan and raises generation_, tick moves clock_,
 * and both wake the worker. In run the worker takes a slot and an angle from nextJob, renders with
 * the mutex released and marks the slot ready; render uploads that slot to the texture, or keeps
 * the previous picture if it is late. mutex_ guards the plan, the clock and the slots' state.
 * ModuleCatalog loads the effect module once for the sources that share it.
 */
#include "source.h"

#include <obs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "bgra.h"
#include "mosset/imaging/picture.h"

namespace mosset::obs {
namespace {

namespace fs = std::filesystem;

// Falls back to 30/1 when OBS has no video running or gives a zero in the rate, so callers may
// divide by either part. The exact fraction is for tick, the quotient for the plan.
double VideoFps(uint32_t* num = nullptr, uint32_t* den = nullptr) {
  obs_video_info info{};
  if (!obs_get_video_info(&info) || info.fps_num == 0 || info.fps_den == 0) {
    info.fps_num = 30;
    info.fps_den = 1;
  }
  if (num) *num = info.fps_num;
  if (den) *den = info.fps_den;
  return static_cast<double>(info.fps_num) / static_cast<double>(info.fps_den);
}

}  // namespace

std::vector<fs::path> ModuleCandidates(const fs::path& pluginFile) {
  // A non-empty variable is the only candidate: if its file is missing, loading fails and does not
  // quietly pick another module.
  if (const char* fromEnvironment = std::getenv("MOSSET_MODULE");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return {fs::path(fromEnvironment)};
  }
  std::vector<fs::path> candidates{pluginFile.parent_path() / "libmosset.so"};
  // The relative folders from where the file really is: a per-user plugin
  // folder may link to the build tree.
  std::error_code error;
  // If the links cannot be resolved, the path as given serves instead.
  const fs::path real = fs::weakly_canonical(pluginFile, error);
  const fs::path folder = (error ? pluginFile : real).parent_path();
  // A list separated by colons, where empty entries are skipped: "a::b" gives a and b. An absolute
  // entry replaces `folder` when joined to it, so both kinds may stand in the list.
  std::string_view dirs = MOSSET_OBS_MODULE_DIRS;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) candidates.push_back((folder / dir / "libmosset.so").lexically_normal());
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  // A copy in the per-user folder uses the installed package's module.
  candidates.push_back(fs::path(MOSSET_OBS_INSTALLED_MODULE));
  return candidates;
}

// Returns the shared runtime, or null with the reason in error_. A failure recorded there counts
// as loaded too: later calls return null at once, without another search or log line.
host::Runtime* ModuleCatalog::runtime() {
  std::call_once(loaded_, [this] {
    const auto candidates = ModuleCandidates(pluginFile_);
    std::error_code error;
    // The error_code form of exists does not throw; a path that cannot be examined counts as
    // absent and the search moves on.
    auto found = std::find_if(candidates.begin(), candidates.end(),
                              [&](const fs::path& path) { return fs::exists(path, error); });
    if (found == candidates.end()) {
      std::string tried;
      for (const fs::path& candidate : candidates)
        tried += (tried.empty() ? "" : ", ") + candidate.string();
      error_ = "Mosset cannot find its effect module libmosset.so (looked for " + tried +
               "; MOSSET_MODULE names it)";
      blog(LOG_ERROR, "[mosset-obs] %s; the source draws nothing", error_.c_str());
      return;
    }
    const fs::path path = *found;
    try {
      host::RuntimeOptions options;
      options.modulePath = path;
      // Frames come at the clock's pace, with OBS's own work between them:
      // workers that spun there would only take its cores.
      options.lingerWorkers = false;
      runtime_ = std::make_unique<host::Runtime>(options);
    } catch (const std::exception& failure) {
      error_ = std::string("Mosset cannot load its effect module: ") + failure.what();
      blog(LOG_ERROR, "[mosset-obs] %s; the source draws nothing", error_.c_str());
    }
  });
  return runtime_.get();
}

Source::Source(obs_source_t* source, std::shared_ptr<ModuleCatalog> catalog, obs_data_t* settings)
    : catalog_(std::move(catalog)), source_(source), runtime_(catalog_->runtime()) {
  // Before the thread starts, so that the worker's first look already finds the plan. Without a
  // runtime no thread is made, and the source lives on without drawing.
  update(settings);
  if (runtime_ != nullptr) worker_ = std::thread([this] { run(); });
}

Source::~Source() {
  {
    // Set under the mutex so that the worker cannot miss it between testing stop_ and going to
    // sleep. A render under way is finished first, and join waits for it.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (lateFrames_ > 0) {
    blog(LOG_INFO, "[mosset-obs] '%s': %llu of %llu frames were dropped",
         obs_source_get_name(source_), static_cast<unsigned long long>(lateFrames_),
         static_cast<unsigned long long>(frames_));
  }
  if (texture_ != nullptr) {
    // Textures may only be destroyed inside the graphics context, which OBS does not hold for us
    // here, unlike in render.
    obs_enter_graphics();
    gs_texture_destroy(texture_);
    obs_leave_graphics();
  }
}

// Drops a message equal to the last one, so an error that recurs at each frame is logged once;
// another message in between lets it through again. Callers hold mutex_, which guards lastReport_.
void Source::report(const std::string& message) {
  if (message == lastReport_) return;
  lastReport_ = message;
  blog(LOG_WARNING, "[mosset-obs] '%s': %s", obs_source_get_name(source_), message.c_str());
}

void Source::update(obs_data_t* settings) {
  std::shared_ptr<FramePlan> plan;
  std::string error;
  if (runtime_ != nullptr) {
    // Built before the lock is taken, so that neither the worker nor render waits for the settings
    // to be read.
    plan = std::make_shared<FramePlan>();
    error = PlanFromSettings(*runtime_, settings, VideoFps(), *plan);
    if (!error.empty()) plan.reset();
  }
  // Negative numbers become 0, as the cast to unsigned would make them huge. The texture takes its
  // size from the plan, not from here.
  width_ = static_cast<uint32_t>(std::max<long long>(0, obs_data_get_int(settings, kWidthKey)));
  height_ = static_cast<uint32_t>(std::max<long long>(0, obs_data_get_int(settings, kHeightKey)));
  {
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
    // Makes the slots of the old settings stale at once, including one still being rendered. After
    // an error plan_ is null, so the worker sleeps and render draws nothing.
    ++generation_;
    if (!error.empty()) report(error + "; the source draws nothing");
  }
  wake_.notify_all();
}

void Source::show() {
  showing_ = true;
  // The next tick then takes its own time as frame 0.
  clockStart_.reset();
}

void Source::hide() {
  showing_ = false;
  clockStart_.reset();
  {
    std::lock_guard lock(mutex_);
    clock_ = 0;  // the next showing starts at frame 0 again
  }
  // nextJob does not ask whether the source is showing, so the worker prepares the first frames
  // while it is hidden.
  wake_.notify_all();
}

void Source::tick() {
  if (!showing_) return;
  const uint64_t now = obs_get_video_frame_time();
  if (!clockStart_) clockStart_ = now;
  uint32_t num = 0, den = 0;
  VideoFps(&num, &den);
  // Nanoseconds to frames: 100,000,000 ns at 30/1 is 0.1 s * 30 = 3. Rounding to the nearest
  // matters, as a time slightly short of a frame would otherwise repeat the one before.
  const double frames = static_cast<double>(now - *clockStart_) * num / (den * 1e9);
  const auto frame = static_cast<int64_t>(std::llround(frames));
  {
    std::lock_guard lock(mutex_);
    // The same frame again changes nothing for the worker, so it is left asleep.
    if (frame == clock_) return;
    clock_ = frame;
  }
  wake_.notify_all();
}

// The frames the clock wants next that no slot holds or fills; a slot that
// holds none of them is reused. A worker slower than the clock renders the
// frames it can still finish in time (lead_ frames ahead), keeping the one
// on screen, so that it drops frames instead of falling behind.
std::optional<Source::Job> Source::nextJob() {
  // Called with mutex_ held. wanted[0] is the frame on the clock and the others lie ahead: at
  // clock_ 10, lead_ 0 or 1 gives 10, 11, 12 and so on, while lead_ 3 gives 10, 13, 14 and so on.
  if (!plan_) return std::nullopt;
  std::array<std::optional<int32_t>, kSlots> wanted;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const int64_t frame =
        clock_ + static_cast<int64_t>(i) + (i > 0 ? std::max<int64_t>(lead_ - 1, 0) : 0);
    wanted[i] = plan_->EvolutionAt(frame);
    if (!wanted[i]) {
      report("at frame " + std::to_string(frame) +
             " the evolution is more than an angle can hold; no further frames");
      break;
    }
  }
  const auto holds = [&](const Slot& slot, int32_t evolution) {
    // Slots are matched by angle, not by frame number. At speed 0 one picture therefore serves all
    // frames, and a loop finds again what a slot still holds. A failed slot is neither busy nor
    // ready and holds nothing.
    return slot.generation == generation_ && slot.evolution == evolution &&
           (slot.busy || slot.ready);
  };
  const auto isWanted = [&](const Slot& slot) {
    return std::any_of(wanted.begin(), wanted.end(),
                       [&](const auto& evolution) { return evolution && holds(slot, *evolution); });
  };
  // With a lead the current frame could not be finished in time, so it is not started; it stays in
  // `wanted` so that isWanted protects the slot showing it.
  for (std::size_t n = lead_ > 0 ? 1 : 0; n < kSlots; ++n) {
    const auto& evolution = wanted[n];
    if (!evolution) break;
    if (std::any_of(slots_.begin(), slots_.end(),
                    [&](const Slot& slot) { return holds(slot, *evolution); })) {
      continue;
    }
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (slots_[i].busy || isWanted(slots_[i])) continue;
      // The job shares ownership of the plan, so update may replace plan_ while this frame is
      // being rendered.
      return Job{i, generation_, *evolution, plan_};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void Source::run() {
  // Kept from frame to frame, so that a frame allocates nothing.
  host::Image layer;
  host::ParamValues values;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    std::optional<Job> job = nextJob();
    if (!job) {
      // The mutex is held from nextJob into the wait, so no change can slip in between unnoticed.
      // A wake without cause only asks nextJob again.
      wake_.wait(lock);
      continue;
    }
    Slot& slot = slots_[job->slot];
    // Busy keeps nextJob and render away from the slot, which is what allows its buffer to be
    // written without the lock. The buffer is moved out of the slot and back in to keep its
    // memory.
    slot = Slot{job->generation, job->evolution, true, false, std::move(slot.bgra)};
    lock.unlock();

    const FramePlan& plan = *job->plan;
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
      if (layer.width != plan.width || layer.height != plan.height) {
        layer = imaging::MakeDefaultPicture(plan.width, plan.height);
      }
      values = plan.values;
      values.setRaw(plan.evolutionIndex, job->evolution);
      slot.bgra.resize(layer.pixels.size() * 4);
      // The picture is opaque, so every kind writes every byte: the module
      // renders into the slot's buffer, and each band turns into BGRA there
      // on the worker that rendered it.
      const host::PixelView output{reinterpret_cast<Pixel8*>(slot.bgra.data()), plan.width,
                                   plan.height, plan.width};
      const auto rowPixels = static_cast<std::size_t>(plan.width);
      const auto convert = [&](int32_t top, int32_t bottom) {
        // Rows top up to but not including bottom: 0 to 4 of a picture 100 wide turns pixels 0 to
        // 399. Bands must not overlap, since turning a pixel twice undoes it.
        ToBgraInPlace(output.pixels + top * rowPixels, (bottom - top) * rowPixels);
      };
      const int32_t status = runtime_->render(values, {}, layer, output, host::RowsDoneBy(convert));
      if (status != 0) error = "the module's render failed with code " + std::to_string(status);
    } catch (const std::exception& failure) {
      error = failure.what();
    }

    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    lock.lock();
    // Frames of the clock one render takes, smoothed over a few renders.
    renderFrames_ =
        renderFrames_ == 0 ? took * plan.fps : 0.7 * renderFrames_ + 0.3 * took * plan.fps;
    // 0.045 s at 60 fps is 2.7 frames, so the lead is 3. If the next render takes 1.2 frames, the
    // average is 0.7 * 2.7 + 0.3 * 1.2 = 2.25 and the lead stays 3. Below one frame the worker
    // keeps up and needs none.
    lead_ = renderFrames_ >= 1
                ? std::min<int64_t>(static_cast<int64_t>(std::ceil(renderFrames_)), kMaxLead)
                : 0;
    slot.busy = false;
    // If update ran meanwhile, the picture belongs to old settings: the slot is freed without
    // becoming ready.
    slot.ready = error.empty() && slot.generation == generation_;
    if (!error.empty()) {
      report(error);
      // Not again for these settings: a failed frame is not retried.
      if (slot.generation == generation_) plan_.reset();
    }
  }
}

void Source::render() {
  if (!showing_) return;
  std::unique_lock lock(mutex_);
  if (!plan_) return;
  const FramePlan& plan = *plan_;
  const auto evolution = plan.EvolutionAt(clock_);
  const auto ready = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
    return slot.ready && slot.generation == generation_ && evolution &&
           slot.evolution == *evolution;
  });
  const auto width = static_cast<uint32_t>(plan.width);
  const auto height = static_cast<uint32_t>(plan.height);
  // OBS may draw a source several times in one frame; comparing with lastFrame_ counts it once.
  if (clock_ != lastFrame_) {
    lastFrame_ = clock_;
    ++frames_;
  }
  if (ready != slots_.end()) {
    // Uploads only a picture that differs from the one in the texture. The lock is still held, so
    // the worker cannot refill the slot while it is being copied.
    if (ready->generation != shownGeneration_ || ready->evolution != shownEvolution_) {
      if (texture_ == nullptr || textureWidth_ != width || textureHeight_ != height) {
        if (texture_ != nullptr) gs_texture_destroy(texture_);
        // GS_DYNAMIC is what allows gs_texture_set_image to replace the contents later.
        texture_ = gs_texture_create(width, height, GS_BGRA, 1, nullptr, GS_DYNAMIC);
        textureWidth_ = width;
        textureHeight_ = height;
      }
      if (texture_ != nullptr) gs_texture_set_image(texture_, ready->bgra.data(), width * 4, false);
      shownGeneration_ = ready->generation;
      shownEvolution_ = ready->evolution;
    }
  } else if (evolution && shownGeneration_ == generation_ && clock_ != lastLateFrame_) {
    // Waiting for the first frame of new settings is no drop; missing a
    // later one is.
    lastLateFrame_ = clock_;
    if (lateFrames_++ == 0) {
      report("frame " + std::to_string(clock_) +
             " was not ready in time and is dropped, the previous frame staying on screen; "
             "later drops are not reported");
    }
  }
  // Drawing uses only the texture, which the worker never touches, so the worker can go on
  // meanwhile.
  lock.unlock();
  if (texture_ == nullptr || shownGeneration_ < 0) return;

  gs_effect_t* effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  gs_eparam_t* image = gs_effect_get_param_by_name(effect, "image");
  const bool previousSrgb = gs_framebuffer_srgb_enabled();
  // With sRGB conversion off, the picture's values reach the frame buffer as they are. The earlier
  // state is put back below because sources drawn after this one depend on it.
  gs_enable_framebuffer_srgb(false);
  gs_effect_set_texture(image, texture_);
  while (gs_effect_loop(effect, "Draw")) gs_draw_sprite(texture_, 0, textureWidth_, textureHeight_);
  gs_enable_framebuffer_srgb(previousSrgb);
}

}  // namespace mosset::obs
