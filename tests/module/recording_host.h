// A minimal host for tests of the module's side of the contract: it loads the
// real libmosset.so with the dynamic loader, serves every callback itself and
// records each call, so a test can check the exact sequence the module makes
// and make any call fail.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mosset/contract/host_contract.h"
#include "render/render_context.h"

#ifndef MOSSET_TEST_MODULE_PATH
#error "MOSSET_TEST_MODULE_PATH must name the built module"
#endif

namespace mosset::testing {

// The callbacks are plain function pointers made from lambdas without captures, so they reach
// their host through the static current_. That allows one active host at a time: constructing
// another redirects the callbacks to it, and destroying any host leaves none current. Callbacks
// pass through Record, except squareRoot, and those that return its result can be made to fail
// with FailOn.
class RecordingHost {
 public:
  struct Call {
    std::string service;
    std::vector<int64_t> args;
    std::string text;
  };

  RecordingHost() {
    library_ = dlopen(MOSSET_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error(dlerror());
    filterMain = reinterpret_cast<FilterMainFunction>(dlsym(library_, kFilterMainSymbol));
    pluginDataEntry =
        reinterpret_cast<PluginDataEntryFunctionType>(dlsym(library_, kPluginDataEntrySymbol));
    current_ = this;

    utils.subpixelSample = [](EffectRef, int32_t x, int32_t y, const SampleRecord* rec,
                              Pixel8* out) -> int32_t {
      // A fault returns before the output is touched, as in the other callbacks that can fail.
      if (int32_t e = Current().Record("sample", {x, y})) return e;
      const LayerWorld* w = rec->sourceWorld;
      // Coordinates are 16.16 fixed point and the fraction is dropped, so 0x28000, or 2.5, reads
      // column 2. Positions past the last row or column read the last one.
      const int32_t px = std::min(x >> 16, w->width - 1), py = std::min(y >> 16, w->height - 1);
      *out = w->data[static_cast<size_t>(py) * w->rowPixels + px];
      return 0;
    };
    utils.copyWorld = [](EffectRef, LayerWorld* src, LayerWorld* dst, const HostRect*,
                         const HostRect*) -> int32_t {
      if (int32_t e =
              Current().Record("copyWorld", {src->width, src->height, dst->width, dst->height})) {
        return e;
      }
      for (int32_t y = 0; y < dst->height; ++y) {
        for (int32_t x = 0; x < dst->width; ++x) {
          // Scales by nearest neighbour and ignores both rectangles: from 4 rows to 2, row 1 reads
          // source row 1 * 4 / 2 = 2.
          dst->data[static_cast<size_t>(y) * dst->rowPixels + x] =
              src->data[static_cast<size_t>(y * src->height / dst->height) * src->rowPixels +
                        x * src->width / dst->width];
        }
      }
      return 0;
    };
    utils.iterate8 = [](HostInData*, int32_t base, int32_t final, LayerWorld* src,
                        const HostRect* area, void* refcon, PixelFunction8 fn,
                        LayerWorld* dst) -> int32_t {
      RecordingHost& host = Current();
      // The refcon must be a CellRenderContext. It is copied before a fault can return, so a test
      // can examine it even when the iteration was made to fail.
      host.iteratedContext =
          std::make_unique<CellRenderContext>(*static_cast<const CellRenderContext*>(refcon));
      if (int32_t e = host.Record("iterate8", {base, final, area != nullptr})) return e;
      // The whole destination is visited in row order, whatever base, final and area say, and the
      // first pixel error stops the loop.
      for (int32_t y = 0; y < dst->height; ++y) {
        for (int32_t x = 0; x < dst->width; ++x) {
          Pixel8* in = &src->data[static_cast<size_t>(y) * src->rowPixels + x];
          Pixel8* out = &dst->data[static_cast<size_t>(y) * dst->rowPixels + x];
          if (int32_t e = fn(refcon, x, y, in, out)) return e;
        }
      }
      return 0;
    };
    utils.newWorld = [](EffectRef, int32_t w, int32_t h, int32_t flags,
                        LayerWorld* world) -> int32_t {
      if (int32_t e = Current().Record("newWorld", {w, h, flags})) return e;
      auto pixels = std::make_unique<Pixel8[]>(static_cast<size_t>(w) * h);
      std::memset(world, 0, sizeof *world);
      world->width = w;
      world->height = h;
      world->rowPixels = w;
      world->data = pixels.get();
      // The host owns the pixels, keyed by their address, until disposeWorld erases the entry.
      // They start zeroed, and rows have no padding.
      Current().worlds_[world->data] = std::move(pixels);
      return 0;
    };
    utils.disposeWorld = [](EffectRef, LayerWorld* world) -> int32_t {
      // After an injected failure the world stays allocated and LiveWorlds still counts it.
      if (int32_t e = Current().Record("disposeWorld", {world->width, world->height})) return e;
      Current().worlds_.erase(world->data);
      return 0;
    };
    utils.newHandle = [](uint64_t size) -> MemHandle {
      // This service has no error code to return, so any fault turns into a null handle.
      if (Current().Record("newHandle", {static_cast<int64_t>(size)})) return nullptr;
      auto* block = new void*;
      *block = std::calloc(1, size);
      Current().liveHandles++;
      Current().handles_.insert(block);
      return block;
    };
    utils.disposeHandle = [](MemHandle handle) {
      Current().Record("disposeHandle", {});
      // Forget the handle before freeing it: a freed pointer is not a key.
      Current().handles_.erase(handle);
      Current().liveHandles--;
      // The block is freed before the handle, because the handle holds the only pointer to it.
      std::free(*handle);
      delete handle;
    };
    utils.squareRoot = [](double v) { return std::sqrt(v); };
    utils.format = [](char* target, size_t capacity, const char* format, const int32_t* values,
                      int32_t count) -> int32_t {
      std::vector<int64_t> args;
      for (int32_t i = 0; i < count; ++i) args.push_back(values[i]);
      // The result of Record is dropped, so FailOn has no effect on this service. The format is
      // stored and copied without filling in the values.
      Current().Record("format", args, format ? format : "");
      std::snprintf(target, capacity, "%s", format ? format : "");
      return 0;
    };
    utils.copyText = [](char* target, size_t capacity, const char* source) -> int32_t {
      Current().Record("copyText", {static_cast<int64_t>(capacity)}, source ? source : "");
      std::snprintf(target, capacity, "%s", source ? source : "");
      return 0;
    };
    basic.acquireSuite = [](const char* name, int32_t version, const void** slot) -> int32_t {
      RecordingHost& host = Current();
      if (int32_t e = host.Record("acquireSuite", {version}, name)) return e;
      // Any other suite name also returns 0 with the slot untouched.
      if (host.grantSuite && std::strcmp(name, kParamUtilsSuiteName) == 0) {
        *slot = &host.paramUtils;
      }
      return 0;
    };
    basic.releaseSuite = [](const char* name, int32_t version) -> int32_t {
      Current().Record("releaseSuite", {version}, name);
      return 0;
    };
    paramUtils.updateParamUi = [](EffectRef, int32_t index, const ParamDef* def) -> int32_t {
      Current().Record("updateParamUi", {index, def->uiFlags}, def->name);
      Current().uiRecords.push_back(*def);
      return 0;
    };

    in.addParam = [](EffectRef, int32_t index, const ParamDef* def) -> int32_t {
      if (int32_t e = Current().Record("addParam", {index, def->id})) return e;
      Current().added.push_back(*def);
      return 0;
    };
    in.loadStrings = [](void* slot, int32_t code) -> int32_t {
      RecordingHost& host = Current();
      // The slot works both ways: it arrives holding the descriptor, and on success leaves holding
      // the table handle. After a fault it still holds the descriptor, which releaseStrings can
      // tell apart.
      auto* descriptor = *static_cast<const StringTableDescriptor**>(slot);
      host.loadedDescriptor = descriptor;
      if (int32_t e = host.Record("loadStrings", {code})) return e;
      *static_cast<void**>(slot) = &host.tableHandle;
      return 0;
    };
    in.fetchString = [](void* table, int32_t index, int32_t a, int32_t b) -> const char* {
      RecordingHost& host = Current();
      host.Record("fetchString", {index, a, b, table == &host.tableHandle});
      // Returns the text after the first equals sign, so entry 3 gives "Invert". The index must
      // not be that of the terminator, whose text is null.
      const char* text = host.loadedDescriptor->entries[index].text;
      const char* equals = std::strchr(text, '=');
      return equals ? equals + 1 : text;
    };
    in.releaseStrings = [](void* slot) {
      RecordingHost& host = Current();
      host.Record("releaseStrings", {*static_cast<void**>(slot) == &host.tableHandle});
    };
    // These pointers lead into this object, so it must stay alive and in place while the module
    // uses them.
    in.utils = &utils;
    in.effectRef = this;
    in.quality = 1;
    in.downsampleXNum = 1;
    in.downsampleXDen = 1;
    in.basicSuite = &basic;
  }

  ~RecordingHost() {
    // Global data a test left set up (no set-down) is freed here.
    for (MemHandle handle : handles_) {
      std::free(*handle);
      delete handle;
    }
    current_ = nullptr;
    if (library_) dlclose(library_);
  }

  static RecordingHost& Current() { return *current_; }

  // Makes the nth (1-based) call of a service fail with code from now on.
  void FailOn(const std::string& service, int nth, int32_t code = 77) {
    faults_[service] = {nth, code};
  }

  // Counts run from the construction of the host, and clearing calls does not reset them. After
  // Start, addParam stands at 18, so the next one is number 19. Only the call whose number matches
  // fails; later ones succeed again.
  int32_t Record(const std::string& service, std::vector<int64_t> args, std::string text = {}) {
    calls.push_back({service, std::move(args), std::move(text)});
    int& seen = counts_[service];
    ++seen;
    auto fault = faults_.find(service);
    if (fault != faults_.end() && fault->second.first == seen) return fault->second.second;
    return 0;
  }

  // Looks at the recorded list, so unlike the fault counter it starts again when a test clears
  // calls.
  int Count(const std::string& service) const {
    int n = 0;
    for (const Call& c : calls) n += c.service == service;
    return n;
  }
  std::vector<std::string> Sequence() const {
    std::vector<std::string> names;
    for (const Call& c : calls) {
      // String fetches and pixel samples are left out, so expected sequences need not list them.
      if (c.service != "fetchString" && c.service != "sample") names.push_back(c.service);
    }
    return names;
  }

  int32_t Run(int32_t command, ParamDef** params = nullptr, LayerWorld* output = nullptr) {
    return filterMain(command, &in, &out, params, output);
  }

  // Global set-up and parameter set-up; then the registered defaults as a
  // parameter list with an input layer of the given size.
  void Start() {
    ASSERT_EQ(Run(kCmdGlobalSetup), 0);
    ASSERT_EQ(Run(kCmdParamsSetup), 0);
    values = added;
    // With the layer at index 0, a parameter's index equals its id.
    values.insert(values.begin(), ParamDef{});
    values[0].kind = kParamLayer;
    // Taken after the insertion, which may move the elements. Growing values later would leave
    // these pointers dangling.
    for (ParamDef& def : values) list.push_back(&def);
  }
  // An index outside the list throws, and before Start the list is empty.
  ParamDef& Param(int index) { return values.at(index); }

  FilterMainFunction filterMain = nullptr;
  PluginDataEntryFunctionType pluginDataEntry = nullptr;
  UtilityCallbacks utils{};
  BasicSuite basic{};
  ParamUtilsSuite3 paramUtils{};
  HostInData in{};
  HostOutData out{};
  bool grantSuite = true;
  int tableHandle = 0;
  const StringTableDescriptor* loadedDescriptor = nullptr;
  std::vector<Call> calls;
  std::vector<ParamDef> added;
  std::vector<ParamDef> uiRecords;
  std::vector<ParamDef> values;
  std::vector<ParamDef*> list;
  // Handles created less handles disposed of; 0 means that nothing is left over.
  int liveHandles = 0;
  // A copy of the context the last pixel iteration received.
  std::unique_ptr<CellRenderContext> iteratedContext;

 private:
  void* library_ = nullptr;
  // One fault per service: a second FailOn for the same name replaces the first.
  std::map<std::string, std::pair<int, int32_t>> faults_;
  std::map<std::string, int> counts_;
  std::map<Pixel8*, std::unique_ptr<Pixel8[]>> worlds_;
  std::set<MemHandle> handles_;
  static inline RecordingHost* current_ = nullptr;

 public:
  size_t LiveWorlds() const { return worlds_.size(); }
};

}  // namespace mosset::testing
