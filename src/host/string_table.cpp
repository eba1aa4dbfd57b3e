#include "host/string_table.h"

#include <stddef.h>

#include "render/pattern_kinds.h"

static_assert(sizeof(StringTableEntry) == 32, "string table entries are 32 bytes");
static_assert(sizeof(StringTableDescriptor) == 32, "the descriptor is 32 bytes");
static_assert(sizeof(GlobalData) == 8, "the global data is one 64-bit field");

namespace {

constexpr StringTableEntry Entry(const char* text) {
  return StringTableEntry{text, {}};
}

constexpr size_t TextLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

template <size_t N>
struct FixedText {
  char text[N];
};

// The pattern popup's choices, in popup order, from the kind table.
constexpr char kPatternChoicesKey[] = "$$$/KV/Mosset/LStr/0001=";

constexpr size_t PatternChoicesSize() {
  size_t size = TextLength(kPatternChoicesKey);
  for (const PatternKind& kind : kPatternKinds) size += TextLength(kind.name) + 1;  // '|' or NUL
  return size;
}

constexpr FixedText<PatternChoicesSize()> JoinPatternChoices() {
  FixedText<PatternChoicesSize()> out{};
  size_t n = 0;
  for (const char* c = kPatternChoicesKey; *c != '\0'; ++c) out.text[n++] = *c;
  for (size_t i = 0; i < kPatternKindCount; ++i) {
    if (i > 0) out.text[n++] = '|';
    for (const char* c = kPatternKinds[i].name; *c != '\0'; ++c) out.text[n++] = *c;
  }
  out.text[n] = '\0';
  return out;
}

constexpr FixedText kPatternChoices = JoinPatternChoices();

// Each text is "key=default"; the host looks the key up for a translation and
// falls back to the default after the equals sign.
const StringTableEntry kStringTable[kStrEntryCount + 1] = {
    Entry("$$$/KV/Mosset/LStr/0000=Mosset v%ld.%ld#{cr}#{copy} {{*CopyYear*}} ORMA. All rights "
          "reserved.#{cr}Cellular patterns from a lattice of jittered feature points."),
    Entry(kPatternChoices.text),
    Entry("$$$/KV/Mosset/LStr/0002=Clip|Soft Clamp|Wrap Back"),
    Entry("$$$/KV/Mosset/LStr/0003=Invert"),
    Entry("$$$/KV/Mosset/LStr/0004=Cycle Evolution"),
    Entry("$$$/KV/Mosset/LStr/0005=Enable Tiling"),
    Entry("$$$/KV/Mosset/LStr/0006=Mosset"),
    Entry("$$$/KV/Mosset/LStr/0007= "),
    Entry("$$$/KV/Mosset/LStr/0008=Contextual Slider"),
    Entry("$$$/KV/Mosset/LStr/0009=Overflow"),
    Entry("$$$/KV/Mosset/LStr/0010=Disperse"),
    Entry("$$$/KV/Mosset/LStr/0011=Size"),
    Entry("$$$/KV/Mosset/LStr/0012=Offset"),
    Entry("$$$/KV/Mosset/LStr/0013=Tiling Options"),
    Entry("$$$/KV/Mosset/LStr/0014= "),
    Entry("$$$/KV/Mosset/LStr/0015=Cells Horizontal"),
    Entry("$$$/KV/Mosset/LStr/0016=Cells Vertical"),
    Entry("$$$/KV/Mosset/LStr/0017=Evolution"),
    Entry("$$$/KV/Mosset/LStr/0018=Evolution Options"),
    Entry("$$$/KV/Mosset/LStr/0019= "),
    Entry("$$$/KV/Mosset/LStr/0020=Cycle (in Revolutions)"),
    Entry("$$$/KV/Mosset/LStr/0021=Random Seed"),
    Entry("$$$/KV/Mosset/LStr/0022=Failed to acquire suite."),
    Entry("$$$/KV/Mosset/LStr/0023=Contrast"),
    Entry("$$$/KV/Mosset/LStr/0024=Sharpness"),
    Entry("$$$/KV/Mosset/LStr/0025=Failed to release suite."),
    // The terminator: a null text, 16 bytes of 0xFF, 8 zero bytes.
    StringTableEntry{nullptr,
                     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF}},
};

const StringTableDescriptor kStringTableDescriptor = {"ORMA_Mosset", kStrEntryCount + 1,
                                                      kStringTable, 0};

}  // namespace

const StringTableDescriptor* const kStringTableDescriptorPointer = &kStringTableDescriptor;

const char* FetchString(const HostInData* inData, int index) {
  if (inData->globalData == nullptr || *inData->globalData == nullptr) return nullptr;
  const GlobalData* global = static_cast<const GlobalData*>(*inData->globalData);
  return inData->fetchString(global->stringTable, index, 0, 0);
}
