// Strict number parsing for option values and the conversions between user
// units (decimals, degrees) and the host's raw 16.16 fixed-point values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mosset::options {

// A finite decimal number: optional sign, digits with an optional fraction,
// optional exponent ("-12", "0.5", ".5", "2e3"). Anything else, including
// surrounding blanks, "inf", "nan" and hexadecimal, gives nullopt.
std::optional<double> ParseDecimal(std::string_view text);

// A whole number with an optional sign that fits int64_t.
std::optional<int64_t> ParseInteger(std::string_view text);

// value × 65536 rounded to the nearest integer (halves away from zero), or
// nullopt when that does not fit int32_t.
std::optional<int32_t> ToFixed16(double value);

inline double FromFixed16(int32_t raw) {
  return raw / 65536.0;
}

// The shortest decimal text that ToFixed16 turns back into raw: 0x3C0000 is
// "60", 0x18000 "1.5", 1 "0.00002".
std::string FormatFixed16(int32_t raw);

// A double for people to read: up to `decimals` digits after the point,
// trailing zeros dropped.
std::string FormatDecimal(double value, int decimals = 3);

struct Fraction {
  int32_t numerator = 1;
  uint32_t denominator = 1;
};

// "NUM/DEN" with 1 <= NUM and 1 <= DEN, both at most 2^31 - 1. Throws
// ValueError.
Fraction ParseFraction(std::string_view text);

// "X,Y": two decimals separated by a comma. Throws ValueError.
std::pair<double, double> ParseDecimalPair(std::string_view text);

// Text in double quotes for messages, with control characters and bytes that
// are not UTF-8 escaped (\xNN), so an error stays one line of valid text.
std::string Quoted(std::string_view text);

// The same escapes without the quotes, for a whole message that may hold
// text from outside.
std::string Printable(std::string_view text);

// Quoted, but text longer than `limit` bytes is cut there and marked, with
// its full length, so a hostile value never fills the terminal.
std::string QuotedPrefix(std::string_view text, std::size_t limit = 60);

}  // namespace mosset::options
