// A small effect module for the runtime's own tests. It uses every host
// service the way an effect does, and its parameters choose what a render
// does, so tests can make pixels fail where they want:
//   Mode 1 "Fill":   every pixel counts its calls in red (out.red += 1),
//                    writes x and y into green and blue, copies alpha.
//   Mode 2 "Fail":   as Fill, but the pixel at (Fail X, Fail Y) returns
//                    Status, and every pixel after it in raster order
//                    returns Status + 1.
//   Mode 3 "Sample": makes a half-size world, scales the input into it,
//                    samples it per pixel and checks the square root.
//   Mode 4 "Idle":   does nothing.
// Build variants: FAKE_NOT_THREADED declares no threaded rendering and checks
// that every pixel runs on the render's thread; FAKE_REGISTRATION_FAILS makes
// registration return 5; FAKE_MEETING makes pixel (0, 0) of Fill wait until
// Status renders have reached it (returning 99 after ten seconds), so renders
// that cannot run at the same time fail.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "mosset/contract/host_contract.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> gSetups{0};
#ifdef FAKE_MEETING
std::atomic<int> gArrivals{0};
#endif
std::atomic<int> gSetdowns{0};

constexpr StringTableEntry kEntries[] = {
    {"$$$/Fake/0000=Fake v%ld.%ld#{cr}#{copy} {{*CopyYear*}} Nobody", {}},
    {"$$$/Fake/0001=Fill|Fail|Sample|Idle", {}},
    {"$$$/Fake/0002=Mode", {}},
    {"$$$/Fake/0003=Flag", {}},
    {"$$$/Fake/0004=Fail X", {}},
    {"$$$/Fake/0005=Fail Y", {}},
    {"$$$/Fake/0006=Status", {}},
    {"$$$/Fake/0007=Gain", {}},
    {"$$$/Fake/0008=Extras", {}},
    {"$$$/Fake/0009=Turn", {}},
    {"$$$/Fake/0010=Where", {}},
    {"$$$/Fake/0011=Gain (Flagged)", {}},
    {nullptr,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF}},
};
constexpr StringTableDescriptor kDescriptor{"Fake", sizeof kEntries / sizeof kEntries[0], kEntries,
                                            0};

enum { kMode = 1, kFlag, kFailX, kFailY, kStatus, kGain, kExtras, kTurn, kWhere, kExtrasEnd };
constexpr int32_t kParamCount = kExtrasEnd + 1;

struct Global {
  void* table;
};

const char* Text(HostInData* in, int32_t index) {
  return in->fetchString(static_cast<Global*>(*in->globalData)->table, index, 0, 0);
}

int32_t GlobalSetup(HostInData* in, HostOutData* out) {
  const StringTableDescriptor* descriptor = &kDescriptor;
  void* slot = const_cast<StringTableDescriptor*>(descriptor);
  int32_t error = in->loadStrings(&slot, kStringTableLoadCode);
  MemHandle handle = nullptr;
  if (error == 0) {
    handle = in->utils->newHandle(sizeof(Global));
    if (handle == nullptr) error = kErrOutOfMemory;
  }
  if (error != 0) {
    if (error == kErrOutOfMemory) in->releaseStrings(&slot);
    out->outFlags |= kOutFlagDisplayErrorMessage;
    in->utils->copyText(out->message, sizeof out->message, "Fake could not start.");
    return error;
  }
  static_cast<Global*>(*handle)->table = slot;
  out->globalData = handle;
  out->version = 0x12345;
#ifndef FAKE_NOT_THREADED
  out->outFlags2 |= kOutFlags2ThreadedRendering;
#endif
  ++gSetups;
  return 0;
}

int32_t GlobalSetdown(HostInData* in, HostOutData* out) {
  void* slot = static_cast<Global*>(*in->globalData)->table;
  in->releaseStrings(&slot);
  in->utils->disposeHandle(in->globalData);
  out->globalData = nullptr;
  ++gSetdowns;
  return 0;
}

int32_t SetupParams(HostInData* in, HostOutData* out) {
  ParamDef def;
  auto add = [&](int32_t id, int32_t kind, int32_t nameEntry) {
    def.id = id;
    def.kind = kind;
    if (nameEntry >= 0) in->utils->copyText(def.name, sizeof def.name, Text(in, nameEntry));
    return in->addParam(in->effectRef, -1, &def);
  };
  int32_t error;
  std::memset(&def, 0, sizeof def);
  def.flags = 0x40;
  def.u.popup = PopupValue{1, 4, 1, Text(in, 1)};
  if ((error = add(kMode, kParamPopup, 2))) return error;

  std::memset(&def, 0, sizeof def);
  def.u.checkbox.label = Text(in, 3);
  std::strcpy(def.name, " ");
  if ((error = add(kFlag, kParamCheckbox, -1))) return error;

  for (int32_t id : {kFailX, kFailY}) {
    std::memset(&def, 0, sizeof def);
    def.u.slider.validMax = 100000;
    def.u.slider.sliderMax = 100;
    if ((error = add(id, kParamIntSlider, id + 1))) return error;  // "Fail X", "Fail Y"
  }
  std::memset(&def, 0, sizeof def);
  def.u.slider.value = def.u.slider.defaultValue = 7;
  def.u.slider.validMin = def.u.slider.sliderMin = -1000;
  def.u.slider.validMax = def.u.slider.sliderMax = 1000;
  if ((error = add(kStatus, kParamIntSlider, 6))) return error;

  std::memset(&def, 0, sizeof def);
  def.u.slider.value = def.u.slider.defaultValue = 0x10000;
  def.u.slider.validMax = 0x20000;
  def.u.slider.sliderMax = 0x10000;
  def.u.slider.precision = 2;
  if ((error = add(kGain, kParamFixedSlider, 7))) return error;

  std::memset(&def, 0, sizeof def);
  if ((error = add(kExtras, kParamGroupStart, 8))) return error;
  def.u.angle = AngleValue{0x5A0000, 0x5A0000};
  if ((error = add(kTurn, kParamAngle, 9))) return error;
  std::memset(&def, 0, sizeof def);
  def.u.point.x = def.u.point.xDefault = 3 << 16;
  def.u.point.y = def.u.point.yDefault = 4 << 16;
  if ((error = add(kWhere, kParamPoint, 10))) return error;
  // The group end keeps the point's name: hosts ignore a group end's name.
  if ((error = add(kExtrasEnd, kParamGroupEnd, -1))) return error;
  out->numParams = kParamCount;
  return 0;
}

struct Frame {
  int32_t failX, failY, status;
  SampleRecord sample;
  EffectRef ref;
  const UtilityCallbacks* utils;
  std::thread::id thread;
};

int32_t Mark(const Frame* frame, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
#ifdef FAKE_NOT_THREADED
  if (std::this_thread::get_id() != frame->thread) return 66;
#else
  (void)frame;
#endif
  out->alpha = in->alpha;
  out->red = static_cast<uint8_t>(out->red + 1);
  out->green = static_cast<uint8_t>(x);
  out->blue = static_cast<uint8_t>(y);
  return 0;
}

int32_t FillPixel(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
#ifdef FAKE_MEETING
  if (x == 0 && y == 0) {
    const int32_t expected = static_cast<Frame*>(refcon)->status;
    gArrivals.fetch_add(1);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gArrivals.load() < expected) {
      if (std::chrono::steady_clock::now() > giveUp) return 99;
      std::this_thread::yield();
    }
  }
#endif
  return Mark(static_cast<Frame*>(refcon), x, y, in, out);
}

int32_t FailPixel(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
  const auto* frame = static_cast<Frame*>(refcon);
  if (int32_t status = Mark(frame, x, y, in, out)) return status;
  if (y > frame->failY || (y == frame->failY && x > frame->failX)) return frame->status + 1;
  if (y == frame->failY && x == frame->failX) return frame->status;
  return 0;
}

int32_t SamplePixel(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* out) {
  const auto* frame = static_cast<Frame*>(refcon);
  const double root = frame->utils->squareRoot(double(x) * x + double(y) * y);
  if (root != std::sqrt(double(x) * x + double(y) * y)) return 77;
  return frame->utils->subpixelSample(frame->ref, x << 15, y << 15, &frame->sample, out);
}

int32_t Render(HostInData* in, ParamDef* params[], LayerWorld* output) {
  LayerWorld* input = &params[0]->u.layer;
  Frame frame{params[kFailX]->u.slider.value,
              params[kFailY]->u.slider.value,
              params[kStatus]->u.slider.value,
              SampleRecord{},
              in->effectRef,
              in->utils,
              std::this_thread::get_id()};
  switch (params[kMode]->u.popup.value) {
    case 1:
      return in->utils->iterate8(in, 0, output->height, input, nullptr, &frame, FillPixel, output);
    case 2:
      return in->utils->iterate8(in, 0, output->height, input, nullptr, &frame, FailPixel, output);
    case 3: {
      LayerWorld half{};
      int32_t status =
          in->utils->newWorld(in->effectRef, input->width / 2 + 1, input->height / 2 + 1, 0, &half);
      if (status != 0) return status;
      status = in->utils->copyWorld(in->effectRef, input, &half, nullptr, nullptr);
      if (status == 0) {
        frame.sample.sourceWorld = &half;
        status =
            in->utils->iterate8(in, 0, output->height, input, nullptr, &frame, SamplePixel, output);
      }
      const int32_t disposed = in->utils->disposeWorld(in->effectRef, &half);
      return status != 0 ? status : disposed;
    }
    default:
      return 0;
  }
}

void UpdateUi(HostInData* in, HostOutData* out, ParamDef* params[]) {
  const void* suite = nullptr;
  if (in->basicSuite == nullptr ||
      in->basicSuite->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &suite) != 0 ||
      suite == nullptr) {
    out->outFlags |= kOutFlagDisplayErrorMessage;
    in->utils->copyText(out->message, sizeof out->message, "no suite");
  } else {
    const auto* utils = static_cast<const ParamUtilsSuite3*>(suite);
    const bool flag = (params[kFlag]->u.checkbox.value & 0xFF) != 0;
    ParamDef def = *params[kFailX];
    def.uiFlags = flag ? 0 : kParamUiDisabled;
    utils->updateParamUi(in->effectRef, kFailX, &def);
    def = *params[kGain];
    if (flag) in->utils->copyText(def.name, sizeof def.name, Text(in, 11));
    utils->updateParamUi(in->effectRef, kGain, &def);
    out->outFlags |= kOutFlagRefreshUi;
  }
  if (in->basicSuite != nullptr)
    in->basicSuite->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion);
}

}  // namespace

FAKE_EXPORT int32_t FilterMain(int32_t command, HostInData* in, HostOutData* out,
                               ParamDef* params[], LayerWorld* output) {
  switch (command) {
    case kCmdAbout: {
      const int32_t version[2] = {2, 7};
      in->utils->format(out->message, sizeof out->message, Text(in, 0), version, 2);
      return 0;
    }
    case kCmdGlobalSetup:
      return GlobalSetup(in, out);
    case kCmdGlobalSetdown:
      return GlobalSetdown(in, out);
    case kCmdParamsSetup:
      return SetupParams(in, out);
    case kCmdRender:
      return Render(in, params, output);
    case kCmdUserChangedParam:
    case kCmdUpdateParamsUi:
      UpdateUi(in, out, params);
      return 0;
    default:
      return 0;
  }
}

FAKE_EXPORT int32_t PluginDataEntryFunction(void* host, RegistrationCallback callback) {
#ifdef FAKE_REGISTRATION_FAILS
  (void)host;
  (void)callback;
  return 5;
#else
  return callback(host, "$$$/Fake/Name=Fake", "Test Fake", "$$$/Fake/Category=Tests", "FilterMain",
                  kRegistrationKindEffect, kRegistrationOpaque1, kRegistrationOpaque2, 0);
#endif
}

// How often global set-up and set-down ran in this process (tests).
FAKE_EXPORT int FakeSetupCount() {
  return gSetups.load();
}
FAKE_EXPORT int FakeSetdownCount() {
  return gSetdowns.load();
}
