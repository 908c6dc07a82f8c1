// vaultintake.node: the entry the host's main process loads, in raw
// Node-API. It reports whether credential transfers are configured, catches
// the system's transfer activities on the application delegate and hands
// their tokens to the host, and redeems a token for the passwords as JSON.

#include <node_api.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "addons/vaultintake/mac/credential_import.hpp"
#include "addons/vaultintake/mac/transfer_configuration.hpp"
#include "common/napi/binding.hpp"
#include "common/napi/late_call.hpp"
#include "platform/foundation/version.hpp"
#include "platform/ui/window.hpp"

namespace vaultintake {
namespace {

// Process-wide: the delegate's methods are the process's, and any
// environment (a Worker's too) may start or stop receiving.
struct ModuleState {
  std::mutex mutex;
  std::shared_ptr<ui::ObjectClass> delegateClass;
  ui::Imp originalContinue = nullptr;
  ui::Imp originalWillContinue = nullptr;
  std::shared_ptr<napi_support::LateCall> receiver;
  napi_env receiverEnv = nullptr;  // the environment that started receiving
};

ModuleState& state() {
  static auto* s = new ModuleState();
  return *s;
}

struct ImportResult {
  std::string json;
  std::string error;
};

napi_value Undefined(napi_env env) {
  napi_value value;
  napi_get_undefined(env, &value);
  return value;
}

napi_value Throw(napi_env env, bool typeError, const char* message) {
  if (typeError)
    napi_throw_type_error(env, nullptr, message);
  else
    napi_throw_error(env, nullptr, message);
  return nullptr;
}

bool IsFunction(napi_env env, napi_value value) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_function;
}

std::optional<std::string> ReadString(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::string text(length, '\0');
  napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  return text;
}

napi_value NullOr(napi_env env, const std::string& text) {
  napi_value value;
  if (text.empty())
    napi_get_null(env, &value);
  else
    napi_create_string_utf8(env, text.data(), text.size(), &value);
  return value;
}

void DeliverToken(napi_env env, napi_value callback, const std::string& token) {
  napi_value global, text, ignored;
  napi_get_global(env, &global);
  napi_create_string_utf8(env, token.data(), token.size(), &text);
  napi_call_function(env, global, callback, 1, &text, &ignored);
}

void DeliverImport(napi_env env, napi_value callback, const ImportResult& result) {
  napi_value global, ignored;
  napi_get_global(env, &global);
  napi_value argv[2] = {NullOr(env, result.error), NullOr(env, result.json)};
  napi_call_function(env, global, callback, 2, argv, &ignored);
}

bool WillContinue(ui::ApplicationDelegate& self, ui::Application& application, const std::string& type) {
  auto& s = state();
  ui::Imp original = nullptr;
  bool receiving = false;
  {
    std::lock_guard lock(s.mutex);
    original = s.originalWillContinue;
    receiving = s.receiver != nullptr;
  }
  std::string transfer = CredentialImport::activityType();
  if (receiving && !transfer.empty() && type == transfer) return true;
  return ui::fromImp<ui::WillContinueUserActivityFn>(original)(self, application, type);
}

bool Continue(ui::ApplicationDelegate& self, ui::Application& application, const ui::UserActivity& activity,
              const ui::RestorationHandler& restorationHandler) {
  auto& s = state();
  ui::Imp original = nullptr;
  std::shared_ptr<napi_support::LateCall> receiver;
  {
    std::lock_guard lock(s.mutex);
    original = s.originalContinue;
    receiver = s.receiver;
  }
  std::string transfer = CredentialImport::activityType();
  if (receiver && !transfer.empty() && activity.activityType == transfer) {
    auto it = activity.userInfo.find(CredentialImport::tokenKey());
    if (it == activity.userInfo.end() || !std::holds_alternative<foundation::Uuid>(it->second)) return false;
    // The channel holds one undelivered token: a second one is answered false.
    return receiver->post([token = std::get<foundation::Uuid>(it->second).uuidString()](
                              Napi::Env env, Napi::Function callback) { DeliverToken(env, callback, token); }) ==
           napi_ok;
  }
  return ui::fromImp<ui::ContinueUserActivityFn>(original)(self, application, activity, restorationHandler);
}

// With the lock held: the delegate's own methods back in place.
void RestoreLocked(ModuleState& s) {
  if (!s.delegateClass) return;
  if (auto* m = s.delegateClass->instanceMethod(ui::kContinueUserActivitySelector))
    ui::ObjectClass::setImplementation(*m, s.originalContinue);
  if (auto* m = s.delegateClass->instanceMethod(ui::kWillContinueUserActivitySelector))
    ui::ObjectClass::setImplementation(*m, s.originalWillContinue);
  s.delegateClass.reset();
}

// Putting the methods back, swapping ours in and saving the originals are
// one step under the module's lock: any environment may start or stop at any
// moment, and one start must never take another's replacement for the
// delegate's own method (which would then call itself).
// With `startedBy`, only when that environment started the receiving now in
// place: the check and the stop are one step, so a start that comes between
// them is never the one stopped.
void Stop(napi_env startedBy = nullptr) {
  auto& s = state();
  std::shared_ptr<napi_support::LateCall> receiver;
  {
    std::lock_guard lock(s.mutex);
    if (startedBy != nullptr && s.receiverEnv != startedBy) return;
    RestoreLocked(s);
    receiver = std::exchange(s.receiver, nullptr);
    s.receiverEnv = nullptr;
  }
  // A token still queued for the old callback is dropped.
  if (receiver) receiver->end();
}

// The clean-up hook: receiving is the process's, and only the environment
// that started it stops it when it ends; another one (a Worker that only
// loaded the addon) leaves the host's receiving alone.
void StopIfStartedBy(void* data) { Stop(static_cast<napi_env>(data)); }

napi_value Availability(napi_env env, napi_callback_info) {
  const char* answer = "unsupported-macos";
  if (foundation::isOperatingSystemAtLeastVersion({26, 0, 0})) {
    answer = ExtensionDeclaresTransfers() && ProcessHasProviderEntitlement() ? "available" : "not-configured";
  }
  napi_value value;
  napi_create_string_utf8(env, answer, NAPI_AUTO_LENGTH, &value);
  return value;
}

napi_value Start(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (argc != 1 || !IsFunction(env, argv[0])) return Throw(env, true, "Expected a credential transfer callback");

  // A Worker's start too: the main thread may set another delegate meanwhile,
  // and the application hands out its delegate under its own lock; the
  // reference kept here keeps the class whose methods are looked up.
  auto delegate = ui::Application::shared().delegate();
  auto objectClass = delegate ? delegate->objectClass() : nullptr;
  ui::Method* continueMethod = objectClass ? objectClass->instanceMethod(ui::kContinueUserActivitySelector) : nullptr;
  ui::Method* willContinueMethod =
      objectClass ? objectClass->instanceMethod(ui::kWillContinueUserActivitySelector) : nullptr;
  // A start that fails leaves nothing receiving, as one that succeeds leaves
  // only itself.
  if (!continueMethod || !willContinueMethod) {
    Stop();
    return Throw(env, false, "activity-handler-unavailable");
  }

  std::shared_ptr<napi_support::LateCall> receiver;
  try {
    receiver = napi_support::LateCall::open(Napi::Env(env), "Apple credential transfer", Napi::Function(env, argv[0]),
                                            {.keepsLoopAlive = false, .queueLimit = 1});
  } catch (const Napi::Error&) {
    Stop();
    return Throw(env, false, "activity-handler-unavailable");
  }
  auto& s = state();
  std::shared_ptr<napi_support::LateCall> previous;
  {
    std::lock_guard lock(s.mutex);
    RestoreLocked(s);
    previous = std::exchange(s.receiver, std::move(receiver));
    s.receiverEnv = env;
    s.delegateClass = objectClass;
    // A method that is already ours keeps the original saved when it became
    // ours: saving our own function as the original would make it call itself.
    if (ui::Imp was = ui::ObjectClass::setImplementation(*continueMethod, ui::toImp(&Continue));
        was != ui::toImp(&Continue))
      s.originalContinue = was;
    if (ui::Imp was = ui::ObjectClass::setImplementation(*willContinueMethod, ui::toImp(&WillContinue));
        was != ui::toImp(&WillContinue))
      s.originalWillContinue = was;
  }
  if (previous) previous->end();
  return Undefined(env);
}

napi_value StopReceiver(napi_env env, napi_callback_info) {
  Stop();
  return Undefined(env);
}

napi_value Import(napi_env env, napi_callback_info info) {
  std::size_t argc = 3;
  napi_value argv[3];
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  std::optional<std::string> token = argc == 2 ? ReadString(env, argv[0]) : std::nullopt;
  if (argc != 2 || !token || !IsFunction(env, argv[1])) return Throw(env, true, "Expected a token and callback");

  std::shared_ptr<napi_support::LateCall> answer;
  try {
    answer = napi_support::LateCall::open(Napi::Env(env), "Receive Apple credentials", Napi::Function(env, argv[1]),
                                          {.keepsLoopAlive = true, .queueLimit = 1});
  } catch (const Napi::Error&) { return Throw(env, false, "transfer-unavailable"); }
  CredentialImport::receive(*token, [answer](std::optional<std::string> json, std::optional<std::string> error) {
    answer->post_last([result = ImportResult{json.value_or(""), error.value_or("")}](
                          Napi::Env env, Napi::Function callback) { DeliverImport(env, callback, result); });
  });
  return Undefined(env);
}

Napi::Value Init(Napi::Env env, Napi::Object exports) {
  napi_add_env_cleanup_hook(env, StopIfStartedBy, static_cast<napi_env>(env));
  napi_property_descriptor properties[] = {
      {"availability", nullptr, napi_support::guarded<Availability>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"startReceiving", nullptr, napi_support::guarded<Start>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stopReceiving", nullptr, napi_support::guarded<StopReceiver>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"importCredentials", nullptr, napi_support::guarded<Import>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (napi_define_properties(env, exports, std::size(properties), properties) != napi_ok) return Napi::Value();
  return exports;
}

}  // namespace
}  // namespace vaultintake

NAPI_SUPPORT_MODULE_V8(vaultintake::Init)
