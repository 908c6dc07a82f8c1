// The privacy library: answers for the system-audio service from the
// permission store; any other service is not determined and never granted.

#include <cstring>

#include "platform/tcc/privacy_library.hpp"
#include "platform/tcc/tcc.hpp"

namespace {
constexpr const char* kAudioCapture = "kTCCServiceAudioCapture";
bool isAudioCapture(const char* service) { return service && std::strcmp(service, kAudioCapture) == 0; }
}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t TCCAccessPreflight(const char* service, const void*) {
  return isAudioCapture(service) ? tcc::audioCapturePreflight() : 2;
}

__attribute__((visibility("default"))) void TCCAccessRequest(const char* service, const void*,
                                                             TCCAccessCompletion completion, void* context) {
  if (!completion) return;
  if (!isAudioCapture(service)) {
    completion(context, false);
    return;
  }
  tcc::requestAudioCapture([completion, context](bool granted) { completion(context, granted); });
}
}
