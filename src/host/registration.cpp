/*
 * Tells the host which effects the module offers by passing each list entry to its callback. The
 * entry point travels as a name, so kFilterMainSymbol must match the exported, unmangled
 * FilterMain.
 */
#include "host/entry_points.h"

namespace {

struct RegistrationEntry {
  const char* nameKey;
  const char* matchName;
  const char* categoryKey;
  const char* entryPoint;
  int32_t reserved;
};

}  // namespace

MOSSET_EXPORT int32_t PluginDataEntryFunction(void* hostContext, RegistrationCallback callback) {
  // The list lives only for this call; the host copies what it keeps.
  const RegistrationEntry entries[] = {
      {"$$$/KV/Effect/Name/Mosset=Mosset", "ORMA Mosset",
       "$$$/Tavinel/FiltersAndEffects/Category/Generate=Generate", kFilterMainSymbol, 0},
  };
  int32_t result = 0;
  for (const RegistrationEntry& entry : entries) {
    // The first non-zero callback result ends the loop and is returned to the host.
    if (result != 0) break;
    result = callback(hostContext, entry.nameKey, entry.matchName, entry.categoryKey,
                      entry.entryPoint, kRegistrationKindEffect, kRegistrationOpaque1,
                      kRegistrationOpaque2, entry.reserved);
  }
  return result;
}
