// The effect's localisable texts and the global data that holds their handle.
#pragma once

#include <stddef.h>

#include "mosset/contract/host_contract.h"

enum StringIndex {
  kStrAbout = 0,
  kStrPatternChoices = 1,
  kStrOverflowChoices = 2,
  kStrInvertLabel = 3,
  kStrCycleEvolutionLabel = 4,
  kStrEnableTilingLabel = 5,
  kStrPatternName = 6,
  kStrInvertName = 7,
  kStrContextualSliderName = 8,
  kStrOverflowName = 9,
  kStrDisperseName = 10,
  kStrSizeName = 11,
  kStrOffsetName = 12,
  kStrTilingGroupName = 13,
  kStrEnableTilingName = 14,
  kStrCellsHorizontalName = 15,
  kStrCellsVerticalName = 16,
  kStrEvolutionName = 17,
  kStrEvolutionGroupName = 18,
  kStrCycleEvolutionName = 19,
  kStrCycleRevolutionsName = 20,
  kStrRandomSeedName = 21,
  kStrAcquireSuiteFailed = 22,
  kStrContrast = 23,
  kStrSharpness = 24,
  kStrReleaseSuiteFailed = 25,
  kStrEntryCount = 26
};

// No string entry: a group end's name, a parameter without choices or label.
inline constexpr int kNoStringEntry = -1;

// A text assembled at compile time, NUL included.
template <size_t N>
struct FixedText {
  char text[N];
};

constexpr size_t TextLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// The block the host allocates at global set-up and hands back on every
// command: one 64-bit field, the string table's handle.
struct GlobalData {
  void* stringTable;
};

// The address of the descriptor the host's load service reads.
extern const StringTableDescriptor* const kStringTableDescriptorPointer;

// The text of an entry, through the global data of the request. Null when the
// request carries no global data (a host that skipped global set-up).
const char* FetchString(const HostInData* inData, int index);
