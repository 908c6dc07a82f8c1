// buzzkit: haptic feedback on the trackpad, played from the main queue after
// the call has returned.

#include <napi.h>

#include "common/napi/binding.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/haptics/haptics.hpp"

namespace buzzkit {
namespace {

haptics::Pattern PatternFor(const Napi::CallbackInfo& info) {
  if (info.Length() >= 1 && info[0].IsString()) {
    std::string name = info[0].As<Napi::String>().Utf8Value();
    if (name == "generic") return haptics::generic;
    if (name == "levelChange") return haptics::levelChange;
  }
  return haptics::alignment;
}

Napi::Value PerformHapticFeedback(const Napi::CallbackInfo& info) {
  haptics::Pattern pattern = PatternFor(info);
  dispatch::postToMain([pattern] { haptics::Performer::defaultPerformer().perform(pattern, haptics::timeNow); });
  return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  if (dispatch::isInitialThread()) dispatch::attachMainQueue(env);
  napi_support::define_data(
      exports,
      {{"performHapticFeedback", napi_support::export_function(env, PerformHapticFeedback, "performHapticFeedback")}});
  return exports;
}

}  // namespace
}  // namespace buzzkit

NAPI_SUPPORT_MODULE_V8(buzzkit::Init)
