#include "host/string_table.h"

static_assert(sizeof(StringTableEntry) == 32, "string table entries are 32 bytes");
static_assert(sizeof(StringTableDescriptor) == 32, "the descriptor is 32 bytes");
static_assert(sizeof(GlobalData) == 8, "the global data is one 64-bit field");

namespace {

constexpr StringTableEntry Entry(const char* text) {
  return StringTableEntry{text, {}};
}

// Each text is "key=default"; the host looks the key up for a translation and
// falls back to the default after the equals sign.
const StringTableEntry kStringTable[kStrEntryCount + 1] = {
    Entry("$$$/KV/Mosset/LStr/0000=Mosset v%ld.%ld#{cr}#{copy} {{*CopyYear*}} ORMA. All rights "
          "reserved.#{cr}Cellular patterns from a lattice of jittered feature points."),
    Entry("$$$/KV/Mosset/LStr/0001=Bubbles|Crystals|Plates|Static Plates|Crystallize|(-|Pillow|"
          "Crystals HQ|Plates HQ|Static Plates HQ|Crystallize HQ|Mixed Crystals|Tubular"),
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
