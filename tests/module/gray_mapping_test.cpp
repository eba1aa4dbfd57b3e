/*
 * Runs MapGrayToPixel over a table of mode, value and expected byte, and checks that the byte
 * lands in red, green and blue while alpha stays as it was.
 */
#include "lattice/gray_mapping.h"

#include <gtest/gtest.h>

namespace {

struct MappingCase {
  int32_t mode;
  double value;
  int expected;
};

class GrayMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(GrayMapping, WritesOneByteToRgbAndKeepsAlpha) {
  const MappingCase& c = GetParam();
  // Four different start values, so a channel left unwritten or an overwritten alpha shows up.
  Pixel8 out{77, 1, 2, 3};
  MapGrayToPixel(&out, c.value, c.mode);
  EXPECT_EQ(out.red, c.expected) << "mode " << c.mode << " value " << c.value;
  EXPECT_EQ(out.green, out.red);
  EXPECT_EQ(out.blue, out.red);
  EXPECT_EQ(out.alpha, 77);
}

// Fractions are cut toward zero before the wave folds: in mode 3, -2.7 becomes -2, which is 510
// within the period, and 511 - 510 = 1. Modes 5 to 7 give 255 minus the byte of modes 1 to 3, and
// mode 10 does the same for mode 9: 300.0 gives 211 in mode 3 and 44 in mode 7. Mode 9 is centred
// on 127.5, so 0.0 and 255.0 land equally far from the middle, at 63.75 and 191.25 before the cut.
INSTANTIATE_TEST_SUITE_P(
    Modes, GrayMapping,
    ::testing::Values(
        // Clip
        MappingCase{1, -3.0, 0}, MappingCase{1, 254.99, 254}, MappingCase{1, 255.0, 255},
        MappingCase{1, 255.5, 255}, MappingCase{1, 127.9, 127},
        // Soft Clamp: the decimal factor keeps 510 just short of 170
        MappingCase{2, 0.0, 0}, MappingCase{2, 127.5, 84}, MappingCase{2, 255.0, 127},
        MappingCase{2, 510.0, 169}, MappingCase{2, 1000.0, 203}, MappingCase{2, 1000000.0, 254},
        // Wrap Back, a triangle wave of period 512, negative values included
        MappingCase{3, 255.9, 255}, MappingCase{3, 256.0, 255}, MappingCase{3, 300.0, 211},
        MappingCase{3, 511.0, 0}, MappingCase{3, 512.0, 0}, MappingCase{3, 767.0, 255},
        MappingCase{3, -0.5, 0}, MappingCase{3, -1.5, 0}, MappingCase{3, -2.7, 1},
        MappingCase{3, -256.5, 255}, MappingCase{3, -300.0, 212},
        MappingCase{3, 5.0e12, 0},  // beyond int32: wraps, never undefined
        // Inverted forms
        MappingCase{5, -3.0, 255}, MappingCase{5, 0.0, 255}, MappingCase{5, 100.7, 155},
        MappingCase{5, 255.0, 0}, MappingCase{5, 300.0, 0}, MappingCase{6, 255.0, 128},
        MappingCase{7, 300.0, 44},
        // Symmetric soft clamp
        MappingCase{9, 0.0, 63}, MappingCase{9, 63.75, 85}, MappingCase{9, 127.5, 127},
        MappingCase{9, 255.0, 191}, MappingCase{9, -1000.0, 12}, MappingCase{9, 1000.0, 238},
        MappingCase{10, 0.0, 192}, MappingCase{10, 127.5, 128}, MappingCase{10, 255.0, 64},
        // Codes that are never produced draw black
        MappingCase{0, 200.0, 0}, MappingCase{4, 200.0, 0}, MappingCase{8, 200.0, 0},
        MappingCase{11, 200.0, 0}, MappingCase{-1, 200.0, 0}));

}  // namespace
