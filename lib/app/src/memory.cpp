/*
 * Reads and writes byte counts as text and asks Linux how much memory is available.
 */
#include "mosset/app/memory.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>

#include "mosset/options/numbers.h"

namespace mosset::app {

using options::ParseInteger;

// Accepts digits with an optional unit in either case: "2GiB", "2gb" and "2g" all give 2 * 2^30. A
// bare "b", a fraction or a space yields nullopt.
std::optional<uint64_t> ParseByteSize(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  const auto count = ParseInteger(text.substr(0, digits));
  if (!count) return std::nullopt;
  std::string suffix;
  for (const char c : text.substr(digits)) {
    suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  int shift = 0;
  if (!suffix.empty()) {
    const std::string_view units = "kmgt";
    const auto unit = units.find(suffix[0]);
    const std::string_view rest = std::string_view(suffix).substr(1);
    if (unit == std::string_view::npos || !(rest.empty() || rest == "b" || rest == "ib")) {
      return std::nullopt;
    }
    // The position in "kmgt" sets the power of 1024: "g" is at 2, so the shift is 30.
    shift = 10 * static_cast<int>(unit + 1);
  }
  const auto value = static_cast<uint64_t>(*count);
  // Checked before shifting, as lost high bits would go unnoticed. With "t" the largest count is
  // 16777215.
  if (value > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

// Rounding can reach the next unit: one byte under 1 GiB prints "1024 MiB".
std::string FormatBytes(uint64_t bytes) {
  char text[48];
  if (bytes >= (uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  } else if (bytes >= (uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::optional<uint64_t> AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kibibytes = 0;
  std::string unit;
  while (meminfo >> key >> kibibytes >> unit) {
    // The key keeps its colon, and the shift turns kibibytes into bytes.
    if (key == "MemAvailable:") return kibibytes << 10;
  }
  return std::nullopt;
}

}  // namespace mosset::app
