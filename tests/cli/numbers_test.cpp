/*
 * Checks the helpers that turn option text into numbers and values back into text, mostly with
 * tables of input and expected result. The single-number parsers report bad text as an empty
 * optional, while the fraction and pair parsers throw ValueError, so the two groups are tested in
 * different ways. Fixed-point values are also sent round a full circle: raw value to text, text to
 * double, double back to raw.
 */
#include "mosset/options/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "mosset/options/errors.h"

namespace mosset::options {
namespace {

// The whole text must be one number, so a blank on either side, a second point or trailing letters
// give nullopt. So do spellings that strtod would accept, such as "inf", "nan" and "0x10", and
// 1e999, which is beyond the range of a double.
TEST(ParseDecimal, AcceptsPlainDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"60", 60.0},
      {"-12.5", -12.5},
      {"+0.25", 0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"2e3", 2000.0},
      {"1E-2", 0.01},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"1e999", std::nullopt},
      {"+-1", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(ParseInteger, AcceptsWholeNumbersThatFit) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  };
  // 9223372036854775807 is 2^63 - 1, the largest int64_t. One more has to give nullopt, not a
  // clamped or wrapped number.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-3", std::nullopt},
      {"3x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInteger(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Fixed16, RoundsToNearestAndRefusesWhatInt32CannotHold) {
  struct Case {
    double value;
    std::optional<int32_t> raw;
  };
  // The raw value is the number times 65536, rounded: 1.5 gives 98304, which is 0x18000. Near the
  // ends, 32767.99998 scales to about 2147483646.69 and still fits, while -32768.00001 scales to
  // about -2147483648.66 and does not.
  const Case cases[] = {
      {60.0, 0x3C0000},
      {1.5, 0x18000},
      {2000.0, 0x7D00000},
      {90.0, 5898240},
      {-45.0, -2949120},
      {0.5 / 65536, 1},  // a half rounds away from zero
      {-0.5 / 65536, -1},
      {0.49 / 65536, 0},  // below a half rounds down, not truncated up
      {1.0 / 65536 * 0.51, 1},
      {100.00001, 6553601},       // 6553600.655... rounds up, truncation would not
      {32767.99998, 2147483647},  // the largest angle
      {-32768.0, std::numeric_limits<int32_t>::min()},
      {32768.0, std::nullopt},
      {-32768.00001, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToFixed16(c.value), c.raw) << c.value;
  }
}

TEST(Fixed16, FormatsTheShortestTextThatRoundTrips) {
  struct Case {
    int32_t raw;
    const char* text;
  };
  // Raw 1 is 1/65536, or 0.00001526, so five decimals give "0.00002". That reads back as 1.31 and
  // rounds to 1, whereas four decimals would read back as 0.
  const Case cases[] = {
      {0x3C0000, "60"}, {0x18000, "1.5"}, {0, "0"},          {1, "0.00002"},
      {-1, "-0.00002"}, {0x8000, "0.5"},  {-2949120, "-45"}, {6553601, "100.00002"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFixed16(c.raw), c.text) << c.raw;
  }
  // Every formatted value reads back as the same raw value.
  for (int64_t raw = std::numeric_limits<int32_t>::min();
       raw <= std::numeric_limits<int32_t>::max(); raw += 1000003) {
    // The loop counter has 64 bits because its last step goes past the int32_t maximum; inside the
    // loop the value still fits, so the cast loses nothing.
    const auto value = static_cast<int32_t>(raw);
    const auto parsed = ParseDecimal(FormatFixed16(value));
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(parsed) << value;
    EXPECT_EQ(ToFixed16(*parsed), value);
  }
}

TEST(ParseFraction, TakesPositiveWholeNumeratorsAndDenominators) {
  EXPECT_EQ(ParseFraction("1/2").numerator, 1);
  EXPECT_EQ(ParseFraction("1/2").denominator, 2u);
  EXPECT_EQ(ParseFraction("3/4").numerator, 3);
  // 2147483648 is one past the int32_t maximum, so the numerator is refused for its size and not
  // for its form.
  for (const char* bad :
       {"", "1", "0/1", "1/0", "-1/2", "1/-2", "1.5/2", "1/2/3", "/2", "2/", "2147483648/1"}) {
    EXPECT_THROW(ParseFraction(bad), ValueError) << bad;
  }
}

TEST(ParseDecimalPair, ReadsXCommaY) {
  EXPECT_EQ(ParseDecimalPair("10,-2.5"), std::make_pair(10.0, -2.5));
  for (const char* bad : {"", "10", "10,", ",5", "1,2,3", "a,b", "1;2"}) {
    EXPECT_THROW(ParseDecimalPair(bad), ValueError) << bad;
  }
}

TEST(Quoted, KeepsAMessageOnOneLineOfValidText) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"a\nb\"c", "\"a\\x0Ab\\\"c\""},
      {"kristall\xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xA8",
       "\"kristall\xC3\xBC \xE2\x82\xAC \xF0\x9F\x8E\xA8\""},
      // Bytes that are not UTF-8: stray, cut short, overlong, a surrogate,
      // beyond U+10FFFF.
      {"\xFF\xFE", "\"\\xFF\\xFE\""},
      {"a\xE2\x82", "\"a\\xE2\\x82\""},
      {"\xC0\xAF", "\"\\xC0\\xAF\""},
      {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},
      {"\xF4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(Quoted(text), quoted) << quoted;
  // Printable escapes the same bytes but adds no outer quotes and leaves inner ones bare.
  EXPECT_EQ(Printable("key \"\xFF\"\n"), "key \"\\xFF\"\\x0A");
}

TEST(FormatDecimal, EveryMagnitudeIsReadable) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // Trailing zeros are dropped (2.0 with three decimals is "2"), and a value that rounds to zero
  // loses its minus sign.
  const Case cases[] = {
      {12.5, 1, "12.5"},
      {2.0, 3, "2"},
      {-0.0001, 2, "0"},
      {999999999999999.0, 0, "999999999999999"},
      {1e100, 1, "1e+100"},  // past the fixed-notation buffer
      {-3.3333333e98, 4, "-3.33333e+98"},
      {std::numeric_limits<double>::max(), 16, "1.79769e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDecimal(c.value, c.decimals), c.text) << c.value;
  }
}

TEST(QuotedPrefix, CutsLongTextOnACharacterBoundary) {
  EXPECT_EQ(QuotedPrefix("short", 10), "\"short\"");
  // The limit counts bytes of the text, and the size in brackets is that of the whole text. In the
  // case below, byte 3 falls between \xC3 and \xA9, so two bytes are kept. Its literal is split in
  // two because "cd" would otherwise be read as more hex digits of \xA9.
  EXPECT_EQ(QuotedPrefix(std::string(1000, 'x'), 3), "\"xxx...\" (1000 bytes)");
  // "é" is two bytes: a cut inside it backs up to before it.
  EXPECT_EQ(QuotedPrefix("ab\xC3\xA9"
                         "cd",
                         3),
            "\"ab...\" (6 bytes)");
}

}  // namespace
}  // namespace mosset::options
