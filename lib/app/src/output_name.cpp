/*
 * Splits the file name of an output path into a prefix, a suffix and a number width, then builds
 * one path per frame from those parts. A '%' anywhere in the name selects the printf reading, in
 * which '#' is an ordinary character; otherwise a single run of '#' marks the number's place.
 * forFrame only joins what Parse stored, so the checks on a name all happen in Parse. A name with
 * no placeholder is kept whole in the prefix.
 */
#include "mosset/app/output_name.h"

#include <optional>

#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"

namespace mosset::app {

using options::Quoted;
using options::ValueError;

namespace {

// `begin` is an offset into the unescaped literal, not into the raw name, since "%%" shrinks to
// one character.
struct Placeholder {
  std::size_t begin = 0;
  std::size_t length = 0;
  int width = 0;
};

// Limits both notations; the error texts spell out 18, so they must change with it.
constexpr int kMaxWidth = 18;

// Finds a printf-style "%d" or "%0Nd", turning "%%" into '%' in `literal`.
// Returns the placeholder's position in `literal`.
std::optional<Placeholder> FindPrintfPlaceholder(const std::string& name, std::string& literal) {
  std::optional<Placeholder> found;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      literal += name[i];
      continue;
    }
    if (i + 1 < name.size() && name[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int width = 0;
    bool zeroPadded = false;
    if (j < name.size() && name[j] == '0') {
      zeroPadded = true;
      ++j;
    }
    // At most three digits are read, so width stays below 1000; a fourth digit is then found where
    // 'd' must be and the name is refused.
    std::size_t widthDigits = 0;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9' && widthDigits < 3) {
      width = width * 10 + (name[j] - '0');
      ++j, ++widthDigits;
    }
    // "%04d" passes, "%4d" fails because a width needs the leading zero, and "%0d" fails because
    // no width follows it.
    const bool wellFormed = j < name.size() && name[j] == 'd' &&
                            (zeroPadded ? widthDigits > 0 : widthDigits == 0) && width <= kMaxWidth;
    if (!wellFormed) {
      throw ValueError(Quoted(name) +
                       ": a '%' must start %d, %0Nd (N up to 18) or %% for a literal '%'");
    }
    if (found) throw ValueError(Quoted(name) + " holds more than one frame-number placeholder");
    found = Placeholder{literal.size(), 0, width};
    i = j;
  }
  return found;
}

}  // namespace

OutputName OutputName::Parse(const std::filesystem::path& path) {
  OutputName result;
  result.path_ = path;
  const std::string name = path.filename().string();
  // A path ending in a slash, such as "out/", has an empty file name.
  if (name.empty() || name == "." || name == "..") {
    throw ValueError(Quoted(path.string()) + " names a folder, not a file");
  }
  result.folder_ = path.parent_path();

  if (name.find('%') != std::string::npos) {
    std::string literal;
    const auto placeholder = FindPrintfPlaceholder(name, literal);
    if (placeholder) {
      result.numbered_ = true;
      result.width_ = placeholder->width;
      // "a%%b_%04d.png" has the literal "a%b_.png" and begin 4, which gives "a%b_" and ".png".
      result.prefix_ = literal.substr(0, placeholder->begin);
      result.suffix_ = literal.substr(placeholder->begin);
    } else {
      result.prefix_ = literal;  // only "%%" escapes
    }
    return result;
  }

  const std::size_t runBegin = name.find('#');
  if (runBegin == std::string::npos) {
    result.prefix_ = name;
    return result;
  }
  const std::size_t runEnd = name.find_first_not_of('#', runBegin);
  // A run that reaches the end of the name has no runEnd, so the name's size stands in.
  const std::size_t runLength = (runEnd == std::string::npos ? name.size() : runEnd) - runBegin;
  if (runEnd != std::string::npos && name.find('#', runEnd) != std::string::npos) {
    throw ValueError(Quoted(name) + " holds more than one run of '#'");
  }
  if (runLength > static_cast<std::size_t>(kMaxWidth)) {
    throw ValueError(Quoted(name) + ": a run of '#' may be at most 18 long");
  }
  result.numbered_ = true;
  result.width_ = static_cast<int>(runLength);
  result.prefix_ = name.substr(0, runBegin);
  result.suffix_ = name.substr(runBegin + runLength);
  return result;
}

std::filesystem::path OutputName::forFrame(int64_t frame) const {
  if (!numbered_) return folder_ / prefix_;
  std::string digits = std::to_string(frame < 0 ? -frame : frame);
  // Padding comes before the sign: with width 4, frame -7 gives "-0007". Longer numbers are kept
  // whole, so 12345 stays five digits.
  if (digits.size() < static_cast<std::size_t>(width_)) {
    digits.insert(0, static_cast<std::size_t>(width_) - digits.size(), '0');
  }
  if (frame < 0) digits.insert(0, 1, '-');
  return folder_ / (prefix_ + digits + suffix_);
}

}  // namespace mosset::app
