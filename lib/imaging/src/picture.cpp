// The built-in picture, in 16.16 fixed point throughout so that it is the
// same on every machine and compiler.
#include "mosset/imaging/picture.h"

#include <algorithm>
#include <array>
#include <string>

#include "mosset/imaging/error.h"
#include "mosset/runtime/parallel.h"

namespace mosset::imaging {
namespace {

constexpr int64_t kOne = 65536;  // 1.0 in 16.16

struct Rgb {
  int64_t red, green, blue;
};

// The gradient's corners: indigo, teal, rose and amber.
constexpr Rgb kTopLeft{38, 70, 160};
constexpr Rgb kTopRight{24, 160, 170};
constexpr Rgb kBottomLeft{190, 50, 110};
constexpr Rgb kBottomRight{245, 175, 60};

// A soft disc of colour. Centres are fractions of the width and height,
// radii fractions of the shorter side (all 16.16); strength is the blend
// weight at the centre.
struct Blob {
  int64_t centreX, centreY, radius, strength;
  Rgb colour;
};

constexpr std::array<Blob, 6> kBlobs{{
    {14418, 19661, 29491, 58982, {250, 220, 80}},   // yellow, upper left
    {45875, 16384, 26214, 55705, {120, 60, 200}},   // violet, upper right
    {36045, 45875, 32768, 52429, {40, 190, 110}},   // green, lower middle
    {9830, 52429, 22938, 58982, {240, 110, 60}},    // orange, lower left
    {57672, 49152, 24904, 55705, {60, 130, 230}},   // sky blue, lower right
    {29491, 29491, 16384, 45875, {240, 120, 170}},  // pink, centre
}};

// Faint broad waves across the diagonal: strength in levels, waves per side.
constexpr int64_t kRippleLevels = 7;
constexpr int64_t kRipplesPerSide = 1;

// The pixel centre (2i+1)/2 as a 16.16 fraction of `extent`, scaled by the
// ratio extent/side: a position in units of the shorter side.
int64_t CentreInSideUnits(int64_t index, int64_t side) {
  return (2 * index + 1) * (kOne / 2) / side;
}

// (2i + 1) * (kOne / 2) / divisor for i = 0, 1, 2, ... along a row, without
// a division per pixel: the numerator grows by kOne per step, so quotient
// and remainder grow by kOne's and carry. The same integers as dividing.
class CentreSteps {
 public:
  explicit CentreSteps(int64_t divisor)
      : divisor_(divisor),
        quotient_(kOne / 2 / divisor),
        remainder_(kOne / 2 % divisor),
        stepQuotient_(kOne / divisor),
        stepRemainder_(kOne % divisor) {}
  int64_t value() const { return quotient_; }
  void next() {
    quotient_ += stepQuotient_;
    remainder_ += stepRemainder_;
    if (remainder_ >= divisor_) {
      ++quotient_;
      remainder_ -= divisor_;
    }
  }

 private:
  int64_t divisor_, quotient_, remainder_, stepQuotient_, stepRemainder_;
};

uint8_t ToByte(int64_t value16) {
  return static_cast<uint8_t>(std::clamp<int64_t>((value16 + kOne / 2) >> 16, 0, 255));
}

}  // namespace

Image MakeDefaultPicture(int32_t width, int32_t height) {
  if (width < 1 || height < 1 || width > kMaxImageDimension || height > kMaxImageDimension) {
    throw ImageError(ErrorKind::kBadInput,
                     "cannot make the default picture at " + std::to_string(width) + "x" +
                         std::to_string(height) + ": width and height must be 1 to " +
                         std::to_string(kMaxImageDimension));
  }
  const int64_t side = std::min(width, height);
  const int64_t limit = 4 * kOne;  // farther than any radius; keeps squares small
  // Squared distances are 32.32 in units of the shorter side; the picture
  // needs no memory beyond the image.

  Image image(width, height);
  // Per blob: its centre in units of the shorter side, and 2^48 / r².
  std::array<int64_t, kBlobs.size()> centreX{};
  std::array<int64_t, kBlobs.size()> inverseRadius{};
  for (std::size_t b = 0; b < kBlobs.size(); ++b) {
    centreX[b] = kBlobs[b].centreX * width / side;
    inverseRadius[b] = (int64_t{1} << 48) / (kBlobs[b].radius * kBlobs[b].radius);
  }
  // Rows are independent, so they are made in parallel, each by the same
  // integer arithmetic.
  const auto makeRow = [&](int64_t y) {
    std::array<int64_t, kBlobs.size()> rowDistance{};
    const int64_t position = CentreInSideUnits(y, side);
    for (std::size_t b = 0; b < kBlobs.size(); ++b) {
      const int64_t centre = kBlobs[b].centreY * height / side;
      const int64_t d = std::clamp(position - centre, -limit, limit);
      rowDistance[b] = d * d;
    }
    const int64_t rowRipple = 2 * position;
    const int64_t v = (2 * y + 1) * (kOne / 2) / height;
    const Rgb left{kTopLeft.red * kOne + (kBottomLeft.red - kTopLeft.red) * v,
                   kTopLeft.green * kOne + (kBottomLeft.green - kTopLeft.green) * v,
                   kTopLeft.blue * kOne + (kBottomLeft.blue - kTopLeft.blue) * v};
    const Rgb right{kTopRight.red * kOne + (kBottomRight.red - kTopRight.red) * v,
                    kTopRight.green * kOne + (kBottomRight.green - kTopRight.green) * v,
                    kTopRight.blue * kOne + (kBottomRight.blue - kTopRight.blue) * v};
    Pixel8* row = &image.pixels[static_cast<std::size_t>(y) * width];
    CentreSteps columnU(width), columnAcross(side);
    for (int64_t x = 0; x < width; ++x, columnU.next(), columnAcross.next()) {
      const int64_t u = columnU.value();
      const int64_t across = columnAcross.value();
      Rgb c{left.red + ((right.red - left.red) * u >> 16),
            left.green + ((right.green - left.green) * u >> 16),
            left.blue + ((right.blue - left.blue) * u >> 16)};
      for (std::size_t b = 0; b < kBlobs.size(); ++b) {
        const int64_t dx = std::clamp(across - centreX[b], -limit, limit);
        const int64_t distance = dx * dx + rowDistance[b];
        const int64_t radius = kBlobs[b].radius * kBlobs[b].radius;
        if (distance >= radius) continue;
        // (1 - d²/r²)² falls smoothly to zero at the rim.
        const int64_t t = kOne - ((distance * inverseRadius[b]) >> 32);
        const int64_t weight = (((t * t) >> 16) * kBlobs[b].strength) >> 16;
        const Rgb& blob = kBlobs[b].colour;
        c.red += (blob.red * kOne - c.red) * weight >> 16;
        c.green += (blob.green * kOne - c.green) * weight >> 16;
        c.blue += (blob.blue * kOne - c.blue) * weight >> 16;
      }
      // A triangle wave along the diagonal, -levels to +levels.
      const int64_t phase = ((3 * across + rowRipple) * kRipplesPerSide) & (kOne - 1);
      const int64_t triangle = (phase < kOne / 2 ? phase : kOne - phase) * 2;  // 0..1
      const int64_t ripple = (2 * triangle - kOne) * kRippleLevels;
      row[x] = MakePixel(ToByte(c.red + ripple), ToByte(c.green + ripple), ToByte(c.blue + ripple));
    }
  };
  parallel::ForEachBand<int64_t>(0, height, 16, [&](int64_t first, int64_t last) {
    for (int64_t y = first; y != last; ++y) makeRow(y);
  });
  return image;
}

}  // namespace mosset::imaging
