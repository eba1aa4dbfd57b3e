// What only tests (and the fuzzers) reach in the stand-in host: fault
// injection, call counting, live-resource accounting, raw commands and the
// module's string table. Target mosset_runtime_testing; no front end or
// library may link it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mosset/runtime/runtime.h"

namespace mosset::host {

// Every host service the module can reach, for counting and fault injection.
enum class Service : int {
  kAddParam,
  kLoadStrings,
  kFetchString,
  kReleaseStrings,
  kSubpixelSample,
  kCopyWorld,
  kIterate8,
  kNewWorld,
  kDisposeWorld,
  kNewHandle,
  kDisposeHandle,
  kSquareRoot,
  kFormat,
  kCopyText,
  kAcquireSuite,
  kReleaseSuite,
  kUpdateParamUi,
  kCount
};
std::string_view ServiceName(Service service);

// Makes a service fail on its Nth call (1-based, counted from the moment the
// fault is armed). Services that return a pointer return null instead of an
// error code; kAcquireSuite with failCode 0 grants nothing (slot stays null).
// A failed call has no other effect, except that disposers (dispose world
// and handle, release strings and suite) still free what they are given and
// only report the failure, so fault tests leak nothing. The square root
// returns NaN.
// One fault per service; arming again replaces it, nthCall 0 disarms.
struct Fault {
  Service service = Service::kCount;
  uint64_t nthCall = 0;
  int32_t failCode = kErrHostInternal;
};

// Live resources the module holds through the host, for leak checks.
struct LiveResources {
  int64_t handles = 0;
  int64_t worlds = 0;
  int64_t suites = 0;
  int64_t stringTables = 0;
};

struct TestRuntimeOptions : RuntimeOptions {
  // Faults armed before the module is first called (global set-up, parameter
  // set-up), for tests of those commands.
  std::vector<Fault> initialFaults;
  // Leave out the basic-suite table from HostInData.
  bool withoutBasicSuite = false;
  // Grant no suites: acquire succeeds but leaves the slot null.
  bool grantNoSuites = false;
  // Count every service call and honour armed faults. Off by default, so the
  // per-pixel services (square root, sampling) cost no more than a call.
  // Arming a fault (here or with armFault) turns it on.
  bool instrumented = false;
};

// A Runtime with the test-only controls.
class TestRuntime : public Runtime {
 public:
  explicit TestRuntime(TestRuntimeOptions options);

  void armFault(const Fault& fault);
  void clearFaults();
  uint64_t callCount(Service service) const;
  void resetCallCounts();
  LiveResources live() const;

  // Runs any command with the runtime's records: values default to
  // defaults(), and are not validated. A successful kCmdGlobalSetup or
  // kCmdGlobalSetdown updates the runtime's global data, so the destructor's
  // set-down stays balanced.
  int32_t command(int32_t command, const ParamValues* values = nullptr) {
    return rawCommand(command, values);
  }

  // The text of a string-table entry as the service hands it out. Throws
  // std::out_of_range for an index the table does not have.
  std::string fetchString(int32_t index) const;
};

}  // namespace mosset::host
