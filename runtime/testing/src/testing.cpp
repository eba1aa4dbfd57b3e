// The test-only controls of the stand-in host, on the runtime's own state.
#include "mosset/runtime/testing.h"

#include <iterator>
#include <stdexcept>

#include "runtime_impl.h"

namespace mosset::host {

namespace {

std::unique_ptr<Runtime::Impl> TestImpl(TestRuntimeOptions options) {
  // The cast copies just the RuntimeOptions part. The test-only fields stay in options and are
  // carried over one by one below, so a new one needs its own line here.
  auto impl = std::make_unique<Runtime::Impl>(static_cast<RuntimeOptions>(options));
  impl->initialFaults = std::move(options.initialFaults);
  impl->withoutBasicSuite = options.withoutBasicSuite;
  impl->grantNoSuites = options.grantNoSuites;
  impl->instrumented = options.instrumented;
  return impl;
}

}  // namespace

// The base class receives an Impl whose test settings are already in place, so faults meant for
// the module's first commands are there from the start.
TestRuntime::TestRuntime(TestRuntimeOptions options) : Runtime(TestImpl(std::move(options))) {}

std::string TestRuntime::fetchString(int32_t index) const {
  // With no table loaded the handle is null and the lookup returns null too, so both failures meet
  // in the check below, which loads the handle again to pick the message.
  const char* text = detail::StringTableText(impl().moduleTable.load(), index);
  if (text == nullptr)
    throw std::out_of_range(impl().moduleTable.load() == nullptr
                                ? "the module's string table is not loaded"
                                : "the module's string table has no entry " +
                                      std::to_string(index));
  // Returns a copy, which stays valid after the table is released.
  return text;
}

// ---- Fault injection and accounting ----------------------------------------

void TestRuntime::armFault(const Fault& fault) {
  impl().ArmFault(fault);
}

void TestRuntime::clearFaults() {
  // Zero means disarmed. Call counts and the instrumented setting are left as they are.
  for (auto& countdown : impl().faultCountdown) countdown.store(0, std::memory_order_relaxed);
}

uint64_t TestRuntime::callCount(Service service) const {
  // A negative enum value turns into a huge index here, so one upper bound check covers both ends.
  const auto s = static_cast<size_t>(service);
  if (s >= Runtime::Impl::kServices) throw std::invalid_argument("callCount: no such service");
  return impl().calls[s].load(std::memory_order_relaxed);
}

void TestRuntime::resetCallCounts() {
  for (auto& count : impl().calls) count.store(0, std::memory_order_relaxed);
}

LiveResources TestRuntime::live() const {
  // The four counters are loaded one after another, so the result is a consistent snapshot only
  // while no service is running.
  return LiveResources{impl().liveHandles.load(), impl().liveWorlds.load(),
                       impl().liveSuites.load(), impl().liveTables.load()};
}

std::string_view ServiceName(Service service) {
  static constexpr std::string_view kNames[] = {
      "addParam", "loadStrings", "fetchString",  "releaseStrings", "subpixelSample", "copyWorld",
      "iterate8", "newWorld",    "disposeWorld", "newHandle",      "disposeHandle",  "squareRoot",
      "format",   "copyText",    "acquireSuite", "releaseSuite",   "updateParamUi",
  };
  // Catches a service added without a name, but not a wrong order: names must follow the enum by
  // hand.
  static_assert(std::size(kNames) == static_cast<size_t>(Service::kCount));
  const auto s = static_cast<size_t>(service);
  return s < std::size(kNames) ? kNames[s] : std::string_view("unknown service");
}

}  // namespace mosset::host
