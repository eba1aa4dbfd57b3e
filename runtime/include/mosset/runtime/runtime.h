// The stand-in host: loads an effect module with the dynamic loader and drives
// it through its two entry points the way the Korvel host does.
//
// Lifecycle, in the host's order (see Runtime's constructor and destructor):
//   1. load the shared object and resolve FilterMain and PluginDataEntryFunction;
//   2. registration: PluginDataEntryFunction reports the effect's entry;
//   3. global set-up (kCmdGlobalSetup): the module loads its string table and gets
//      its global-data block;
//   4. parameter set-up (kCmdParamsSetup): the module adds its parameters, which the
//      registry copies;
//   5. any number of about, UI-update and render commands, from any thread;
//   6. global set-down (kCmdGlobalSetdown) in the destructor, then the unload.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/contract/host_contract.h"

namespace mosset::host {

// The module could not be loaded: missing file, not a shared object, or
// missing entry points. what() names the path and the cause.
class ModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command returned a non-zero code. what() holds the command, the code and
// the module's message text when it set kOutFlagDisplayErrorMessage.
class ModuleError : public std::runtime_error {
 public:
  ModuleError(std::string what, int32_t command, int32_t code, std::string message)
      : std::runtime_error(std::move(what)),
        command(command),
        code(code),
        message(std::move(message)) {}
  int32_t command;
  int32_t code;
  std::string message;  // empty when the module set no message
};

// A value handed to the runtime lies outside what the registry allows.
class InvalidValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The nine values the registration callback received.
struct Registration {
  std::string nameKey;
  std::string matchName;
  std::string categoryKey;
  std::string entryPoint;
  int32_t kind = 0;
  int32_t opaque1 = 0;  // the two values the host keeps and hands back unchanged
  int32_t opaque2 = 0;
  int32_t reserved = 0;
  int callCount = 0;
};

// One parameter as the module registered it. Raw values are the host's
// encodings (16.16 for fixed-point sliders, angles and points).
struct ParamInfo {
  int32_t index = 0;  // position in the parameter list (equals the id)
  int32_t id = 0;
  ParamKind kind = kParamLayer;
  std::string name;
  std::string label;                 // checkboxes
  std::vector<std::string> choices;  // popups, split at '|'
  int32_t flags = 0;
  int32_t validMin = 0, validMax = 0;    // sliders
  int32_t sliderMin = 0, sliderMax = 0;  // sliders
  int32_t defaultValue = 0;              // popup choice, checkbox 0/1, slider, angle, point x
  int32_t defaultY = 0;                  // point y
  uint32_t precision = 0;                // fixed-point slider
  ParamDef def{};                        // the record as the host copied it
};

// The value state of every parameter: one ParamDef per list position, entry 0
// the input layer. Values start at the registered defaults.
class ParamValues {
 public:
  ParamValues() = default;
  explicit ParamValues(std::vector<ParamDef> defs) : defs_(std::move(defs)) {}

  std::size_t size() const { return defs_.size(); }
  std::span<const ParamDef> defs() const { return defs_; }
  ParamDef& operator[](std::size_t index) { return defs_.at(index); }
  const ParamDef& operator[](std::size_t index) const { return defs_.at(index); }

  // Sets the raw value of a popup, checkbox, slider or angle.
  void setRaw(std::size_t index, int32_t raw);
  int32_t raw(std::size_t index) const;
  void setPoint(std::size_t index, int32_t x, int32_t y);

 private:
  std::vector<ParamDef> defs_;
};

// An 8-bit image in the host's pixel order.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Pixel8> pixels;  // row-major, width * height

  Image() = default;
  Image(int32_t w, int32_t h, Pixel8 fill = {0, 0, 0, 0})
      : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}
  Pixel8& at(int32_t x, int32_t y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
  const Pixel8& at(int32_t x, int32_t y) const {
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
};

// Pixels in the host's order that the caller owns, rows `rowPixels` apart.
struct PixelView {
  Pixel8* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rowPixels = 0;  // at least width
};

// Told of rows [top, bottom) of the output once the module has filled them,
// on the thread that filled them while they are in its cache, and on
// several threads at once: a front end turns them into its own pixel order
// there. Never throws.
struct RowsDone {
  void (*call)(void* context, int32_t top, int32_t bottom) noexcept = nullptr;
  void* context = nullptr;
};
// A RowsDone that calls body(top, bottom); body must outlive the render.
template <class Body>
RowsDone RowsDoneBy(const Body& body) {
  return RowsDone{[](void* context, int32_t top, int32_t bottom) noexcept {
                    (*static_cast<const Body*>(context))(top, bottom);
                  },
                  const_cast<Body*>(&body)};
}

// The facts of a render request that are not parameters.
struct RenderRequest {
  int32_t quality = 1;  // 1 high, 0 draft
  int32_t downsampleXNum = 1;
  uint32_t downsampleXDen = 1;
};

// The state of one supervised parameter after a UI update.
struct UiParamState {
  int32_t index = 0;
  int32_t uiFlags = 0;  // 0 enabled, kParamUiDisabled disabled
  std::string name;
};

struct UiUpdateResult {
  std::vector<UiParamState> updates;  // in the order the module sent them
  int32_t outFlags = 0;
  std::string message;  // the message text when kOutFlagDisplayErrorMessage was set
};

struct RuntimeOptions {
  std::filesystem::path modulePath;
  int threads = 0;  // workers of the pixel iteration; 0 (or more than there are): all cores
  // Refuse the optional row-iteration suite, as hosts without it do: the
  // module then iterates pixel by pixel (tests, benchmarks, tools that play
  // such a host).
  bool withholdRowIteration = false;
  // Keep the pixel iteration's workers awake for a short while around each
  // render, so that a sequence's next frame finds them running. A plugin
  // whose host calls at its own pace (and does its own work between frames)
  // turns this off: the workers then sleep between renders.
  bool lingerWorkers = true;
};

class Runtime {
 public:
  // Loads, registers, runs global set-up and parameter set-up. Throws
  // ModuleLoadError or ModuleError; nothing stays loaded when it throws.
  explicit Runtime(RuntimeOptions options);
  // Runs global set-down and unloads the module.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // $MOSSET_MODULE when set, else the module next to the running executable,
  // else the one in the installed layout (../lib/<arch>/mosset/ from bin/).
  static std::filesystem::path DefaultModulePath();

  const std::filesystem::path& modulePath() const;
  const Registration& registration() const;
  // What global set-up declared in the out record: the version word and the
  // out flags (kOutFlags2ThreadedRendering lets renders run concurrently and
  // the pixel iteration on several threads; without it renders are
  // serialised and iterate on the calling thread).
  int32_t moduleVersion() const;
  int32_t outFlags() const;
  int32_t outFlags2() const;
  std::span<const ParamInfo> params() const;  // entry 0 the input layer
  // By registered name, or by label for checkboxes (case-insensitive).
  const ParamInfo* findParam(std::string_view nameOrLabel) const;
  ParamValues defaults() const;
  // Throws InvalidValueError when a value lies outside its registered range.
  void validate(const ParamValues& values) const;

  // kCmdAbout: the about text as the host shows it (markup expanded).
  std::string about();
  // kCmdUserChangedParam or kCmdUpdateParamsUi on the given values.
  UiUpdateResult updateUi(const ParamValues& values, int32_t command = kCmdUserChangedParam);
  // kCmdRender. output must have the input's size (an empty Image is made
  // so); the module writes into it. Returns the module's status (0 success);
  // throws InvalidValueError on bad values or sizes. Safe to call from
  // several threads at once. Every row of the output is told to rowsDone
  // once the render succeeds: as the module's pixel iteration fills it, or,
  // when the module filled the output without it, after the command.
  int32_t render(const ParamValues& values, const RenderRequest& request, const Image& input,
                 Image& output, RowsDone rowsDone = {});
  // The same into pixels the caller owns, of the input's size: a front end
  // renders into its host's buffer and turns each band into the host's
  // order there.
  int32_t render(const ParamValues& values, const RenderRequest& request, const Image& input,
                 const PixelView& output, RowsDone rowsDone = {});
  // Replaces the pixel iteration's worker arena (0: all cores). Renders that
  // are running keep the arena they started with.
  void setThreads(int threads);
  // The number of threads the pixel iteration runs on (the calling thread
  // included): the number asked for, at most the machine's cores.
  int threads() const;

  struct Impl;

 protected:
  // For the testing library (mosset/runtime/testing.h), which prepares the
  // state before the module first runs and reaches it afterwards.
  explicit Runtime(std::unique_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }
  // Runs any command with the runtime's records; values default to
  // defaults(), and are not validated.
  int32_t rawCommand(int32_t command, const ParamValues* values);

 private:
  void globalSetdown() noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mosset::host
