/*
 * Wraps the host's basic suite so that a missing suite reaches the user as a message. Both
 * functions share one reporter, which sets the display flag, writes the text and supplies
 * kErrSuiteFailure.
 */
#include "host/host_suites.h"

namespace {

int32_t ReportSuiteFailure(const HostInData* inData, HostOutData* outData, const char* message,
                           const char* fallback) {
  outData->outFlags |= kOutFlagDisplayErrorMessage;
  inData->utils->format(outData->message, sizeof outData->message,
                        message != nullptr ? message : fallback, nullptr, 0);
  return kErrSuiteFailure;
}

}  // namespace

int32_t AcquireHostSuite(const HostInData* inData, HostOutData* outData, const char* name,
                         int32_t version, const char* message, const void** slot) {
  static const char kFallback[] = "Not able to acquire KVFX Suite.";
  if (inData->basicSuite == nullptr) return ReportSuiteFailure(inData, outData, message, kFallback);
  const int32_t error = inData->basicSuite->acquireSuite(name, version, slot);
  // The pointer decides, not the error code, so callers must set *slot to null beforehand. A
  // non-null suite with a non-zero error returns that error without a message.
  if (*slot == nullptr) return ReportSuiteFailure(inData, outData, message, kFallback);
  return error;
}

int32_t ReleaseHostSuite(const HostInData* inData, HostOutData* outData, const char* name,
                         int32_t version, const char* message) {
  static const char kFallback[] = "Not able to release KVFX Suite.";
  if (inData->basicSuite == nullptr) return ReportSuiteFailure(inData, outData, message, kFallback);
  inData->basicSuite->releaseSuite(name, version);
  return kErrNone;
}
