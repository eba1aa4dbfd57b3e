// A shared object with the registration entry point but no FilterMain: the
// runtime must refuse it before calling anything.
#include "mosset/contract/host_contract.h"

extern "C" __attribute__((visibility("default"))) int32_t PluginDataEntryFunction(
    void* host, RegistrationCallback callback) {
  return callback(host, "$$$/Half=Half", "Half", "$$$/Cat=Cat", "FilterMain",
                  kRegistrationKindEffect, kRegistrationOpaque1, kRegistrationOpaque2, 0);
}
