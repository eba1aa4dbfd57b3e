// The stand-in host's lifecycle. The constructor and the destructor drive the
// module in the order the host does; everything in between is commands on
// records that each call builds for itself.
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

#include "mosset/runtime/parallel.h"
#include "runtime_impl.h"

namespace mosset::host {

namespace {

using detail::CallContext;

std::string CommandName(int32_t command) {
  switch (command) {
    case kCmdAbout:
      return "about (command 0)";
    case kCmdGlobalSetup:
      return "global set-up (command 1)";
    case kCmdGlobalSetdown:
      return "global set-down (command 3)";
    case kCmdParamsSetup:
      return "parameter set-up (command 4)";
    case kCmdRender:
      return "render (command 11)";
    case kCmdUserChangedParam:
      return "parameter change (command 13)";
    case kCmdUpdateParamsUi:
      return "parameter UI update (command 14)";
    default:
      return "command " + std::to_string(command);
  }
}

// The message text, when the module asked the host to show it.
std::string ShownMessage(const HostOutData& out) {
  if ((out.outFlags & kOutFlagDisplayErrorMessage) == 0) return {};
  return std::string(out.message, strnlen(out.message, kMessageCapacity));
}

std::shared_ptr<detail::WorkerArena> MakeArena(int threads) {
  // More threads than the machine runs at once cannot speed up the pixel
  // loop, and TBB would refuse the extra workers with a warning.
  const int cores = tbb::info::default_concurrency();
  return std::make_shared<detail::WorkerArena>(threads > 0 ? std::min(threads, cores) : cores);
}

ParamDef InputLayerDef() {
  ParamDef def{};
  def.kind = kParamLayer;
  return def;
}

// The records of one command: its context (the effect reference), its in
// and out records and its parameter list. The list lives in the record
// itself up to kInlineParams entries, so that a frame's command allocates
// nothing.
struct Command {
  static constexpr std::size_t kInlineParams = 32;

  CallContext context;
  HostInData in{};
  HostOutData out{};
  std::span<ParamDef> defs;
  ParamDef* const* list = nullptr;
  LayerWorld output{};

  Command(Runtime::Impl& impl, int32_t command, std::span<const ParamDef> values) {
    context.impl = &impl;
    context.command = command;
    // A module that does not declare threaded rendering iterates on the
    // calling thread only; so does a one-thread arena, which would otherwise
    // admit one render at a time and queue the others behind it.
    if (impl.threadedRendering) {
      context.arena = impl.Arena();
      if (context.arena->threads() <= 1) context.arena.reset();
    }
    detail::FillHostCallbacks(&in);
    in.utils = detail::UtilityTable(impl.Instrumented());
    in.effectRef = &context;
    in.quality = 1;
    in.downsampleXNum = 1;
    in.downsampleXDen = 1;
    in.globalData = impl.globalData;
    in.basicSuite = impl.withoutBasicSuite ? nullptr : detail::BasicSuiteTable();
    out.globalData = impl.globalData;
    const ParamDef inputLayer = InputLayerDef();
    if (values.empty()) values = std::span<const ParamDef>(&inputLayer, 1);
    if (values.size() <= kInlineParams) {
      defs = std::span<ParamDef>(inlineDefs_.data(), values.size());
      std::copy(values.begin(), values.end(), defs.begin());
      for (std::size_t i = 0; i < defs.size(); ++i) inlineList_[i] = &defs[i];
      list = inlineList_.data();
    } else {
      heapDefs_.assign(values.begin(), values.end());
      defs = heapDefs_;
      for (ParamDef& def : heapDefs_) heapList_.push_back(&def);
      list = heapList_.data();
    }
    context.paramCount = static_cast<int32_t>(defs.size());
  }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  int32_t run(Runtime::Impl& impl) {
    detail::CurrentCallScope scope(&context);
    return impl.filterMain(context.command, &in, &out, const_cast<ParamDef**>(list), &output);
  }

  ModuleError failure(const Runtime::Impl& impl, int32_t code) const {
    std::string message = ShownMessage(out);
    std::string what = "effect module '" + impl.options.modulePath.string() +
                       "': " + CommandName(context.command) + " failed with code " +
                       std::to_string(code);
    if (!message.empty()) what += ": " + message;
    return ModuleError(std::move(what), context.command, code, std::move(message));
  }

 private:
  // Left uninitialised: only the first defs.size() entries are used.
  std::array<ParamDef, kInlineParams> inlineDefs_;
  std::array<ParamDef*, kInlineParams> inlineList_;
  std::vector<ParamDef> heapDefs_;
  std::vector<ParamDef*> heapList_;
};

}  // namespace

// ---- Lifecycle -------------------------------------------------------------

Runtime::Runtime(RuntimeOptions options) : Runtime(std::make_unique<Impl>(std::move(options))) {}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl& rt = *impl_;
  if (rt.options.modulePath.empty()) rt.options.modulePath = DefaultModulePath();
  if (!rt.initialFaults.empty()) rt.instrumented = true;
  rt.threadsSetting = rt.options.threads;
  rt.arena = MakeArena(rt.options.threads);

  // 1. Load: both entry points must exist before any of the module runs.
  rt.library = detail::ModuleLibrary(rt.options.modulePath);
  auto pluginDataEntry =
      reinterpret_cast<PluginDataEntryFunctionType>(rt.library.require(kPluginDataEntrySymbol));
  rt.library.require(kFilterMainSymbol);

  // 2. Registration: the module names its effect and the entry point that
  //    serves it; the commands go to that entry point.
  const int32_t registered = pluginDataEntry(&rt.registration, detail::RegistrationCallback);
  const std::string where = "cannot load effect module '" + rt.options.modulePath.string() + "': ";
  if (registered != 0)
    throw ModuleLoadError(where + "registration returned code " + std::to_string(registered));
  if (rt.registration.callCount == 0) throw ModuleLoadError(where + "it registers no effect");
  rt.filterMain =
      reinterpret_cast<FilterMainFunction>(rt.library.require(rt.registration.entryPoint.c_str()));

  // Faults for the set-up commands must be armed before the module runs.
  for (const Fault& fault : rt.initialFaults) rt.ArmFault(fault);

  // 3. Global set-up: the module loads its string table and gets its
  //    global-data block, which every later command gets back.
  {
    Command setup(rt, kCmdGlobalSetup, {});
    const int32_t code = setup.run(rt);
    if (code != 0) throw setup.failure(rt, code);
    rt.globalData = setup.out.globalData;
    rt.version = setup.out.version;
    rt.outFlags = setup.out.outFlags;
    rt.outFlags2 = setup.out.outFlags2;
    rt.threadedRendering = (setup.out.outFlags2 & kOutFlags2ThreadedRendering) != 0;
    rt.globalSetUp = true;
  }

  // 4. Parameter set-up: the registry copies each parameter the module adds;
  //    the host supplies parameter 0, the input layer. A failure here still
  //    owes the module its global set-down before the unload.
  try {
    std::vector<ParamDef> added{InputLayerDef()};
    Command setup(rt, kCmdParamsSetup, {});
    setup.context.registry = &added;
    const int32_t code = setup.run(rt);
    if (code != 0) throw setup.failure(rt, code);
    if (setup.out.numParams != static_cast<int32_t>(added.size()))
      throw ModuleError("effect module '" + rt.options.modulePath.string() +
                            "': " + CommandName(kCmdParamsSetup) + " reported " +
                            std::to_string(setup.out.numParams) + " parameters but added " +
                            std::to_string(added.size()) + " (the input layer included)",
                        kCmdParamsSetup, 0, "");
    rt.params.push_back(detail::InputLayerInfo());
    for (size_t i = 1; i < added.size(); ++i)
      rt.params.push_back(detail::DescribeParam(static_cast<int32_t>(i), added[i]));
  } catch (...) {
    globalSetdown();
    throw;
  }
  // 5. From here on: about, UI updates and renders, from any thread.
}

// 6. Global set-down, then the unload (the library is the last member of
//    Impl to go).
Runtime::~Runtime() {
  globalSetdown();
}

void Runtime::globalSetdown() noexcept {
  Impl& rt = *impl_;
  if (!rt.globalSetUp) return;
  try {
    const ParamValues defaults = this->defaults();
    Command setdown(rt, kCmdGlobalSetdown, defaults.defs());
    setdown.run(rt);  // set-down cannot fail in a way the host could act on
    rt.globalData = setdown.out.globalData;
  } catch (...) {
  }
  rt.globalSetUp = false;
}

// ---- Commands --------------------------------------------------------------

std::string Runtime::about() {
  Impl& rt = *impl_;
  const ParamValues defaults = this->defaults();
  Command about(rt, kCmdAbout, defaults.defs());
  const int32_t code = about.run(rt);
  if (code != 0) throw about.failure(rt, code);
  return std::string(about.out.message, strnlen(about.out.message, kMessageCapacity));
}

UiUpdateResult Runtime::updateUi(const ParamValues& values, int32_t command) {
  if (command != kCmdUserChangedParam && command != kCmdUpdateParamsUi)
    throw std::invalid_argument("a UI update is command 13 or 14, not " + std::to_string(command));
  validate(values);
  Impl& rt = *impl_;
  UiUpdateResult result;
  Command update(rt, command, values.defs());
  update.context.uiUpdates = &result.updates;
  const int32_t code = update.run(rt);
  if (code != 0) throw update.failure(rt, code);
  result.outFlags = update.out.outFlags;
  result.message = ShownMessage(update.out);
  return result;
}

namespace {

// The render command into `output`, its values and sizes checked but the
// request's.
int32_t RenderChecked(Runtime::Impl& rt, const ParamValues& values, const RenderRequest& request,
                      const Image& input, const PixelView& output, RowsDone rowsDone) {
  if (request.downsampleXNum <= 0 || request.downsampleXDen == 0)
    throw InvalidValueError("the downsampling factor must be positive, not " +
                            std::to_string(request.downsampleXNum) + "/" +
                            std::to_string(request.downsampleXDen));
  std::unique_lock<std::mutex> serial(rt.serialRenders, std::defer_lock);
  if (!rt.threadedRendering) serial.lock();

  Command frame(rt, kCmdRender, values.defs());
  frame.in.quality = request.quality;
  frame.in.downsampleXNum = request.downsampleXNum;
  frame.in.downsampleXDen = request.downsampleXDen;
  // The input layer is the module's to read, never to write.
  frame.defs[0].u.layer = LayerWorld{
      input.width, input.height, input.width, 0, const_cast<Pixel8*>(input.pixels.data()), nullptr};
  frame.output =
      LayerWorld{output.width, output.height, output.rowPixels, 0, output.pixels, nullptr};
  // The workers wake while the module prepares the frame, and stay awake
  // for a next frame that follows soon.
  frame.context.output = &frame.output;
  frame.context.rowsDone = rowsDone;
  const bool linger = frame.context.arena && rt.options.lingerWorkers;
  if (linger) frame.context.arena->Linger();
  const int32_t status = frame.run(rt);
  if (status == 0 && rowsDone.call != nullptr &&
      frame.context.rowsTold.load(std::memory_order_relaxed) == 0) {
    // The module filled the output without the host's iteration.
    auto tell = [&](int32_t top, int32_t bottom) { rowsDone.call(rowsDone.context, top, bottom); };
    tbb::task_arena* arena = frame.context.arena ? frame.context.arena->arena() : nullptr;
    if (arena != nullptr) {
      parallel::ForEachBand<int32_t>(0, output.height, detail::RowsPerBand(output.width), tell,
                                     arena);
    } else {
      tell(0, output.height);
    }
  }
  if (linger) frame.context.arena->Linger();
  return status;
}

}  // namespace

int32_t Runtime::render(const ParamValues& values, const RenderRequest& request, const Image& input,
                        Image& output, RowsDone rowsDone) {
  validate(values);
  if (input.width <= 0 || input.height <= 0 ||
      input.pixels.size() != static_cast<size_t>(input.width) * input.height)
    throw InvalidValueError("the input image must be non-empty with width x height pixels");
  if (output.pixels.empty() && output.width == 0 && output.height == 0)
    output = Image(input.width, input.height);
  if (output.width != input.width || output.height != input.height ||
      output.pixels.size() != input.pixels.size())
    throw InvalidValueError("the output image must have the input's size (" +
                            std::to_string(input.width) + "x" + std::to_string(input.height) + ")");
  return RenderChecked(*impl_, values, request, input,
                       PixelView{output.pixels.data(), output.width, output.height, output.width},
                       rowsDone);
}

int32_t Runtime::render(const ParamValues& values, const RenderRequest& request, const Image& input,
                        const PixelView& output, RowsDone rowsDone) {
  validate(values);
  if (input.width <= 0 || input.height <= 0 ||
      input.pixels.size() != static_cast<size_t>(input.width) * input.height)
    throw InvalidValueError("the input image must be non-empty with width x height pixels");
  if (output.width != input.width || output.height != input.height)
    throw InvalidValueError("the output image must have the input's size (" +
                            std::to_string(input.width) + "x" + std::to_string(input.height) + ")");
  if (output.pixels == nullptr || output.rowPixels < output.width)
    throw InvalidValueError("the output's rows must be at least its width apart, not " +
                            std::to_string(output.rowPixels));
  return RenderChecked(*impl_, values, request, input, output, rowsDone);
}

int32_t Runtime::rawCommand(int32_t command, const ParamValues* values) {
  Impl& rt = *impl_;
  std::vector<ParamDef> scratchRegistry{InputLayerDef()};
  std::vector<UiParamState> scratchUpdates;
  const ParamValues defaults = values ? ParamValues() : this->defaults();
  Command call(rt, command, (values ? *values : defaults).defs());
  call.context.registry = command == kCmdParamsSetup ? &scratchRegistry : nullptr;
  call.context.uiUpdates = &scratchUpdates;
  const int32_t code = call.run(rt);
  // Keep the global state in step, so that the destructor's set-down matches.
  if (code == 0 && command == kCmdGlobalSetup) {
    rt.globalData = call.out.globalData;
    rt.globalSetUp = true;
  } else if (code == 0 && command == kCmdGlobalSetdown) {
    rt.globalData = call.out.globalData;
    rt.globalSetUp = false;
  }
  return code;
}

// ---- Module facts ----------------------------------------------------------

std::filesystem::path Runtime::DefaultModulePath() {
  if (const char* fromEnvironment = std::getenv("MOSSET_MODULE");
      fromEnvironment != nullptr && *fromEnvironment != '\0')
    return fromEnvironment;
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "libmosset.so";
  // Beside the executable (the build tree), else where the package puts it.
  const auto beside = executable.parent_path() / "libmosset.so";
#ifdef MOSSET_MODULE_FROM_BIN
  if (!std::filesystem::exists(beside, ec)) {
    const auto installed = (executable.parent_path() / MOSSET_MODULE_FROM_BIN).lexically_normal();
    if (std::filesystem::exists(installed, ec)) return installed;
  }
#endif
  return beside;
}

const std::filesystem::path& Runtime::modulePath() const {
  return impl_->options.modulePath;
}
const Registration& Runtime::registration() const {
  return impl_->registration;
}
int32_t Runtime::moduleVersion() const {
  return impl_->version;
}
int32_t Runtime::outFlags() const {
  return impl_->outFlags;
}
int32_t Runtime::outFlags2() const {
  return impl_->outFlags2;
}

// ---- Threads ---------------------------------------------------------------

void Runtime::setThreads(int threads) {
  impl_->threadsSetting = threads;
  impl_->arena.store(MakeArena(threads));
}

int Runtime::threads() const {
  return impl_->Arena()->threads();
}

}  // namespace mosset::host
