// Acquiring and releasing host suites through the basic suite.
#pragma once

#include "mosset/contract/host_contract.h"

// Acquires a suite into *slot. Returns kErrNone on success, kErrSuiteFailure
// when the host has no basic suite or granted nothing; then
// kOutFlagDisplayErrorMessage is set and message (or a built-in text when it
// is null) is written into the message text.
int32_t AcquireHostSuite(const HostInData* inData, HostOutData* outData, const char* name,
                         int32_t version, const char* message, const void** slot);

// Releases a suite. Returns kErrNone, or kErrSuiteFailure (reported as above)
// when the host has no basic suite; the host's own result is ignored.
int32_t ReleaseHostSuite(const HostInData* inData, HostOutData* outData, const char* name,
                         int32_t version, const char* message);
