#include "host/string_table.h"

#include "host/param_table.h"

static_assert(sizeof(StringTableEntry) == 32, "string table entries are 32 bytes");
static_assert(sizeof(StringTableDescriptor) == 32, "the descriptor is 32 bytes");
static_assert(sizeof(GlobalData) == 8, "the global data is one 64-bit field");

namespace {

struct ModuleText {
  int entry;
  const char* text;
};

// The texts that are no parameter's: the about text and the UI's.
constexpr ModuleText kModuleTexts[] = {
    {kStrAbout,
     "Mosset v%ld.%ld#{cr}#{copy} {{*CopyYear*}} ORMA. All rights reserved.#{cr}Cellular patterns "
     "from a lattice of jittered feature points."},
    {kStrAcquireSuiteFailed, "Failed to acquire suite."},
    {kStrContrast, "Contrast"},
    {kStrSharpness, "Sharpness"},
    {kStrReleaseSuiteFailed, "Failed to release suite."},
};

// How many texts, of the parameter table and the module's own, claim an entry.
constexpr int Claims(int entry) {
  int claims = 0;
  for (const ModuleText& t : kModuleTexts) claims += t.entry == entry;
  for (const ParamSpec& p : kParamSpecs) claims += (p.nameEntry == entry) + (p.textEntry == entry);
  return claims;
}

constexpr bool EveryEntryHasOneText() {
  for (int entry = 0; entry < kStrEntryCount; ++entry)
    if (Claims(entry) != 1) return false;
  return true;
}
static_assert(EveryEntryHasOneText(), "each string entry is claimed by exactly one text");

// The default text of an entry.
constexpr const char* DefaultText(int entry) {
  for (const ModuleText& t : kModuleTexts)
    if (t.entry == entry) return t.text;
  for (const ParamSpec& p : kParamSpecs) {
    if (p.nameEntry == entry) return p.name;
    if (p.textEntry == entry) return p.text;
  }
  return "";
}

// Each text is "key=default"; the host looks the key up for a translation and
// falls back to the default after the equals sign. The key of entry n is the
// prefix and n in four decimal digits.
constexpr char kKeyPrefix[] = "$$$/KV/Mosset/LStr/";
constexpr size_t kKeyLength = sizeof kKeyPrefix - 1 + 4 + 1;  // prefix, digits, '='

constexpr size_t EntryTextSize() {
  size_t size = 0;
  for (int entry = 0; entry < kStrEntryCount; ++entry) {
    const size_t n = kKeyLength + TextLength(DefaultText(entry)) + 1;
    if (n > size) size = n;
  }
  return size;
}

using EntryText = FixedText<EntryTextSize()>;

constexpr EntryText KeyedText(int entry) {
  EntryText out{};
  size_t n = 0;
  for (const char* c = kKeyPrefix; *c != '\0'; ++c) out.text[n++] = *c;
  for (int divisor = 1000; divisor > 0; divisor /= 10) {
    out.text[n++] = static_cast<char>('0' + entry / divisor % 10);
  }
  out.text[n++] = '=';
  for (const char* c = DefaultText(entry); *c != '\0'; ++c) out.text[n++] = *c;
  out.text[n] = '\0';
  return out;
}

struct EntryTexts {
  EntryText entries[kStrEntryCount];
};

constexpr EntryTexts BuildEntryTexts() {
  EntryTexts texts{};
  for (int entry = 0; entry < kStrEntryCount; ++entry) texts.entries[entry] = KeyedText(entry);
  return texts;
}

constexpr EntryTexts kEntryTexts = BuildEntryTexts();

struct Table {
  StringTableEntry entries[kStrEntryCount + 1];
};

constexpr Table BuildTable() {
  Table table{};
  for (int entry = 0; entry < kStrEntryCount; ++entry) {
    table.entries[entry] = StringTableEntry{kEntryTexts.entries[entry].text, {}};
  }
  // The terminator: a null text, 16 bytes of 0xFF, 8 zero bytes.
  StringTableEntry& end = table.entries[kStrEntryCount];
  end.text = nullptr;
  for (int i = 0; i < 16; ++i) end.fill[i] = 0xFF;
  return table;
}

constexpr Table kStringTable = BuildTable();

const StringTableDescriptor kStringTableDescriptor = {"ORMA_Mosset", kStrEntryCount + 1,
                                                      kStringTable.entries, 0};

}  // namespace

const StringTableDescriptor* const kStringTableDescriptorPointer = &kStringTableDescriptor;

const char* FetchString(const HostInData* inData, int index) {
  if (inData->globalData == nullptr || *inData->globalData == nullptr) return nullptr;
  const GlobalData* global = static_cast<const GlobalData*>(*inData->globalData);
  return inData->fetchString(global->stringTable, index, 0, 0);
}
