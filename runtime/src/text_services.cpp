// Host services for text: number formatting, bounded copies, the host's
// markup and string tables.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "services.h"

namespace mosset::host::detail {

// ---- Text ------------------------------------------------------------------

namespace {

// Writes a number in decimal or lowercase hex into buffer (at least 12
// bytes) and returns its length. No printf: the format text is the module's.
size_t RenderNumber(char* buffer, int64_t value, bool hex) {
  char digits[24];
  size_t count = 0;
  const bool negative = value < 0;
  // Negating value + 1 rather than value avoids signed overflow at the smallest int64_t. For -5
  // this gives -(-4) = 4, and adding 1 restores 5.
  uint64_t magnitude = negative ? uint64_t(-(value + 1)) + 1 : uint64_t(value);
  const unsigned base = hex ? 16 : 10;
  // The body runs at least once, so zero yields "0" and not an empty text. Digits come out lowest
  // first, which is why the copy into buffer reads them backwards.
  do {
    digits[count++] = "0123456789abcdef"[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  size_t length = 0;
  if (negative) buffer[length++] = '-';
  while (count > 0) buffer[length++] = digits[--count];
  return length;
}

}  // namespace

int32_t FormatText(char* target, size_t capacity, const char* format, const int32_t* values,
                   int32_t valueCount) noexcept {
  if (target == nullptr || capacity == 0) return kErrHostBadParameter;
  // The target is known to hold at least one byte here, so even a rejected call leaves an empty,
  // terminated text behind.
  if (format == nullptr || valueCount < 0 || (valueCount > 0 && values == nullptr)) {
    target[0] = '\0';
    return kErrHostBadParameter;
  }
  int32_t status = kErrNone;
  size_t length = 0;
  const size_t limit = capacity - 1;  // room for the NUL
  // Copies what still fits and drops the rest. length never passes limit, so the subtraction
  // cannot wrap around.
  auto put = [&](const char* text, size_t count) {
    const size_t n = std::min(count, limit - length);
    std::memcpy(target + length, text, n);
    length += n;
  };
  int32_t next = 0;
  const char* p = format;
  // Scanning stops once the target is full. Conversions after that point are not looked at, so a
  // value missing for one of them is not reported.
  while (*p != '\0' && length < limit) {
    if (*p != '%') {
      const char* end = std::strchr(p, '%');
      const size_t run = end ? size_t(end - p) : std::strlen(p);
      put(p, run);
      p += run;
      continue;
    }
    if (p[1] == '%') {
      put("%", 1);
      p += 2;
      continue;
    }
    const char* conversion = p + 1;
    // The l is skipped only before d or u. "%li" therefore counts as unknown and is copied as
    // plain text, as is a lone % at the end, where kind is the terminating NUL.
    if (*conversion == 'l' && (conversion[1] == 'd' || conversion[1] == 'u')) ++conversion;
    const char kind = *conversion;
    const bool known =
        kind == 'd' || kind == 'u' || (conversion == p + 1 && (kind == 'i' || kind == 'x'));
    if (!known) {  // not ours to interpret: keep the '%' and go on after it
      put("%", 1);
      ++p;
      continue;
    }
    // Length of the whole sequence including the %: 2 for "%d", 3 for "%ld".
    const size_t sequence = size_t(conversion - p) + 1;
    // A missing value sets the status but does not stop the loop, so the rest of the format is
    // still written.
    if (next >= valueCount) {
      status = kErrHostBadParameter;
      put(p, sequence);
    } else {
      const int32_t value = values[next++];
      char number[24];
      // The signed kinds keep the value as it is, while u and x reinterpret its 32 bits first. For
      // -1, %d gives -1, %u gives 4294967295 and %x gives ffffffff.
      const size_t n = kind == 'd' || kind == 'i'
                           ? RenderNumber(number, value, false)
                           : RenderNumber(number, static_cast<uint32_t>(value), kind == 'x');
      put(number, n);
    }
    p += sequence;
  }
  target[length] = '\0';
  return status;
}

int32_t CopyText(char* target, size_t capacity, const char* source) noexcept {
  if (target == nullptr || capacity == 0) return kErrHostBadParameter;
  if (source == nullptr) {
    target[0] = '\0';
    return kErrHostBadParameter;
  }
  // Looks at no more than capacity - 1 bytes, so a long source need not be terminated within that
  // range. Truncation still returns kErrNone.
  const size_t length = strnlen(source, capacity - 1);
  std::memcpy(target, source, length);
  target[length] = '\0';
  return kErrNone;
}

std::string ExpandMarkup(std::string_view text, int year) {
  struct Token {
    std::string_view markup;
    std::string replacement;
  };
  const Token tokens[] = {
      {"#{cr}", "\n"}, {"#{copy}", "\xC2\xA9"}, {"{{*CopyYear*}}", std::to_string(year)}};
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // Every markup in tokens starts with one of these two characters. A token with another first
    // character would never be matched unless it is added here.
    if (text[i] == '#' || text[i] == '{') {
      for (const Token& token : tokens) {
        // substr shortens itself at the end of the text, so a token cut off there compares unequal
        // and is copied literally.
        if (text.substr(i, token.markup.size()) == token.markup) {
          result += token.replacement;
          // Scanning resumes behind the markup in the input, so replacement text is never expanded
          // again.
          i += token.markup.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) result += text[i++];
  }
  return result;
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 1970;
  return local.tm_year + 1900;
}

// ---- String tables ---------------------------------------------------------

namespace {

// An entry ends the table when its text is null and the first 16 bytes of
// its fill are 0xFF.
bool IsTerminator(const StringTableEntry& entry) {
  if (entry.text != nullptr) return false;
  for (int i = 0; i < 16; ++i)
    if (entry.fill[i] != 0xFF) return false;
  return true;
}

// A sanity limit on entry counts, so a corrupt descriptor fails cleanly
// instead of walking through memory.
constexpr uint64_t kMaxStringTableEntries = 1u << 16;
constexpr size_t kMaxStringTableText = 1u << 16;

}  // namespace

std::unique_ptr<StringTable> ParseStringTable(const StringTableDescriptor* descriptor, int year,
                                              int32_t* error, std::string* why) {
  // Each failure leaves through here, and the partly filled table is freed as its unique_ptr goes
  // out of scope. On success neither error nor why is written, so the caller must not read them
  // then.
  auto fail = [&](std::string reason) -> std::unique_ptr<StringTable> {
    if (error) *error = kErrHostBadParameter;
    if (why) *why = std::move(reason);
    return nullptr;
  };
  if (descriptor == nullptr) return fail("the slot holds no table descriptor");
  if (descriptor->entries == nullptr) return fail("the descriptor has no entries");
  // The count includes the terminating entry, so a table at the limit holds at most 65535 texts.
  if (descriptor->entryCount == 0 || descriptor->entryCount > kMaxStringTableEntries)
    return fail("the entry count " + std::to_string(descriptor->entryCount) + " is not plausible");
  auto table = std::make_unique<StringTable>();
  if (descriptor->name != nullptr)
    table->name.assign(descriptor->name, strnlen(descriptor->name, 256));
  bool terminated = false;
  for (uint64_t i = 0; i < descriptor->entryCount; ++i) {
    const StringTableEntry& entry = descriptor->entries[i];
    if (IsTerminator(entry)) {
      terminated = true;
      break;
    }
    if (entry.text == nullptr)
      return fail("entry " + std::to_string(i) + " has no text and does not end the table");
    // Texts longer than the limit are cut to it without an error. An equals sign beyond the cut is
    // not found, and the entry then fails.
    const std::string_view text(entry.text, strnlen(entry.text, kMaxStringTableText));
    // Only the first equals sign separates: "a=b=c" gives the key a and the text b=c. Duplicate
    // keys are all kept, since lookup goes by index.
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos)
      return fail("entry " + std::to_string(i) + " is not of the form key=text");
    table->keys.emplace_back(text.substr(0, equals));
    table->texts.push_back(ExpandMarkup(text.substr(equals + 1), year));
  }
  if (!terminated)
    return fail("no terminating entry within the " + std::to_string(descriptor->entryCount) +
                " entries");
  return table;
}

StringTable* StringTableFromHandle(void* handle) noexcept {
  // The magic is read through the handle, so anything but null must point at readable memory.
  auto* table = static_cast<StringTable*>(handle);
  if (table == nullptr || table->magic != StringTable::kMagic) return nullptr;
  return table;
}

const char* StringTableText(const void* handle, int32_t index) noexcept {
  // The cast only lets both lookups share one handle check; the table is not modified.
  const StringTable* table = StringTableFromHandle(const_cast<void*>(handle));
  if (table == nullptr || index < 0 || size_t(index) >= table->texts.size()) return nullptr;
  return table->texts[size_t(index)].c_str();
}

}  // namespace mosset::host::detail
