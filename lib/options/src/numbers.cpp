/*
 * Turns command-line text into numbers and 16.16 fixed-point values, turns those back into short
 * text, and quotes arbitrary bytes for messages. The single-number parsers answer bad input with
 * an empty optional; the fraction and pair readers build on them and throw ValueError with the
 * quoted text. A fixed-point value is formatted by trying longer and longer decimals and parsing
 * each back, so the text shown gives the same raw value when typed again. Quoting walks the text
 * one UTF-8 character at a time and escapes what is malformed or a control character.
 */
#include "mosset/options/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "mosset/options/errors.h"

namespace mosset::options {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Checks the decimal grammar by hand: from_chars alone would also take
// "inf", "nan" and forms we do not want on a command line.
bool MatchesDecimalGrammar(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "-"
  // fail.
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  // Leftover characters, blanks included, refuse the text: "1 " stops at 1 of 2.
  return i == text.size();
}

}  // namespace

std::optional<double> ParseDecimal(std::string_view text) {
  if (!MatchesDecimalGrammar(text)) return std::nullopt;
  // The grammar has ruled out an empty text, so front() is valid, and a second sign, so "+-5"
  // cannot turn into -5 here.
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no '+'
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for a double, such as 1e999, makes from_chars report an error, so it is
  // refused and does not become infinity.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus itself, so without this test "+-5" would be read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both overflow past 64 bits and leftovers such as the ".0" of "5.0" end here.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int32_t> ToFixed16(double value) {
  const double scaled = std::round(value * 65536.0);  // exact: 65536 is a power of two
  // Written as a negated test so that NaN, for which both comparisons are false, is refused too;
  // casting a value outside int32 would be undefined. -32768 still fits, 32768 does not.
  if (!(scaled >= std::numeric_limits<int32_t>::min() &&
        scaled <= std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int32_t>(scaled);
}

std::string FormatDecimal(double value, int decimals) {
  char buffer[64];
  // Past 1e15 the digits before the point are noise to a reader (and past
  // 1e63 they would not fit): such values read better as 3.3e+98.
  const bool huge = !(std::fabs(value) < 1e15);
  // NaN counts as huge as well, because the comparison above is negated. With the decimals capped
  // at 30, a fixed text stays well within the 64 characters.
  const auto result =
      huge ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6)
           : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                           std::min(decimals, 30));
  if (result.ec != std::errc{}) return "?";  // cannot happen with these bounds
  std::string text(buffer, result.ptr);
  // Zeros are trimmed only behind a point: 1.50 becomes 1.5 and 2.00 becomes 2, but a plain 100
  // must keep its zeros.
  if (!huge && text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A small negative such as -0.001 at two decimals prints as -0.00 and is trimmed to -0.
  if (text == "-0") text = "0";
  return text;
}

// Returns the shortest decimal that converts back to raw. Raw 6554 is 0.100006103515625: "0" gives
// 0, but "0.1" gives 6553.6, rounded to 6554, so "0.1" is returned.
std::string FormatFixed16(int32_t raw) {
  const double value = FromFixed16(raw);
  // Five decimals always suffice: their step (1e-5) is finer than 1/65536.
  for (int decimals = 0; decimals <= 6; ++decimals) {
    std::string text = FormatDecimal(value, decimals);
    const auto parsed = ParseDecimal(text);
    // The conversion back can fail outright: up to four decimals the largest raw value reads
    // 32768, which no longer fits, so it is shown as 32767.99998.
    if (parsed && ToFixed16(*parsed) == raw) return text;
  }
  // Sixteen decimals write a multiple of 1/65536 in full.
  return FormatDecimal(value, 16);
}

Fraction ParseFraction(std::string_view text) {
  const auto slash = text.find('/');
  const auto fail = [&] {
    return ValueError(Quoted(text) +
                      " is not a fraction NUM/DEN of whole numbers from 1 to 2147483647");
  };
  if (slash == std::string_view::npos) throw fail();
  const auto numerator = ParseInteger(text.substr(0, slash));
  // Only the first slash splits the text, so in "1/2/3" the denominator would be "2/3", which is
  // refused.
  const auto denominator = ParseInteger(text.substr(slash + 1));
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // The bounds are checked on 64-bit values, before the narrowing casts below. The fraction is
  // kept as given, not reduced: 2/4 stays 2/4.
  if (!numerator || !denominator || *numerator < 1 || *numerator > kMax || *denominator < 1 ||
      *denominator > kMax) {
    throw fail();
  }
  return Fraction{static_cast<int32_t>(*numerator), static_cast<uint32_t>(*denominator)};
}

std::pair<double, double> ParseDecimalPair(std::string_view text) {
  const auto comma = text.find(',');
  std::optional<double> x, y;
  // Without a comma both numbers stay empty and meet the same error. In "1,2,3" the second part is
  // "2,3", which is no decimal.
  if (comma != std::string_view::npos) {
    x = ParseDecimal(text.substr(0, comma));
    y = ParseDecimal(text.substr(comma + 1));
  }
  if (!x || !y) throw ValueError(Quoted(text) + " is not a pair of numbers X,Y");
  return {*x, *y};
}

namespace {

// The length of the well-formed UTF-8 character at the start of `text`
// (no overlong forms, surrogates or code points above U+10FFFF), or 0.
std::size_t Utf8CharLength(std::string_view text) {
  // The lead byte is read without a size check, so the text must not be empty; the loop in Escaped
  // guarantees that.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte shuts out the forbidden forms: overlong ones after E0 and F0,
    // surrogates after ED, and code points above U+10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so a character cut off by the end of the text gives 0 and nothing
  // past the end is read.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Copies well-formed characters whole and writes a bad or control byte as \xNN, moving on by that
// one byte so that decoding resumes at the next: the bytes C3 28 become \xC3 and an opening
// parenthesis. With quote set, double quotes and backslashes get a backslash in front; otherwise
// they pass unchanged.
std::string Escaped(std::string_view text, bool quote) {
  std::string escaped;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t length = Utf8CharLength(text.substr(i));
    if (quote && (c == '"' || c == '\\')) {
      escaped += '\\';
      escaped += c;
    } else if (length == 0 || byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      escaped += escape;
    } else {
      escaped.append(text.substr(i, length));
      i += length;
      continue;
    }
    ++i;
  }
  return escaped;
}

}  // namespace

std::string Quoted(std::string_view text) {
  return "\"" + Escaped(text, true) + "\"";
}

std::string Printable(std::string_view text) {
  return Escaped(text, false);
}

std::string QuotedPrefix(std::string_view text, std::size_t limit) {
  // The limit counts bytes before escaping, so the quoted text can come out longer. Past this test
  // the limit is below the size, which keeps text[cut] in range.
  if (text.size() <= limit) return Quoted(text);
  // Cut on a character boundary so the message stays valid UTF-8.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string quoted = Quoted(text.substr(0, cut));
  // The dots go inside the closing quote, and the count is that of the whole text: "abcdef" cut to
  // 3 reads "abc..." (6 bytes).
  quoted.insert(quoted.size() - 1, "...");
  return quoted + " (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace mosset::options
