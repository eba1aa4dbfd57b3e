// Renders arbitrary frames through the real module, loaded by the runtime
// with the dynamic loader as the host loads it: every parameter anywhere in
// its registered valid range (both ends included), layers from 1x1 to
// 256x256 with arbitrary alpha, both render qualities and horizontal
// downsampling from 1/1 to 1/16. Besides the sanitizers, each frame must
// succeed, give back every world it made, keep the alpha of the grey kinds,
// leave transparent pixels of the grey kinds and the whole output of the
// separator untouched, and be the same when rendered again over a
// different output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "mosset/contract/param_ids.h"
#include "mosset/runtime/testing.h"
#include "render/pattern_kinds.h"

namespace {

using mosset::fuzz::ByteReader;
using mosset::host::Image;
using mosset::host::ParamInfo;
using mosset::host::ParamValues;
using mosset::host::RenderRequest;
using mosset::host::TestRuntime;
using mosset::host::TestRuntimeOptions;

constexpr int32_t kMaxSide = 256;
// Frames up to this many pixels are rendered twice to catch reads of memory
// the module never wrote; larger ones once, to keep the fuzzer fast.
constexpr int64_t kMaxTwicePixels = 64 * 64;

// One runtime per process, as a host keeps one module loaded. One pixel
// thread, so a failing input replays exactly.
TestRuntime& TheRuntime() {
  static TestRuntime runtime([] {
    TestRuntimeOptions options;
    options.threads = 1;
    return options;
  }());
  return runtime;
}

[[noreturn]] void Fail(const char* what, int64_t detail = 0) {
  std::fprintf(stderr, "render_fuzzer: %s (%lld)\n", what, static_cast<long long>(detail));
  std::abort();
}

// Small xorshift generator, so that a layer costs the fuzzer four bytes.
uint32_t Next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

Image MakeInput(ByteReader& in, int32_t width, int32_t height) {
  const uint8_t alphaMode = in.Byte() % 4;
  uint32_t state = in.Uint32() | 1;
  Image image(width, height);
  for (Pixel8& pixel : image.pixels) {
    const uint32_t bits = Next(state);
    uint8_t alpha = static_cast<uint8_t>(bits >> 24);
    if (alphaMode == 0) alpha = 255;
    if (alphaMode == 1) alpha = 0;
    if (alphaMode == 2) alpha = (bits & 0x100) ? alpha : 0;  // about half transparent
    pixel = Pixel8{alpha, static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                   static_cast<uint8_t>(bits >> 16)};
  }
  return image;
}

ParamValues MakeValues(const TestRuntime& runtime, ByteReader& in) {
  ParamValues values = runtime.defaults();
  for (const ParamInfo& param : runtime.params()) {
    const auto index = static_cast<size_t>(param.index);
    switch (param.kind) {
      case kParamPopup:  // any choice, the separator included
      case kParamIntSlider:
      case kParamFixedSlider:
        values.setRaw(index, in.InRange(param.validMin, param.validMax));
        break;
      case kParamCheckbox:  // any word; the module reads its low byte
        values.setRaw(index, in.Bool() ? in.Int32() : in.Byte() % 2);
        break;
      case kParamAngle:
        values.setRaw(index, in.Int32());
        break;
      case kParamPoint: {
        const int32_t x = in.Int32();
        values.setPoint(index, x, in.Int32());
        break;
      }
      default:
        break;
    }
  }
  return values;
}

Image Render(TestRuntime& runtime, const ParamValues& values, const RenderRequest& request,
             const Image& input, Pixel8 fill) {
  Image output(input.width, input.height, fill);
  const int32_t status = runtime.render(values, request, input, output);
  if (status != 0) Fail("render failed without any injected fault", status);
  if (runtime.live().worlds != 0) Fail("a render kept a world", runtime.live().worlds);
  return output;
}

bool SameColour(const Pixel8& a, const Pixel8& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// Kinds that draw nothing: the separator, and any value outside the popup.
bool DrawsNothing(const PatternKind* kind) {
  return kind == nullptr || kind->shader == nullptr;
}

void CheckFrame(const PatternKind* kind, const Image& input, const Image& output, Pixel8 fill) {
  // The kinds that sample the layer's colours write every byte.
  if (kind != nullptr && kind->needsSampleWorld) return;
  for (size_t i = 0; i < input.pixels.size(); ++i) {
    const Pixel8& in = input.pixels[i];
    const Pixel8& out = output.pixels[i];
    if (DrawsNothing(kind)) {
      if (std::memcmp(&out, &fill, sizeof out) != 0) Fail("the separator drew pixel", i);
      continue;
    }
    if (out.alpha != in.alpha) Fail("a grey kind changed the alpha of pixel", i);
    if (in.alpha == 0 && !SameColour(out, fill)) Fail("a grey kind drew transparent pixel", i);
  }
}

// The bytes the module writes must not depend on what the output held.
void CheckRepeat(const PatternKind* kind, const Image& input, const Image& first,
                 const Image& second) {
  if (DrawsNothing(kind)) return;
  for (size_t i = 0; i < input.pixels.size(); ++i) {
    if (!kind->needsSampleWorld && input.pixels[i].alpha == 0) continue;
    if (std::memcmp(&first.pixels[i], &second.pixels[i], sizeof(Pixel8)) != 0)
      Fail("a second render differs at pixel", i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestRuntime& runtime = TheRuntime();
  ByteReader in(data, size);
  const ParamValues values = MakeValues(runtime, in);
  RenderRequest request;
  request.quality = in.Bool() ? 1 : 0;
  request.downsampleXNum = 1;
  request.downsampleXDen = static_cast<uint32_t>(in.InRange(1, 16));
  const int32_t width = in.InRange(1, kMaxSide);
  const int32_t height = in.InRange(1, kMaxSide);
  const Image input = MakeInput(in, width, height);
  const PatternKind* kind = FindPatternKind(values.raw(kParamPattern));

  const Pixel8 fill{0x5A, 0x11, 0x22, 0x33};
  const Image output = Render(runtime, values, request, input, fill);
  CheckFrame(kind, input, output, fill);
  if (int64_t{width} * height <= kMaxTwicePixels) {
    const Pixel8 otherFill{0xA5, 0xEE, 0xDD, 0xCC};
    const Image again = Render(runtime, values, request, input, otherFill);
    CheckFrame(kind, input, again, otherFill);
    CheckRepeat(kind, input, output, again);
  }

  // The UI supervision reads the same values; it must answer every one.
  const auto ui = runtime.updateUi(values, in.Bool() ? kCmdUserChangedParam : kCmdUpdateParamsUi);
  if (ui.updates.size() != 6) Fail("UI update sent a wrong number of updates", ui.updates.size());
  if (runtime.live().suites != 0) Fail("UI update kept a suite", runtime.live().suites);
  return 0;
}
