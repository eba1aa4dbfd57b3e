// Turning a grey value (0 black, 255 white, possibly out of range) into a
// pixel according to the Overflow mode and the invert flag.
#pragma once

#include <math.h>
#include <stdint.h>

#include "mosset/contract/host_contract.h"

enum OverflowMode {
  kModeClip = 1,
  kModeSoftClamp = 2,
  kModeWrapBack = 3,
  kModeInvertOffset = 4,
  kModeClipInverted = 5,
  kModeSoftClampInverted = 6,
  kModeWrapBackInverted = 7,
  kModeSymmetricSoft = 9,
  kModeSymmetricSoftInverted = 10
};

// Truncation toward zero, taken as 32-bit two's complement; values beyond the
// int64 range (and NaN) give 0 rather than undefined behaviour.
static inline int32_t TruncWrapInt32(double x) {
  if (!(x > -9.2e18 && x < 9.2e18)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(x)));
}

// A NaN value maps like a value below 0, so no conversion is ever undefined.
static inline uint8_t ClipByte(double x) {
  if (x > 255.0) return 255;
  if (!(x >= 0.0)) return 0;
  return static_cast<uint8_t>(static_cast<int32_t>(x));
}

static inline uint8_t InvertedClipByte(double x) {
  if (x > 255.0) return 0;
  if (!(x >= 0.0)) return 255;
  return static_cast<uint8_t>(255 - static_cast<int32_t>(x));
}

// 255 y / (1 + y) with y = x × 0.00392156862745 (the decimal, not 1/255).
static inline double SoftClamp(double x) {
  const double y = x * 0.00392156862745;
  return (y - (y * y) / (y + 1.0)) * 255.0;
}

// A triangle wave of period 512.
static inline uint8_t WrapByte(double x) {
  const int32_t n = TruncWrapInt32(x);
  return (n & 0x100) ? static_cast<uint8_t>(255 - (n & 0xFF)) : static_cast<uint8_t>(n & 0xFF);
}

// A soft clamp symmetric about mid grey.
static inline double SymmetricSoftClamp(double x) {
  const double d = fabs(x - 127.5);
  const double a = d * 0.0078431372549;
  double s = a - (a * a) / (a + 1.0);
  if (x < 127.5) s = -s;
  return s * 127.5 + 127.5;
}

static inline void MapGrayToPixel(Pixel8* out, double value, int32_t mode) {
  uint8_t g;
  switch (mode) {
    case kModeClip:
      g = ClipByte(value);
      break;
    case kModeSoftClamp:
      g = ClipByte(SoftClamp(value));
      break;
    case kModeWrapBack:
      g = WrapByte(value);
      break;
    case kModeClipInverted:
      g = InvertedClipByte(value);
      break;
    case kModeSoftClampInverted:
      g = InvertedClipByte(SoftClamp(value));
      break;
    case kModeWrapBackInverted:
      g = static_cast<uint8_t>(255 - WrapByte(value));
      break;
    case kModeSymmetricSoft:
      g = ClipByte(SymmetricSoftClamp(value));
      break;
    case kModeSymmetricSoftInverted:
      g = InvertedClipByte(SymmetricSoftClamp(value));
      break;
    default:
      g = 0;
      break;
  }
  out->red = g;
  out->green = g;
  out->blue = g;
}
