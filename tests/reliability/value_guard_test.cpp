// The runtime hands the module only values inside the ranges the module
// registered: a render or UI update with any other value is refused with
// InvalidValueError before the module runs, and the ends of every range
// themselves render.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability_support.h"

namespace mosset::reliability {
namespace {

using host::InvalidValueError;
using host::ParamInfo;
using host::Service;

constexpr int32_t kWidth = 24;
constexpr int32_t kHeight = 16;

class ValueGuard : public ::testing::Test {
 protected:
  ValueGuard()
      : runtime(ModuleOptions(0, /*instrumented=*/true)), layer(TestLayer(kWidth, kHeight)) {}

  // Every service call the module could have made, summed.
  uint64_t ServiceCalls() const {
    uint64_t calls = 0;
    for (int s = 0; s < static_cast<int>(Service::kCount); ++s)
      calls += runtime.callCount(static_cast<Service>(s));
    return calls;
  }

  // The value ranges the module registered: popups 1 to their choice count,
  // sliders their valid range.
  std::vector<const ParamInfo*> RangedParams() const {
    std::vector<const ParamInfo*> ranged;
    for (const ParamInfo& param : runtime.params())
      if (param.kind == kParamPopup || param.kind == kParamIntSlider ||
          param.kind == kParamFixedSlider)
        ranged.push_back(&param);
    return ranged;
  }

  // A Crystallize frame makes a world before anything else, so a module
  // that ran at all would leave calls behind.
  ParamValues Base() const {
    ParamValues values = PatternFrame(runtime, 5).values;
    return values;
  }

  void ExpectRefused(const ParamValues& values, const RenderRequest& request, const Image& input,
                     const std::string& what) {
    runtime.resetCallCounts();
    Image output =
        MarkedOutput(input.width > 0 ? input.width : 1, input.height > 0 ? input.height : 1);
    const Image before = output;
    EXPECT_THROW(runtime.render(values, request, input, output), InvalidValueError) << what;
    EXPECT_EQ(ServiceCalls(), 0u) << what << ": the module ran";
    EXPECT_TRUE(SamePixels(output, before)) << what << ": the output was written";
  }

  TestRuntime runtime;
  Image layer;
};

TEST_F(ValueGuard, ValuesJustOutsideARangeNeverReachTheModule) {
  const std::vector<const ParamInfo*> ranged = RangedParams();
  ASSERT_EQ(ranged.size(), 9u);  // two popups and seven sliders
  for (const ParamInfo* param : ranged) {
    for (const int64_t outside : {int64_t{param->validMin} - 1, int64_t{param->validMax} + 1}) {
      const std::string what = param->name + " = " + std::to_string(outside);
      ParamValues values = Base();
      values.setRaw(static_cast<size_t>(param->index), static_cast<int32_t>(outside));
      ExpectRefused(values, RenderRequest{}, layer, what);
      runtime.resetCallCounts();
      EXPECT_THROW(runtime.updateUi(values), InvalidValueError) << what;
      EXPECT_EQ(ServiceCalls(), 0u) << what << ": the module's UI handler ran";
    }
  }
}

TEST_F(ValueGuard, TheEndsOfEveryRangeRender) {
  for (const ParamInfo* param : RangedParams()) {
    for (const int32_t end : {param->validMin, param->validMax}) {
      const std::string what = param->name + " = " + std::to_string(end);
      ParamValues values = Base();
      values.setRaw(static_cast<size_t>(param->index), end);
      Image output = MarkedOutput(kWidth, kHeight);
      EXPECT_EQ(runtime.render(values, RenderRequest{}, layer, output), 0) << what;
      EXPECT_EQ(runtime.updateUi(values).updates.size(), 6u) << what;
    }
  }
  EXPECT_EQ(runtime.live().worlds, 0);
}

TEST_F(ValueGuard, MalformedRequestsNeverReachTheModule) {
  ParamValues wrongKind = Base();
  wrongKind[kParamSize].kind = kParamAngle;
  ParamValues missing(std::vector<ParamDef>(5));

  struct Case {
    const char* what;
    ParamValues values;
    RenderRequest request;
    Image input;
  };
  const Case cases[] = {
      {"a value of another kind", wrongKind, RenderRequest{}, layer},
      {"too few values", missing, RenderRequest{}, layer},
      {"an empty layer", Base(), RenderRequest{}, Image()},
      {"a zero downsampling denominator", Base(), RenderRequest{1, 1, 0}, layer},
      {"a zero downsampling numerator", Base(), RenderRequest{1, 0, 1}, layer},
  };
  for (const Case& c : cases) ExpectRefused(c.values, c.request, c.input, c.what);

  // An output of another size than the layer.
  runtime.resetCallCounts();
  Image smaller = MarkedOutput(kWidth - 1, kHeight);
  EXPECT_THROW(runtime.render(Base(), RenderRequest{}, layer, smaller), InvalidValueError);
  EXPECT_EQ(ServiceCalls(), 0u);
}

}  // namespace
}  // namespace mosset::reliability
