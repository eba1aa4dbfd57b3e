// The module's two exported entry points and the handlers they dispatch to.
#pragma once

#include "mosset/contract/host_contract.h"

#define MOSSET_EXPORT extern "C" __attribute__((visibility("default")))

MOSSET_EXPORT int32_t FilterMain(int32_t command, HostInData* inData, HostOutData* outData,
                                 ParamDef* params[], LayerWorld* output);
MOSSET_EXPORT int32_t PluginDataEntryFunction(void* hostContext, RegistrationCallback callback);

int32_t SetupParams(HostInData* inData, HostOutData* outData, ParamDef* params[],
                    LayerWorld* output);
void UpdateParamsUI(HostInData* inData, HostOutData* outData, ParamDef* params[]);
