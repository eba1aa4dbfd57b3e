/*
 * Routes the host's commands to their handlers and manages the global data that text lookups
 * depend on. Global set-up loads the string table and stores its handle in a block allocated by
 * the host; FetchString reads it back through inData->globalData, so set-up has to succeed before
 * a text can be fetched. Global set-down releases the table first and the block after it.
 */
#include "host/entry_points.h"
#include "host/string_table.h"
#include "render/render_pattern.h"

namespace {

// 1 × 2^19 + 1 × 2^15 + 3 × 2^9: version 1.1, build stage 3.
constexpr int32_t kVersionWord = 0x88600;

int32_t ShowAbout(HostInData* inData, HostOutData* outData) {
  // Fills the two %ld fields of the about text, which gives "v1.1". These numbers are separate
  // from kVersionWord, so a version change has to touch both.
  const int32_t version[2] = {1, 1};
  inData->utils->format(outData->message, sizeof outData->message, FetchString(inData, kStrAbout),
                        version, 2);
  return kErrNone;
}

int32_t GlobalSetup(HostInData* inData, HostOutData* outData) {
  // The load service replaces the descriptor pointer in the slot with the
  // table's handle.
  void* slot = const_cast<StringTableDescriptor*>(kStringTableDescriptorPointer);
  int32_t error = inData->loadStrings(&slot, kStringTableLoadCode);
  MemHandle handle = nullptr;
  if (error == kErrNone) {
    // Allocated after the strings are loaded, so a null handle here goes through the cleanup
    // below, which also releases the table.
    handle = inData->utils->newHandle(sizeof(GlobalData));
    if (handle == nullptr) error = kErrOutOfMemory;
  }
  if (error != kErrNone) {
    if (slot != nullptr) inData->releaseStrings(&slot);
    outData->outFlags |= kOutFlagDisplayErrorMessage;
    inData->utils->copyText(outData->message, sizeof outData->message,
                            "Mosset could not be initialized.");
    return error;
  }
  static_cast<GlobalData*>(*handle)->stringTable = slot;
  outData->globalData = handle;
  inData->globalData = handle;
  outData->outFlags |= kOutFlagDeepColorAware;
  outData->outFlags2 |= kOutFlags2ThreadedRendering;
  outData->version = kVersionWord;
  return kErrNone;
}

int32_t GlobalSetdown(HostInData* inData, HostOutData* outData) {
  // A host that calls set-down without a successful set-up hands no global
  // data; there is nothing to release then.
  if (inData->globalData == nullptr || *inData->globalData == nullptr) return kErrNone;
  // The table handle is stored inside the block, so it has to be read out before disposeHandle
  // runs.
  void* slot = static_cast<GlobalData*>(*inData->globalData)->stringTable;
  inData->releaseStrings(&slot);
  if (outData->globalData != nullptr && *outData->globalData != nullptr) {
    static_cast<GlobalData*>(*outData->globalData)->stringTable = nullptr;
  }
  inData->utils->disposeHandle(inData->globalData);
  outData->globalData = nullptr;
  inData->globalData = nullptr;
  return kErrNone;
}

}  // namespace

MOSSET_EXPORT int32_t FilterMain(int32_t command, HostInData* inData, HostOutData* outData,
                                 ParamDef* params[], LayerWorld* output) {
  // A negative command becomes a large unsigned value and matches no case; like an unlisted
  // command such as 2, it returns kErrNone and leaves both records untouched.
  switch (static_cast<uint32_t>(command)) {
    case kCmdAbout:
      return ShowAbout(inData, outData);
    case kCmdGlobalSetup:
      return GlobalSetup(inData, outData);
    case kCmdGlobalSetdown:
      return GlobalSetdown(inData, outData);
    case kCmdParamsSetup:
      return SetupParams(inData, outData, params, output);
    case kCmdRender:
      return RenderPattern(inData, outData, params, output);
    case kCmdUserChangedParam:
    case kCmdUpdateParamsUi:
      UpdateParamsUI(inData, outData, params);
      return kErrNone;
    default:
      return kErrNone;
  }
}
