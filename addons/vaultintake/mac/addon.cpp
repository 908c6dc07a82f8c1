// vaultintake.node: the entry the host's main process loads, in raw
// Node-API. It reports whether credential transfers are configured, catches
// the system's transfer activities on the application delegate and hands
// their tokens to the host, and redeems a token for the passwords as JSON.

#include <node_api.h>

#include <optional>
#include <string>

#include "addons/vaultintake/mac/credential_import.hpp"
#include "addons/vaultintake/mac/transfer_configuration.hpp"
#include "platform/foundation/version.hpp"
#include "platform/ui/window.hpp"

namespace vaultintake {
namespace {

// Process-wide, touched only on the main thread.
struct ModuleState {
  std::shared_ptr<ui::ObjectClass> delegateClass;
  ui::Imp originalContinue = nullptr;
  ui::Imp originalWillContinue = nullptr;
  napi_threadsafe_function receiver = nullptr;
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

bool WillContinue(ui::ApplicationDelegate& self, ui::Application& application, const std::string& type) {
  auto& s = state();
  std::string transfer = CredentialImport::activityType();
  if (s.receiver && !transfer.empty() && type == transfer) return true;
  return ui::fromImp<ui::WillContinueUserActivityFn>(s.originalWillContinue)(self, application, type);
}

bool Continue(ui::ApplicationDelegate& self, ui::Application& application, const ui::UserActivity& activity,
              const ui::RestorationHandler& restorationHandler) {
  auto& s = state();
  std::string transfer = CredentialImport::activityType();
  if (s.receiver && !transfer.empty() && activity.activityType == transfer) {
    auto it = activity.userInfo.find(CredentialImport::tokenKey());
    if (it == activity.userInfo.end() || !std::holds_alternative<foundation::Uuid>(it->second)) return false;
    auto* token = new std::string(std::get<foundation::Uuid>(it->second).uuidString());
    // The channel holds one undelivered token: a second one is answered false.
    if (napi_call_threadsafe_function(s.receiver, token, napi_tsfn_nonblocking) == napi_ok) return true;
    delete token;
    return false;
  }
  return ui::fromImp<ui::ContinueUserActivityFn>(s.originalContinue)(self, application, activity, restorationHandler);
}

void DeliverToken(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<std::string> token(static_cast<std::string*>(data));
  if (!env || !callback) return;
  napi_value global, text, ignored;
  napi_get_global(env, &global);
  napi_create_string_utf8(env, token->data(), token->size(), &text);
  napi_call_function(env, global, callback, 1, &text, &ignored);
}

void DeliverImport(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<ImportResult> result(static_cast<ImportResult*>(data));
  if (!env || !callback) return;
  napi_value global, ignored;
  napi_get_global(env, &global);
  napi_value argv[2] = {NullOr(env, result->error), NullOr(env, result->json)};
  napi_call_function(env, global, callback, 2, argv, &ignored);
}

void Stop() {
  auto& s = state();
  if (s.delegateClass) {
    if (auto* m = s.delegateClass->instanceMethod(ui::kContinueUserActivitySelector))
      ui::ObjectClass::setImplementation(*m, s.originalContinue);
    if (auto* m = s.delegateClass->instanceMethod(ui::kWillContinueUserActivitySelector))
      ui::ObjectClass::setImplementation(*m, s.originalWillContinue);
    s.delegateClass.reset();
  }
  if (s.receiver) napi_release_threadsafe_function(std::exchange(s.receiver, nullptr), napi_tsfn_abort);
}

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
  Stop();

  auto delegate = ui::Application::shared().delegate();
  auto objectClass = delegate ? delegate->objectClass() : nullptr;
  ui::Method* continueMethod = objectClass ? objectClass->instanceMethod(ui::kContinueUserActivitySelector) : nullptr;
  ui::Method* willContinueMethod =
      objectClass ? objectClass->instanceMethod(ui::kWillContinueUserActivitySelector) : nullptr;
  if (!continueMethod || !willContinueMethod) return Throw(env, false, "activity-handler-unavailable");

  auto& s = state();
  napi_value name;
  napi_create_string_utf8(env, "Apple credential transfer", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, argv[0], nullptr, name, 1, 1, nullptr, nullptr, nullptr, DeliverToken,
                                      &s.receiver) != napi_ok) {
    s.receiver = nullptr;
    return Throw(env, false, "activity-handler-unavailable");
  }
  napi_unref_threadsafe_function(env, s.receiver);
  s.delegateClass = objectClass;
  s.originalContinue = ui::ObjectClass::setImplementation(*continueMethod, ui::toImp(&Continue));
  s.originalWillContinue = ui::ObjectClass::setImplementation(*willContinueMethod, ui::toImp(&WillContinue));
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

  napi_value name;
  napi_threadsafe_function tsfn;
  napi_create_string_utf8(env, "Receive Apple credentials", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, argv[1], nullptr, name, 1, 1, nullptr, nullptr, nullptr, DeliverImport,
                                      &tsfn) != napi_ok)
    return Throw(env, false, "transfer-unavailable");
  CredentialImport::receive(*token, [tsfn](std::optional<std::string> json, std::optional<std::string> error) {
    auto* result = new ImportResult{json.value_or(""), error.value_or("")};
    if (napi_call_threadsafe_function(tsfn, result, napi_tsfn_nonblocking) != napi_ok) delete result;
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  });
  return Undefined(env);
}

napi_value Init(napi_env env, napi_value exports) {
  napi_add_env_cleanup_hook(
      env, [](void*) { Stop(); }, nullptr);
  napi_property_descriptor properties[] = {
      {"availability", nullptr, Availability, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"startReceiving", nullptr, Start, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stopReceiving", nullptr, StopReceiver, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"importCredentials", nullptr, Import, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (napi_define_properties(env, exports, std::size(properties), properties) != napi_ok) return nullptr;
  return exports;
}

}  // namespace
}  // namespace vaultintake

NAPI_MODULE_INIT() { return vaultintake::Init(env, exports); }
