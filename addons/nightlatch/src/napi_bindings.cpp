// nightlatch's module entry: the nine exports and the forms their results and
// errors take in JavaScript. The only file that knows Node-API.
//
// The test build (nightlatch-test.node) takes the daemon's socket, the
// registry, the root domain's state file and the notification outcome from
// the test's environment (TAMSEL_TEST_LIDHELPER_SOCKET,
// TAMSEL_TEST_LAUNCHD_REGISTRY, TAMSEL_TEST_POWER_STATE,
// TAMSEL_TEST_NOTIFICATION_OUTCOME); the installed addon takes none of them.

#include <napi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "addons/nightlatch/src/sleep_disabled_reader.hpp"
#include "addons/nightlatch/src/sm_app_service_client.hpp"
#include "addons/nightlatch/src/xpc_client.hpp"
#include "common/lid_helper/protocol.hpp"
#include "common/napi/binding.hpp"
#include "common/napi/late_call.hpp"
#include "platform/launchd/registry.hpp"
#include "platform/power/power.hpp"
#include "platform/usernotifications/notification_center.hpp"
#include "platform/xpc/connection.hpp"

namespace {

using namespace nightlatch;
namespace un = usernotifications;

struct Places {
  std::string socket = xpc::service_socket_path(lid_helper::LidHelperConstants::machServiceName);
  std::string registry = launchd::Registry::default_path();
  std::string powerState = platform::power::default_state_path();
};

const Places& places() {
  static const Places p = [] {
    Places p;
#ifdef NIGHTLATCH_TEST_BUILD
    if (const char* v = std::getenv("TAMSEL_TEST_LIDHELPER_SOCKET")) p.socket = v;
    if (const char* v = std::getenv("TAMSEL_TEST_LAUNCHD_REGISTRY")) p.registry = v;
    if (const char* v = std::getenv("TAMSEL_TEST_POWER_STATE")) p.powerState = v;
#endif
    return p;
  }();
  return p;
}

XPCClient& xpcClient() {
  // Created by the first XPC export and never released, like the process's
  // one connection to the daemon.
  static std::shared_ptr<XPCClient>* client = new std::shared_ptr<XPCClient>(
      std::make_shared<XPCClient>(lid_helper::LidHelperConstants::machServiceName, places().socket));
  return **client;
}

un::NotificationCenter& notificationCenter() {
  un::NotificationCenter& center = un::NotificationCenter::current();
#ifdef NIGHTLATCH_TEST_BUILD
  // Read at every request, so one test process can go through the outcomes.
  const char* v = std::getenv("TAMSEL_TEST_NOTIFICATION_OUTCOME");
  std::string outcome = v != nullptr ? v : "granted";
  center.script(outcome == "denied"       ? un::Outcome::Denied
                : outcome == "notAllowed" ? un::Outcome::NotAllowed
                : outcome == "error"      ? un::Outcome::OtherError
                                          : un::Outcome::Granted);
#endif
  return center;
}

Napi::Value XPCExport(const Napi::CallbackInfo& info, void (XPCClient::*operation)(Completion), bool withText) {
  napi_support::LatePromise late(info.Env(), "nightlatch.xpc");
  (xpcClient().*operation)([late, withText](CallResult result) mutable {
    late.settle([withText, result = std::move(result)](Napi::Env env, const napi_support::Deferred& deferred) {
      if (!result) {
        deferred.Reject(napi_support::coded_error(env, result.error().description(), "XPCError").Value());
      } else if (withText) {
        deferred.Resolve(Napi::String::New(env, *result));
      } else {
        deferred.Resolve(env.Undefined());
      }
    });
  });
  return late.promise();
}

Napi::Value DisableLidSleep(const Napi::CallbackInfo& info) {
  return XPCExport(info, &XPCClient::disableLidSleep, false);
}
Napi::Value RestoreLidSleep(const Napi::CallbackInfo& info) {
  return XPCExport(info, &XPCClient::restoreLidSleep, false);
}
Napi::Value Heartbeat(const Napi::CallbackInfo& info) { return XPCExport(info, &XPCClient::heartbeat, false); }
Napi::Value Version(const Napi::CallbackInfo& info) { return XPCExport(info, &XPCClient::version, true); }

// The coded error of a failed registration or unregistration.
Napi::Error RegistrationError(Napi::Env env, const SMAppServiceClient::Error& error, const char* failedCode) {
  using Kind = SMAppServiceClient::Error::Kind;
  if (error.kind == Kind::unsupportedOS)
    return napi_support::coded_error(env, "macOS 13 or later required", "ESTAYAWAKE_UNSUPPORTED_OS");
  if (error.systemError) return napi_support::coded_error(env, error.systemError->localizedDescription(), failedCode);
  return napi_support::coded_error(env, "unknown error", "ESTAYAWAKE_UNKNOWN");
}

Napi::Value RegisterDaemon(const Napi::CallbackInfo& info) {
  auto registered = SMAppServiceClient::registerDaemon(places().registry);
  if (!registered) throw RegistrationError(info.Env(), registered.error(), "ESTAYAWAKE_REGISTER_FAILED");
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value UnregisterDaemon(const Napi::CallbackInfo& info) {
  auto unregistered = SMAppServiceClient::unregisterDaemon(places().registry);
  if (!unregistered) throw RegistrationError(info.Env(), unregistered.error(), "ESTAYAWAKE_UNREGISTER_FAILED");
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value DaemonStatus(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), SMAppServiceClient::status(places().registry));
}

Napi::Value IsSleepDisabled(const Napi::CallbackInfo& info) {
  std::optional<bool> disabled = SleepDisabledReader::read(places().powerState);
  if (!disabled) return info.Env().Null();
  return Napi::Boolean::New(info.Env(), *disabled);
}

struct Authorization {
  bool granted = false;
  std::optional<foundation::Error> error;
};

Napi::Value RequestNotificationAuthorization(const Napi::CallbackInfo& info) {
  napi_support::LatePromise late(info.Env(), "nightlatch.notifications");
  notificationCenter().requestAuthorization(
      un::kAlert | un::kSound | un::kBadge, [late](bool granted, std::optional<foundation::Error> error) mutable {
        late.settle([outcome = Authorization{granted, std::move(error)}](Napi::Env env,
                                                                         const napi_support::Deferred& deferred) {
          if (!outcome.error) return deferred.Resolve(Napi::Boolean::New(env, outcome.granted));
          // Notifications not allowed is an answer, not a failure.
          if (outcome.error->domain() == un::kErrorDomain && outcome.error->code() == un::kErrorNotificationsNotAllowed)
            return deferred.Resolve(Napi::Boolean::New(env, false));
          deferred.Reject(napi_support::coded_error(env, outcome.error->localizedDescription(),
                                                    "ENOTIFICATION_AUTHORIZATION_FAILED")
                              .Value());
        });
      });
  return late.promise();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  using napi_support::export_function;
  napi_support::define_data(
      exports, {{"disableLidSleep", export_function(env, DisableLidSleep, "disableLidSleep")},
                {"restoreLidSleep", export_function(env, RestoreLidSleep, "restoreLidSleep")},
                {"heartbeat", export_function(env, Heartbeat, "heartbeat")},
                {"version", export_function(env, Version, "version")},
                {"registerDaemon", export_function(env, RegisterDaemon, "registerDaemon")},
                {"unregisterDaemon", export_function(env, UnregisterDaemon, "unregisterDaemon")},
                {"daemonStatus", export_function(env, DaemonStatus, "daemonStatus")},
                {"isSleepDisabled", export_function(env, IsSleepDisabled, "isSleepDisabled")},
                {"requestNotificationAuthorization",
                 export_function(env, RequestNotificationAuthorization, "requestNotificationAuthorization")}});
  return exports;
}

}  // namespace

NAPI_SUPPORT_MODULE_V8(Init)
