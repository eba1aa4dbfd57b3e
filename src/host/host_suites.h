// Acquiring and releasing host suites through the basic suite.
#pragma once

#include "host/host_contract.h"

// Acquires a suite into *slot. Returns 0 on success, 516 when the host has no
// basic suite or granted nothing (then out flag 0x100 is set and message, or a
// built-in text when it is null, is written into the message text).
int32_t AcquireHostSuite(const HostInData* inData, HostOutData* outData, const char* name,
                         int32_t version, const char* message, const void** slot);

// Releases a suite. Returns 0, or 516 when the host has no basic suite; the
// host's own result is ignored.
int32_t ReleaseHostSuite(const HostInData* inData, HostOutData* outData, const char* name,
                         int32_t version, const char* message);
