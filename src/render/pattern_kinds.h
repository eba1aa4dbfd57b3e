// The pattern kinds: one row per value of the pattern popup, in popup order.
// Every per-kind decision (shader, contrast rescale, invert reversal, tables,
// sample world, overflow remap, parameter UI) and the popup's choice text read
// this table. A new kind is a new row at the end, plus its shader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/string_table.h"
#include "lattice/gray_mapping.h"
#include "mosset/contract/host_contract.h"
#include "patterns/shaders.h"

// The value of the pattern popup, 1-based.
using PatternType = int32_t;

// How the slider value c (slider × 0.0015) becomes the context's contrast.
enum class ContrastMode : uint8_t {
  kUnchanged,  // nothing is drawn
  kGain,       // (c × factor) × amount: a gain on a grey level
  kSharpness   // (c × factor) + amount: a blend steepness, shown as "Sharpness"
};

struct ContrastRule {
  ContrastMode mode;
  double factor;
  double amount;
};

constexpr ContrastRule GainContrast(double factor, double amount) {
  return {ContrastMode::kGain, factor, amount};
}
inline constexpr ContrastRule kSharpnessContrast{ContrastMode::kSharpness, 15.0, 5.0};
inline constexpr ContrastRule kUnchangedContrast{ContrastMode::kUnchanged, 0.0, 0.0};

// The operation order is part of the output: (c × factor) first.
constexpr double RescaleContrast(const ContrastRule& rule, double c) {
  switch (rule.mode) {
    case ContrastMode::kGain:
      return (c * rule.factor) * rule.amount;
    case ContrastMode::kSharpness:
      return (c * rule.factor) + rule.amount;
    default:
      return c;
  }
}

// What a kind does to the Overflow code after the invert offset is added.
enum class OverflowRemap : uint8_t {
  kAsChosen,
  kSymmetricSoft  // Soft Clamp (2, 6) becomes the symmetric soft clamp (9, 10)
};

constexpr int32_t RemapOverflow(OverflowRemap remap, int32_t mode) {
  if (remap == OverflowRemap::kSymmetricSoft) {
    if (mode == kModeSoftClamp) return kModeSymmetricSoft;
    if (mode == kModeSoftClampInverted) return kModeSymmetricSoftInverted;
  }
  return mode;
}

// How the kind shows Invert, the contextual slider and Overflow.
struct PatternUi {
  bool invertEnabled;
  int sliderNameEntry;  // string entry; kUiAsHeld: the name as held
  int overflowFlags;    // UI flags word; kUiAsHeld: the flags as held
};
inline constexpr int kUiAsHeld = -1;
inline constexpr PatternUi kGainUi{true, kStrContrast, 0};
inline constexpr PatternUi kSharpnessUi{true, kStrSharpness, kParamUiDisabled};
inline constexpr PatternUi kColourUi{false, kStrSharpness, kParamUiDisabled};
inline constexpr PatternUi kAsHeldUi{true, kUiAsHeld, kUiAsHeld};

#if MOSSET_HAVE_AVX2_SHADERS
#define MOSSET_AVX2_SHADER(name) avx2::name
#else
#define MOSSET_AVX2_SHADER(name) name
#endif
#if MOSSET_HAVE_AVX512_SHADERS
#define MOSSET_AVX512_SHADER(name) avx512::name
#else
#define MOSSET_AVX512_SHADER(name) MOSSET_AVX2_SHADER(name)
#endif
// A kind's pixel and row shaders from every build.
#define MOSSET_SHADERS(kind)                                                        \
  .shader = Shade##kind, .shaderAvx2 = MOSSET_AVX2_SHADER(Shade##kind),             \
  .shaderAvx512 = MOSSET_AVX512_SHADER(Shade##kind), .rowShader = Shade##kind##Row, \
  .rowShaderAvx2 = MOSSET_AVX2_SHADER(Shade##kind##Row),                            \
  .rowShaderAvx512 = MOSSET_AVX512_SHADER(Shade##kind##Row)

// Every column has a default, so a row names only what sets its kind apart
// and a new column is added without touching the rows that do not use it.
struct PatternKind {
  int32_t value = 0;                      // the popup value, PatternType; saved projects hold it
  const char* name = nullptr;             // its choice in the popup text
  PixelFunction8 shader = nullptr;        // null: nothing is drawn
  PixelFunction8 shaderAvx2 = nullptr;    // the same bits, built for AVX2
  PixelFunction8 shaderAvx512 = nullptr;  // and for AVX-512
  RowFunction8 rowShader = nullptr;       // the same bits, a row at a time
  RowFunction8 rowShaderAvx2 = nullptr;
  RowFunction8 rowShaderAvx512 = nullptr;
  ContrastRule contrast = kUnchangedContrast;
  bool invertReversed = false;  // draws bright on dark with Invert off
  bool needsSampleWorld = false;
  bool needsGrayTable = false;
  OverflowRemap overflowRemap = OverflowRemap::kAsChosen;
  PatternUi ui = kAsHeldUi;
};

// Popup value n is row n - 1. The separator draws nothing.
inline constexpr PatternKind kPatternKinds[] = {
    {.value = 1,
     .name = "Bubbles",
     MOSSET_SHADERS(Bubbles),
     .contrast = GainContrast(5.0, 255.0),
     .invertReversed = true,
     .ui = kGainUi},
    {.value = 2,
     .name = "Crystals",
     MOSSET_SHADERS(Crystals),
     .contrast = GainContrast(5.0, 255.0),
     .ui = kGainUi},
    {.value = 3,
     .name = "Plates",
     MOSSET_SHADERS(Plates),
     .contrast = kSharpnessContrast,
     .ui = kSharpnessUi},
    {.value = 4,
     .name = "Static Plates",
     MOSSET_SHADERS(StaticPlates),
     .contrast = kSharpnessContrast,
     .needsGrayTable = true,
     .ui = kSharpnessUi},
    {.value = 5,
     .name = "Crystallize",
     MOSSET_SHADERS(Crystallize),
     .contrast = kSharpnessContrast,
     .needsSampleWorld = true,
     .ui = kColourUi},
    {.value = 6, .name = "(-"},
    {.value = 7,
     .name = "Pillow",
     MOSSET_SHADERS(Pillow),
     .contrast = GainContrast(5.0, 255.0),
     .invertReversed = true,
     .ui = kGainUi},
    {.value = 8,
     .name = "Crystals HQ",
     MOSSET_SHADERS(CrystalsHQ),
     .contrast = GainContrast(5.0, 255.0),
     .ui = kGainUi},
    {.value = 9,
     .name = "Plates HQ",
     MOSSET_SHADERS(PlatesHQ),
     .contrast = kSharpnessContrast,
     .ui = kSharpnessUi},
    {.value = 10,
     .name = "Static Plates HQ",
     MOSSET_SHADERS(StaticPlatesHQ),
     .contrast = kSharpnessContrast,
     .needsGrayTable = true,
     .ui = kSharpnessUi},
    {.value = 11,
     .name = "Crystallize HQ",
     MOSSET_SHADERS(CrystallizeHQ),
     .contrast = kSharpnessContrast,
     .needsSampleWorld = true,
     .ui = kColourUi},
    {.value = 12,
     .name = "Mixed Crystals",
     MOSSET_SHADERS(MixedCrystals),
     .contrast = GainContrast(5.0, 127.5),
     .overflowRemap = OverflowRemap::kSymmetricSoft,
     .ui = kGainUi},
    {.value = 13,
     .name = "Tubular",
     MOSSET_SHADERS(Tubular),
     .contrast = GainContrast(10.0, 255.0),
     .invertReversed = true,
     .ui = kGainUi},
};
#undef MOSSET_SHADERS
#undef MOSSET_AVX512_SHADER
#undef MOSSET_AVX2_SHADER

inline constexpr size_t kPatternKindCount = sizeof kPatternKinds / sizeof kPatternKinds[0];

// The row of a popup value; null for values outside the popup.
constexpr const PatternKind* FindPatternKind(PatternType value) {
  if (value < 1 || static_cast<size_t>(value) > kPatternKindCount) return nullptr;
  return &kPatternKinds[value - 1];
}

// What the table promises its readers. (That a row has all four shaders
// exactly when its contrast rule draws is tested instead: sanitizer builds
// cannot compare function addresses at compile time.)
constexpr bool PatternKindsAreConsistent() {
  for (size_t i = 0; i < kPatternKindCount; ++i) {
    const PatternKind& k = kPatternKinds[i];
    if (k.value != static_cast<int32_t>(i) + 1) return false;
    // The slider is named after what it controls.
    if (k.contrast.mode != ContrastMode::kUnchanged &&
        (k.contrast.mode == ContrastMode::kSharpness) != (k.ui.sliderNameEntry == kStrSharpness)) {
      return false;
    }
  }
  return true;
}

// The pattern popup's choices: the kind names in popup order, separated by '|'.
constexpr size_t PatternChoicesSize() {
  size_t size = 0;
  for (const PatternKind& kind : kPatternKinds) size += TextLength(kind.name) + 1;  // '|' or NUL
  return size;
}

constexpr FixedText<PatternChoicesSize()> JoinPatternChoices() {
  FixedText<PatternChoicesSize()> out{};
  size_t n = 0;
  for (size_t i = 0; i < kPatternKindCount; ++i) {
    if (i > 0) out.text[n++] = '|';
    for (const char* c = kPatternKinds[i].name; *c != '\0'; ++c) out.text[n++] = *c;
  }
  out.text[n] = '\0';
  return out;
}

inline constexpr FixedText kPatternChoices = JoinPatternChoices();

static_assert(PatternKindsAreConsistent(),
              "rows in popup order, the slider named after its contrast mode");
