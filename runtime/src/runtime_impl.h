// Runtime's state and the records of one command, shared by the lifecycle
// code (runtime.cpp), the callback tables (callbacks.cpp) and the registry
// (registry.cpp).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_library.h"
#include "mosset/runtime/runtime.h"
#include "mosset/runtime/testing.h"
#include "services.h"
#include "worker_arena.h"

namespace mosset::host {

namespace detail {

// The records of one command. The effect reference handed to the module is
// the address of its CallContext, so every callback finds the command it
// serves, and through it the runtime, without shared mutable state: each
// command, and so each of several concurrent renders, has its own.
struct CallContext {
  static constexpr uint64_t kMagic = 0x4D43414C4C435458ull;
  uint64_t magic = kMagic;
  Runtime::Impl* impl = nullptr;
  int32_t command = -1;
  // The workers of the pixel iteration; null runs it on the calling thread
  // (modules that do not declare threaded rendering).
  std::shared_ptr<WorkerArena> arena;
  // Parameter set-up: the parameters the module adds.
  std::vector<ParamDef>* registry = nullptr;
  // UI updates: what the module sends, in call order.
  std::vector<UiParamState>* uiUpdates = nullptr;
  // The length of the parameter list of this command, for index checks.
  int32_t paramCount = 0;
  // Suites granted within this command and not yet released.
  int64_t suitesHeld = 0;
  // Render: the output world, whose filled rows the iteration tells, and
  // the number of rows told.
  const LayerWorld* output = nullptr;
  RowsDone rowsDone;
  std::atomic<int64_t> rowsTold{0};
};

// The CallContext behind an effect reference, or null for a foreign one.
inline CallContext* ContextOf(EffectRef ref) noexcept {
  auto* context = static_cast<CallContext*>(ref);
  return context != nullptr && context->magic == CallContext::kMagic ? context : nullptr;
}

// The host's callback tables. The plain utility table calls the services
// directly; the instrumented one counts calls and honours armed faults.
const UtilityCallbacks* UtilityTable(bool instrumented) noexcept;
const BasicSuite* BasicSuiteTable() noexcept;
// Fills the callbacks of an in record (parameter add, string service).
void FillHostCallbacks(HostInData* in) noexcept;
int32_t RegistrationCallback(void* hostContext, const char* nameKey, const char* matchName,
                             const char* categoryKey, const char* entryPoint, int32_t kind,
                             int32_t opaque1, int32_t opaque2, int32_t reserved);

// The registry's copy of one added parameter, with its texts read out.
ParamInfo DescribeParam(int32_t index, const ParamDef& def);
ParamInfo InputLayerInfo();
// A parameter as validation messages name it, in single quotes: its name,
// its label for a checkbox named with blanks, else its position. (The
// command's DisplayName is the bare name people type.)
std::string QuotedNameForMessages(const ParamInfo& info);

}  // namespace detail

struct Runtime::Impl {
  explicit Impl(RuntimeOptions opts) : options(std::move(opts)) {}

  // True when the call is to fail; code then holds the armed failure code.
  // Counts the call. Only instrumented runtimes call this.
  bool Trip(Service service, int32_t* code) noexcept {
    const auto s = static_cast<size_t>(service);
    calls[s].fetch_add(1, std::memory_order_relaxed);
    uint64_t remaining = faultCountdown[s].load(std::memory_order_relaxed);
    while (remaining != 0) {
      if (faultCountdown[s].compare_exchange_weak(remaining, remaining - 1,
                                                  std::memory_order_relaxed)) {
        if (remaining == 1) {
          *code = faultCode[s].load(std::memory_order_relaxed);
          return true;
        }
        return false;
      }
    }
    return false;
  }
  bool Instrumented() const noexcept { return instrumented.load(std::memory_order_relaxed); }
  void ArmFault(const Fault& fault) {
    const auto s = static_cast<size_t>(fault.service);
    if (s >= kServices) throw std::invalid_argument("armFault: no such service");
    faultCode[s].store(fault.failCode, std::memory_order_relaxed);
    faultCountdown[s].store(fault.nthCall, std::memory_order_relaxed);
    instrumented.store(true, std::memory_order_relaxed);
  }

  std::shared_ptr<detail::WorkerArena> Arena() const { return arena.load(); }

  RuntimeOptions options;
  // Declared first so that it is destroyed last: nothing of the module may
  // run once it is unloaded.
  detail::ModuleLibrary library;
  FilterMainFunction filterMain = nullptr;
  Registration registration;
  std::vector<ParamInfo> params;

  // What global set-up left: the global-data handle that every later command
  // gets back, and the declarations of the out records.
  MemHandle globalData = nullptr;
  bool globalSetUp = false;
  int32_t version = 0;
  int32_t outFlags = 0;
  int32_t outFlags2 = 0;
  bool threadedRendering = false;
  // Serialises renders of a module that does not declare threaded rendering.
  std::mutex serialRenders;

  int threadsSetting = 0;
  // Replaced whole by setThreads; a running render keeps the arena it took.
  std::atomic<std::shared_ptr<detail::WorkerArena>> arena;

  // Test controls (TestRuntime), set before the module first runs.
  std::vector<Fault> initialFaults;
  bool withoutBasicSuite = false;
  bool grantNoSuites = false;
  std::atomic<bool> instrumented{false};
  static constexpr size_t kServices = static_cast<size_t>(Service::kCount);
  std::array<std::atomic<uint64_t>, kServices> calls{};
  std::array<std::atomic<uint64_t>, kServices> faultCountdown{};
  std::array<std::atomic<int32_t>, kServices> faultCode{};

  detail::WorldCache worldCache;
  std::atomic<int64_t> liveHandles{0};
  std::atomic<int64_t> liveWorlds{0};
  std::atomic<int64_t> liveSuites{0};
  std::atomic<int64_t> liveTables{0};
  // The table the module loaded at global set-up, for fetchString().
  std::atomic<detail::StringTable*> moduleTable{nullptr};
};

}  // namespace mosset::host
