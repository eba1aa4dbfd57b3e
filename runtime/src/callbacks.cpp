// The host's callbacks as the module sees them. Every one is a C function
// that returns an error code (or null): no exception may leave through one
// into the module, so the ones that can allocate catch everything.
//
// A callback finds its runtime through the effect reference (the command's
// CallContext) where it gets one, and otherwise through the thread's current
// call, which the runtime sets around each command and in each band of the
// pixel iteration.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "runtime_impl.h"

namespace mosset::host::detail {

namespace {

Runtime::Impl* CurrentImpl() noexcept {
  CallContext* context = CurrentCall();
  return context ? context->impl : nullptr;
}

// For services that are not on the per-pixel path: counts the call and
// reports an armed fault when the runtime is instrumented.
bool Faulted(Runtime::Impl* impl, Service service, int32_t* code) noexcept {
  return impl != nullptr && impl->Instrumented() && impl->Trip(service, code);
}

// Catches what a service may throw (allocation, mostly) and turns it into
// the host's codes.
template <class Body>
int32_t Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return kErrHostInternal;
  }
}

bool IsKnownParamKind(int32_t kind) {
  switch (kind) {
    case kParamIntSlider:
    case kParamFixedSlider:
    case kParamAngle:
    case kParamCheckbox:
    case kParamPoint:
    case kParamPopup:
    case kParamGroupStart:
    case kParamGroupEnd:
      return true;
    default:
      return false;
  }
}

// ---- Parameter add ---------------------------------------------------------

int32_t AddParam(EffectRef ref, int32_t index, const ParamDef* def) noexcept {
  CallContext* context = ContextOf(ref);
  if (context == nullptr) return kErrHostBadParameter;
  int32_t code = 0;
  if (Faulted(context->impl, Service::kAddParam, &code)) return code;
  // Parameters can be added only while the module sets them up.
  if (context->registry == nullptr || def == nullptr) return kErrHostBadParameter;
  const auto position = static_cast<int32_t>(context->registry->size());
  if (index != -1 && index != position) return kErrHostBadParameter;
  if (!IsKnownParamKind(def->kind)) return kErrHostBadParameter;
  return Guarded([&]() -> int32_t {
    ParamDef copy = *def;
    copy.name[kParamNameCapacity - 1] = '\0';
    context->registry->push_back(copy);
    return kErrNone;
  });
}

// ---- String service --------------------------------------------------------

int32_t LoadStrings(void* slot, int32_t code) noexcept {
  CallContext* context = CurrentCall();
  Runtime::Impl* impl = context ? context->impl : nullptr;
  int32_t failure = 0;
  if (Faulted(impl, Service::kLoadStrings, &failure)) return failure;
  if (slot == nullptr || code != kStringTableLoadCode) return kErrHostBadParameter;
  return Guarded([&]() -> int32_t {
    int32_t error = kErrNone;
    auto table = ParseStringTable(*static_cast<const StringTableDescriptor* const*>(slot),
                                  CurrentYear(), &error);
    if (!table) return error;
    table->owner = impl;
    if (impl != nullptr) {
      impl->liveTables.fetch_add(1, std::memory_order_relaxed);
      // The table of global set-up is the one the runtime reads texts from.
      if (context->command == kCmdGlobalSetup) {
        StringTable* none = nullptr;
        impl->moduleTable.compare_exchange_strong(none, table.get());
      }
    }
    *static_cast<void**>(slot) = table.release();
    return kErrNone;
  });
}

const char* FetchString(void* table, int32_t index, int32_t, int32_t) noexcept {
  int32_t code = 0;
  if (Faulted(CurrentImpl(), Service::kFetchString, &code)) return nullptr;
  return StringTableText(table, index);
}

void ReleaseStrings(void* slot) noexcept {
  int32_t code = 0;
  Faulted(CurrentImpl(), Service::kReleaseStrings, &code);  // a release frees all the same
  if (slot == nullptr) return;
  StringTable* table = StringTableFromHandle(*static_cast<void**>(slot));
  if (table == nullptr) return;
  if (auto* owner = static_cast<Runtime::Impl*>(table->owner)) {
    owner->liveTables.fetch_sub(1, std::memory_order_relaxed);
    StringTable* expected = table;
    owner->moduleTable.compare_exchange_strong(expected, nullptr);
  }
  table->magic = 0;  // a second release of the same handle is refused
  delete table;
  *static_cast<void**>(slot) = nullptr;
}

// ---- Utility callbacks -----------------------------------------------------
// Instrumented is a template argument so that the plain table's per-pixel
// services (sampling, square root) are nothing but the service itself.

// The arena a parallel service of the command runs on (null: the calling
// thread), its lingering workers released for the work.
tbb::task_arena* ArenaOf(CallContext* context) noexcept {
  if (!context->arena) return nullptr;
  context->arena->Release();
  return context->arena->arena();
}

template <bool Instrumented>
int32_t SampleCb(EffectRef ref, int32_t x, int32_t y, const SampleRecord* params,
                 Pixel8* out) noexcept {
  if constexpr (Instrumented) {
    int32_t code = 0;
    CallContext* context = ContextOf(ref);
    if (context != nullptr && context->impl->Trip(Service::kSubpixelSample, &code)) return code;
  }
  return SubpixelSample(x, y, params, out);
}

template <bool Instrumented>
int32_t CopyWorldCb(EffectRef ref, LayerWorld* source, LayerWorld* target,
                    const HostRect* sourceRect, const HostRect* targetRect) noexcept {
  CallContext* context = ContextOf(ref);
  if (context == nullptr) return kErrHostBadParameter;
  if constexpr (Instrumented) {
    int32_t code = 0;
    if (context->impl->Trip(Service::kCopyWorld, &code)) return code;
  }
  return Guarded([&]() -> int32_t {
    return ScaleWorld(source, target, sourceRect, targetRect, ArenaOf(context));
  });
}

template <bool Instrumented>
int32_t Iterate8Cb(HostInData* inData, int32_t /*progressBase*/, int32_t /*progressFinal*/,
                   LayerWorld* source, const HostRect* area, void* refcon, PixelFunction8 function,
                   LayerWorld* target) noexcept {
  CallContext* context = inData ? ContextOf(inData->effectRef) : nullptr;
  if (context == nullptr) return kErrHostBadParameter;
  if constexpr (Instrumented) {
    int32_t code = 0;
    if (context->impl->Trip(Service::kIterate8, &code)) return code;
  }
  return IteratePixels8(ArenaOf(context), source, area, refcon, function, target, context);
}

template <bool Instrumented>
int32_t NewWorldCb(EffectRef ref, int32_t width, int32_t height, int32_t flags,
                   LayerWorld* world) noexcept {
  CallContext* context = ContextOf(ref);
  if (context == nullptr) return kErrHostBadParameter;
  if constexpr (Instrumented) {
    int32_t code = 0;
    if (context->impl->Trip(Service::kNewWorld, &code)) return code;
  }
  const int32_t status =
      AllocateWorld(width, height, flags, world, context->impl, &context->impl->worldCache);
  if (status == kErrNone) context->impl->liveWorlds.fetch_add(1, std::memory_order_relaxed);
  return status;
}

// Disposers free what they are given even when a fault is armed: the fault
// changes only what they report, so a test of the module's handling of a
// failed dispose leaks nothing.
template <bool Instrumented>
int32_t DisposeWorldCb(EffectRef ref, LayerWorld* world) noexcept {
  int32_t fault = 0;
  bool faulted = false;
  if constexpr (Instrumented) {
    CallContext* context = ContextOf(ref);
    faulted = context != nullptr && context->impl->Trip(Service::kDisposeWorld, &fault);
  }
  void* owner = nullptr;
  const int32_t status = FreeWorld(world, &owner);
  if (status == kErrNone && owner != nullptr)
    static_cast<Runtime::Impl*>(owner)->liveWorlds.fetch_sub(1, std::memory_order_relaxed);
  return faulted ? fault : status;
}

template <bool Instrumented>
MemHandle NewHandleCb(uint64_t size) noexcept {
  Runtime::Impl* impl = CurrentImpl();
  if constexpr (Instrumented) {
    int32_t code = 0;
    if (impl != nullptr && impl->Trip(Service::kNewHandle, &code)) return nullptr;
  }
  MemHandle handle = AllocateHandle(size, impl);
  if (handle != nullptr && impl != nullptr)
    impl->liveHandles.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

template <bool Instrumented>
void DisposeHandleCb(MemHandle handle) noexcept {
  if constexpr (Instrumented) {
    int32_t code = 0;
    Runtime::Impl* impl = CurrentImpl();
    if (impl != nullptr) impl->Trip(Service::kDisposeHandle, &code);  // frees all the same
  }
  void* owner = nullptr;
  if (FreeHandle(handle, &owner) && owner != nullptr)
    static_cast<Runtime::Impl*>(owner)->liveHandles.fetch_sub(1, std::memory_order_relaxed);
}

template <bool Instrumented>
double SquareRootCb(double value) noexcept {
  if constexpr (Instrumented) {
    int32_t code = 0;
    Runtime::Impl* impl = CurrentImpl();
    if (impl != nullptr && impl->Trip(Service::kSquareRoot, &code))
      return std::numeric_limits<double>::quiet_NaN();
  }
  return std::sqrt(value);
}

template <bool Instrumented>
int32_t FormatCb(char* target, size_t capacity, const char* format, const int32_t* values,
                 int32_t valueCount) noexcept {
  if constexpr (Instrumented) {
    int32_t code = 0;
    Runtime::Impl* impl = CurrentImpl();
    if (impl != nullptr && impl->Trip(Service::kFormat, &code)) return code;
  }
  return FormatText(target, capacity, format, values, valueCount);
}

template <bool Instrumented>
int32_t CopyTextCb(char* target, size_t capacity, const char* source) noexcept {
  if constexpr (Instrumented) {
    int32_t code = 0;
    Runtime::Impl* impl = CurrentImpl();
    if (impl != nullptr && impl->Trip(Service::kCopyText, &code)) return code;
  }
  return CopyText(target, capacity, source);
}

template <bool Instrumented>
constexpr UtilityCallbacks MakeUtilityTable() {
  return UtilityCallbacks{
      SampleCb<Instrumented>,        CopyWorldCb<Instrumented>,    Iterate8Cb<Instrumented>,
      NewWorldCb<Instrumented>,      DisposeWorldCb<Instrumented>, NewHandleCb<Instrumented>,
      DisposeHandleCb<Instrumented>, SquareRootCb<Instrumented>,   FormatCb<Instrumented>,
      CopyTextCb<Instrumented>,
  };
}

constexpr UtilityCallbacks kPlainUtilities = MakeUtilityTable<false>();
constexpr UtilityCallbacks kInstrumentedUtilities = MakeUtilityTable<true>();

// ---- Suites ----------------------------------------------------------------

int32_t UpdateParamUi(EffectRef ref, int32_t index, const ParamDef* def) noexcept {
  CallContext* context = ContextOf(ref);
  if (context == nullptr) return kErrHostBadParameter;
  int32_t code = 0;
  if (Faulted(context->impl, Service::kUpdateParamUi, &code)) return code;
  if (def == nullptr || index < 0 || index >= context->paramCount) return kErrHostBadParameter;
  if (context->uiUpdates == nullptr) return kErrNone;
  return Guarded([&]() -> int32_t {
    context->uiUpdates->push_back(UiParamState{
        index, def->uiFlags, std::string(def->name, strnlen(def->name, kParamNameCapacity))});
    return kErrNone;
  });
}

constexpr ParamUtilsSuite3 kParamUtilsSuite{UpdateParamUi};

bool IsParamUtilsSuite(const char* name, int32_t version) {
  return name != nullptr && std::strcmp(name, kParamUtilsSuiteName) == 0 &&
         version == kParamUtilsSuiteVersion;
}

// The row iteration counts as the pixel iteration: the same service in
// another form, with the same faults.
template <bool Instrumented>
int32_t IterateRows8Cb(HostInData* inData, int32_t /*progressBase*/, int32_t /*progressFinal*/,
                       LayerWorld* source, const HostRect* area, void* refcon,
                       RowFunction8 function, LayerWorld* target) noexcept {
  CallContext* context = inData ? ContextOf(inData->effectRef) : nullptr;
  if (context == nullptr) return kErrHostBadParameter;
  if constexpr (Instrumented) {
    int32_t code = 0;
    if (context->impl->Trip(Service::kIterate8, &code)) return code;
  }
  return IterateRows8(ArenaOf(context), source, area, refcon, function, target, context);
}

constexpr RowIterationSuite1 kPlainRowSuite{IterateRows8Cb<false>};
constexpr RowIterationSuite1 kInstrumentedRowSuite{IterateRows8Cb<true>};

bool IsRowIterationSuite(const char* name, int32_t version) {
  return name != nullptr && std::strcmp(name, kRowIterationSuiteName) == 0 &&
         version == kRowIterationSuiteVersion;
}

// The suite granted for name and version, or null for one this host lacks.
const void* SuiteFor(const char* name, int32_t version, const Runtime::Impl* impl) {
  if (IsParamUtilsSuite(name, version)) return &kParamUtilsSuite;
  if (IsRowIterationSuite(name, version) &&
      !(impl != nullptr && impl->options.withholdRowIteration)) {
    if (impl != nullptr && impl->Instrumented()) return &kInstrumentedRowSuite;
    return &kPlainRowSuite;
  }
  return nullptr;
}

int32_t AcquireSuite(const char* name, int32_t version, const void** suite) noexcept {
  CallContext* context = CurrentCall();
  Runtime::Impl* impl = context ? context->impl : nullptr;
  int32_t code = 0;
  // An armed fault with code 0 grants nothing but reports success.
  if (Faulted(impl, Service::kAcquireSuite, &code)) return code;
  const void* granted = SuiteFor(name, version, impl);
  if (suite == nullptr || granted == nullptr) return kErrHostBadParameter;
  if (impl != nullptr && impl->grantNoSuites) return kErrNone;
  *suite = granted;
  if (context != nullptr) {
    ++context->suitesHeld;
    impl->liveSuites.fetch_add(1, std::memory_order_relaxed);
  }
  return kErrNone;
}

int32_t ReleaseSuite(const char* name, int32_t version) noexcept {
  CallContext* context = CurrentCall();
  Runtime::Impl* impl = context ? context->impl : nullptr;
  int32_t fault = 0;
  const bool faulted = Faulted(impl, Service::kReleaseSuite, &fault);
  if (SuiteFor(name, version, impl) == nullptr) return faulted ? fault : kErrHostBadParameter;
  // A release without a grant (the module releases also after a failed
  // acquire) balances nothing.
  if (context != nullptr && context->suitesHeld > 0) {
    --context->suitesHeld;
    impl->liveSuites.fetch_sub(1, std::memory_order_relaxed);
  }
  return faulted ? fault : kErrNone;
}

constexpr BasicSuite kBasicSuite{AcquireSuite, ReleaseSuite};

}  // namespace

const UtilityCallbacks* UtilityTable(bool instrumented) noexcept {
  return instrumented ? &kInstrumentedUtilities : &kPlainUtilities;
}

const BasicSuite* BasicSuiteTable() noexcept {
  return &kBasicSuite;
}

void FillHostCallbacks(HostInData* in) noexcept {
  in->addParam = AddParam;
  in->loadStrings = LoadStrings;
  in->fetchString = FetchString;
  in->releaseStrings = ReleaseStrings;
}

int32_t RegistrationCallback(void* hostContext, const char* nameKey, const char* matchName,
                             const char* categoryKey, const char* entryPoint, int32_t kind,
                             int32_t opaque1, int32_t opaque2, int32_t reserved) {
  auto* registration = static_cast<Registration*>(hostContext);
  if (registration == nullptr) return kErrHostBadParameter;
  return Guarded([&]() -> int32_t {
    // The first entry is the effect; later ones are counted, not kept.
    if (registration->callCount++ == 0) {
      auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
      registration->nameKey = text(nameKey);
      registration->matchName = text(matchName);
      registration->categoryKey = text(categoryKey);
      registration->entryPoint = text(entryPoint);
      registration->kind = kind;
      registration->opaque1 = opaque1;
      registration->opaque2 = opaque2;
      registration->reserved = reserved;
    }
    return kErrNone;
  });
}

}  // namespace mosset::host::detail
