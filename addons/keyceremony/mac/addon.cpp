// keyceremony.node: the entry the host's main process loads. Parses the
// host's WebAuthn requests into authorization requests on the JavaScript
// thread and starts their operation later on the main queue; every failure
// of a request rejects its promise, never throws. `cancelOperation` finds a
// running operation by its id.

#include <napi.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "addons/keyceremony/mac/operations.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/node_driver.hpp"
#include "platform/foundation/version.hpp"
#include "platform/ui/window.hpp"

namespace keyceremony {
namespace {

using authservices::CredentialDescriptor;
using authservices::PRFInputValues;
using authservices::UserVerificationPreference;

// Fixed at build time; the host only needs it to stay the same.
constexpr const char* kBackendName = "native";

[[noreturn]] void ThrowType(Napi::Env env, const std::string& message) { throw Napi::TypeError::New(env, message); }

bool AtLeast(std::int64_t major) { return foundation::isOperatingSystemAtLeastVersion({major, 0, 0}); }

std::string StringFromValue(const Napi::Value& value, const std::string& field) {
  if (!value.IsString()) ThrowType(value.Env(), field + " must be a string");
  return value.As<Napi::String>().Utf8Value();
}

Bytes DataFromBufferValue(const Napi::Value& value, const std::string& field) {
  if (!value.IsBuffer()) ThrowType(value.Env(), field + " must be a Buffer");
  auto buffer = value.As<Napi::Buffer<std::uint8_t>>();
  return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
}

// The handle is compared with the live views of the application's windows,
// never dereferenced: a stale or forged address finds no window, which is no
// error (the sheet is then centred on the screen).
std::shared_ptr<ui::Window> WindowFromNativeHandle(const Napi::Value& value) {
  if (!value.IsBuffer()) ThrowType(value.Env(), "nativeWindowHandle must be a Buffer");
  auto buffer = value.As<Napi::Buffer<std::uint8_t>>();
  if (buffer.Length() != sizeof(void*)) ThrowType(value.Env(), "nativeWindowHandle must be a pointer-sized Buffer");
  const void* p = nullptr;
  std::memcpy(&p, buffer.Data(), sizeof p);
  return ui::Application::shared().windowForViewAddress(p);
}

UserVerificationPreference UserVerificationPreferenceFromValue(const Napi::Value& value) {
  if (!value.IsString()) return UserVerificationPreference::preferred;
  std::string text = value.As<Napi::String>().Utf8Value();
  if (text == "required") return UserVerificationPreference::required;
  if (text == "discouraged") return UserVerificationPreference::discouraged;
  return UserVerificationPreference::preferred;
}

bool ArrayIncludesString(const Napi::Value& value, const std::string& text) {
  if (!value.IsArray()) return false;
  auto array = value.As<Napi::Array>();
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value element = array.Get(i);
    if (element.IsString() && element.As<Napi::String>().Utf8Value() == text) return true;
  }
  return false;
}

std::optional<PRFInputValues> PRFInputValuesFromValue(const Napi::Value& value) {
  if (!AtLeast(15) || !value.IsObject()) return std::nullopt;
  auto object = value.As<Napi::Object>();
  Napi::Value first = object.Get("first");
  if (!first.IsBuffer()) return std::nullopt;
  PRFInputValues values{DataFromBufferValue(first, "prf.first"), std::nullopt};
  Napi::Value second = object.Get("second");
  if (second.IsBuffer()) values.saltInput2 = DataFromBufferValue(second, "prf.second");
  return values;
}

double TimeoutFromValue(const Napi::Value& value) {
  return value.IsNumber() ? value.As<Napi::Number>().DoubleValue() : 0;
}

// Security-key transports: usb, nfc and ble (also "bluetooth"); the rest is
// ignored, and an empty result means all three.
std::vector<std::string> MappedTransports(const Napi::Value& value) {
  std::vector<std::string> out;
  if (value.IsArray()) {
    auto array = value.As<Napi::Array>();
    for (std::uint32_t i = 0; i < array.Length(); ++i) {
      Napi::Value element = array.Get(i);
      if (!element.IsString()) continue;
      std::string t = element.As<Napi::String>().Utf8Value();
      if (t == "usb" || t == "nfc") out.push_back(t);
      if (t == "ble" || t == "bluetooth") out.push_back("ble");
    }
  }
  if (out.empty()) out = {"usb", "nfc", "ble"};
  return out;
}

std::vector<std::string> StringElements(const Napi::Value& value) {
  std::vector<std::string> out;
  if (!value.IsArray()) return out;
  auto array = value.As<Napi::Array>();
  for (std::uint32_t i = 0; i < array.Length(); ++i)
    if (Napi::Value element = array.Get(i); element.IsString()) out.push_back(element.As<Napi::String>().Utf8Value());
  return out;
}

std::vector<std::int32_t> NumberElements(const Napi::Value& value) {
  std::vector<std::int32_t> out;
  if (!value.IsArray()) return out;
  auto array = value.As<Napi::Array>();
  for (std::uint32_t i = 0; i < array.Length(); ++i)
    if (Napi::Value element = array.Get(i); element.IsNumber()) out.push_back(element.As<Napi::Number>().Int32Value());
  return out;
}

void StartGetCredential(const Napi::CallbackInfo& info, GetPromiseState* state) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) ThrowType(env, "getCredential request must be an object");
  auto request = info[0].As<Napi::Object>();
  std::string operationId = StringFromValue(request.Get("operationId"), "operationId");
  std::string rpId = StringFromValue(request.Get("rpId"), "rpId");
  Bytes challenge = DataFromBufferValue(request.Get("challenge"), "challenge");
  Bytes clientDataHash = DataFromBufferValue(request.Get("clientDataHash"), "clientDataHash");
  auto window = WindowFromNativeHandle(request.Get("nativeWindowHandle"));
  double timeout = TimeoutFromValue(request.Get("timeout"));
  auto verification = UserVerificationPreferenceFromValue(request.Get("userVerificationPreference"));
  Napi::Value extensions = request.Get("enabledExtensions");

  auto platform = authservices::PlatformPublicKeyCredentialProvider(rpId).createCredentialAssertionRequest(challenge);
  platform->userVerificationPreference = verification;
  if (ArrayIncludesString(extensions, "largeBlobRead")) {
    if (AtLeast(14)) platform->largeBlobAssertion = authservices::LargeBlobAssertionInput{};
  } else if (ArrayIncludesString(extensions, "largeBlobWrite")) {
    Napi::Value data = request.Get("largeBlobDataToWrite");
    if (data.IsBuffer() && AtLeast(14))
      platform->largeBlobAssertion = authservices::LargeBlobAssertionInput{
          authservices::LargeBlobAssertionInput::Operation::write, DataFromBufferValue(data, "largeBlobDataToWrite")};
  }
  if (ArrayIncludesString(extensions, "prf") && AtLeast(15)) {
    authservices::PRFAssertionInput prf;
    prf.inputValues = PRFInputValuesFromValue(request.Get("prf"));
    std::map<Bytes, PRFInputValues> perCredential;
    if (Napi::Value list = request.Get("prfByCredential"); list.IsArray()) {
      auto array = list.As<Napi::Array>();
      for (std::uint32_t i = 0; i < array.Length(); ++i) {
        Napi::Value element = array.Get(i);
        if (!element.IsObject()) continue;
        Napi::Value id = element.As<Napi::Object>().Get("credentialId");
        if (!id.IsBuffer()) continue;
        if (auto values = PRFInputValuesFromValue(element))
          perCredential[DataFromBufferValue(id, "prfByCredential.credentialId")] = *values;
      }
    }
    if (!perCredential.empty()) prf.perCredentialInputValues = std::move(perCredential);
    platform->prfAssertion = std::move(prf);
  }

  auto securityKey =
      authservices::SecurityKeyPublicKeyCredentialProvider(rpId).createCredentialAssertionRequest(challenge);
  securityKey->userVerificationPreference = verification;

  if (Napi::Value list = request.Get("allowedCredentialDescriptors"); list.IsArray()) {
    auto array = list.As<Napi::Array>();
    std::vector<CredentialDescriptor> platformList, securityKeyList;
    for (std::uint32_t i = 0; i < array.Length(); ++i) {
      Napi::Value element = array.Get(i);
      if (!element.IsObject()) continue;
      auto descriptor = element.As<Napi::Object>();
      Bytes id = DataFromBufferValue(descriptor.Get("id"), "allowedCredentialDescriptors.id");
      platformList.push_back({id, {}});
      securityKeyList.push_back({id, MappedTransports(descriptor.Get("transports"))});
    }
    if (!platformList.empty()) {
      platform->allowedCredentials = std::move(platformList);
      securityKey->allowedCredentials = std::move(securityKeyList);
    }
  }

  auto operation = std::make_shared<TamselWebAuthnGetOperation>(state);
  dispatch::postToMain(
      [operation, requests = authservices::Requests{platform, securityKey}, operationId, clientDataHash, window,
       timeout] { operation->startWithRequests(requests, operationId, clientDataHash, window, timeout); });
}

void StartCreateCredential(const Napi::CallbackInfo& info, GetPromiseState* state) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) ThrowType(env, "createCredential request must be an object");
  auto request = info[0].As<Napi::Object>();
  std::string operationId = StringFromValue(request.Get("operationId"), "operationId");
  std::string rpId = StringFromValue(request.Get("rpId"), "rpId");
  Bytes challenge = DataFromBufferValue(request.Get("challenge"), "challenge");
  std::string username = StringFromValue(request.Get("username"), "username");
  std::optional<std::string> displayName;
  if (Napi::Value v = request.Get("userDisplayName"); v.IsString()) displayName = v.As<Napi::String>().Utf8Value();
  Bytes userId = DataFromBufferValue(request.Get("userId"), "userId");
  Bytes clientDataHash = DataFromBufferValue(request.Get("clientDataHash"), "clientDataHash");
  auto window = WindowFromNativeHandle(request.Get("nativeWindowHandle"));
  double timeout = TimeoutFromValue(request.Get("timeout"));
  std::string attachment = "all";
  if (Napi::Value v = request.Get("preferredAuthenticatorAttachment"); v.IsString())
    attachment = v.As<Napi::String>().Utf8Value();
  auto verification = UserVerificationPreferenceFromValue(request.Get("userVerification"));
  Napi::Value extensions = request.Get("enabledExtensions");
  std::vector<std::int32_t> algorithms = NumberElements(request.Get("supportedAlgorithmIdentifiers"));

  authservices::Requests requests;
  if (attachment == "all" || attachment == "cross-platform") {
    auto r = authservices::SecurityKeyPublicKeyCredentialProvider(rpId).createCredentialRegistrationRequest(
        challenge, displayName.value_or(username), username, userId);
    r->userVerificationPreference = verification;
    std::string attestation;
    if (Napi::Value v = request.Get("attestation"); v.IsString()) attestation = v.As<Napi::String>().Utf8Value();
    using Conveyance = authservices::AttestationConveyancePreference;
    r->attestationPreference = attestation == "direct"       ? Conveyance::direct
                               : attestation == "indirect"   ? Conveyance::indirect
                               : attestation == "enterprise" ? Conveyance::enterprise
                                                             : Conveyance::none;
    r->credentialParameters = algorithms;
    requests.push_back(r);
  }
  if (attachment == "all" || attachment == "platform") {
    auto r = authservices::PlatformPublicKeyCredentialProvider(rpId).createCredentialRegistrationRequest(
        challenge, username, userId);
    r->userVerificationPreference = verification;
    r->displayName = displayName;
    Napi::Value support = request.Get("largeBlobSupport");
    if (ArrayIncludesString(extensions, "largeBlob") && support.IsString() && AtLeast(14)) {
      std::string s = support.As<Napi::String>().Utf8Value();
      using Support = authservices::LargeBlobRegistrationInput::Support;
      if (s == "required") r->largeBlobRegistration = authservices::LargeBlobRegistrationInput{Support::required};
      if (s == "preferred") r->largeBlobRegistration = authservices::LargeBlobRegistrationInput{Support::preferred};
    }
    if (ArrayIncludesString(extensions, "prf") && AtLeast(15))
      r->prfRegistration = authservices::PRFRegistrationInput{PRFInputValuesFromValue(request.Get("prf"))};
    requests.push_back(r);
  }
  if (requests.empty())
    throw Napi::Error::New(env, "createCredential request did not include any authenticator attachment");

  std::vector<CredentialDescriptor> excluded;
  Napi::Value exclude = request.Get("excludeCredentials");
  if (exclude.IsArray() && authservices::classExists("ASCPublicKeyCredentialDescriptor") &&
      authservices::instancesRespondTo("ASCPublicKeyCredentialDescriptor", "initWithCredentialID:transports:")) {
    auto array = exclude.As<Napi::Array>();
    for (std::uint32_t i = 0; i < array.Length(); ++i) {
      Napi::Value element = array.Get(i);
      if (!element.IsObject()) continue;
      auto descriptor = element.As<Napi::Object>();
      Bytes id = DataFromBufferValue(descriptor.Get("id"), "excludeCredentials.id");
      excluded.push_back({std::move(id), StringElements(descriptor.Get("transports"))});
    }
  }
  Napi::Value resident = request.Get("residentKeyRequired");
  bool residentKeyRequired = resident.IsBoolean() && resident.As<Napi::Boolean>().Value();

  auto operation = std::make_shared<TamselWebAuthnCreateOperation>(state);
  dispatch::postToMain(
      [operation, requests, operationId, clientDataHash, algorithms, residentKeyRequired, excluded, window, timeout] {
        operation->startWithRequests(requests, operationId, clientDataHash, algorithms, residentKeyRequired, excluded,
                                     window, timeout);
      });
}

using StartFunction = void (*)(const Napi::CallbackInfo&, GetPromiseState*);

// Every failure of the start function rejects the promise; only a state that
// cannot be made throws.
Napi::Value StartRequest(const Napi::CallbackInfo& info, const char* resourceName, StartFunction start) {
  Napi::Env env = info.Env();
  GetPromiseState* state = CreatePromiseState(env, resourceName);
  if (!state) throw Napi::Error::New(env, "WebAuthn request could not be created");
  napi_value promise = state->promise;
  try {
    start(info, state);
  } catch (const Napi::Error& e) { RejectAndFree(state, e.Value()); } catch (const authservices::Exception& e) {
    RejectAndFree(state, Napi::Error::New(env, MessageFromException(e)).Value());
  } catch (const std::exception& e) { RejectAndFree(state, Napi::Error::New(env, e.what()).Value()); }
  return Napi::Value(env, promise);
}

Napi::Value BackendName(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), kBackendName); }

Napi::Value IsAuthenticationServicesAvailable(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), authservices::classExists("ASAuthorizationController"));
}

Napi::Value GetCredential(const Napi::CallbackInfo& info) {
  return StartRequest(info, "TamselWebAuthnGetCredential", StartGetCredential);
}

Napi::Value CreateCredential(const Napi::CallbackInfo& info) {
  return StartRequest(info, "TamselWebAuthnCreateCredential", StartCreateCredential);
}

Napi::Value CancelOperation(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsString()) ThrowType(info.Env(), "operationId must be a string");
  std::string id = info[0].As<Napi::String>().Utf8Value();
  auto cancel = [id] {
    if (auto it = ActiveGetOperations().find(id); it != ActiveGetOperations().end()) {
      auto operation = it->second;
      operation->cancelIfPending();
    } else if (auto it = ActiveCreateOperations().find(id); it != ActiveCreateOperations().end()) {
      auto operation = it->second;
      operation->cancelIfPending();
    }
  };
  if (dispatch::isMainThread())
    cancel();
  else
    dispatch::postToMain(cancel);
  return info.Env().Undefined();
}

Napi::Value TestResolveFromWorkerThread(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  GetPromiseState* state = CreatePromiseState(env, "TamselWebAuthnTestResolve");
  if (!state) throw Napi::Error::New(env, "WebAuthn request could not be created");
  napi_value promise = state->promise;
  std::thread([state] {
    auto* result = new BridgeResult();
    result->kind = BridgeResult::registration;
    result->credentialId = {true, {1, 2, 3}};
    result->attestationObject = {true, {4, 5, 6}};
    result->attachment = "cross-platform";
    result->largeBlobSupported = {true, true};
    result->prfSupported = {true, false};
    state->settled = true;
    QueueResult(state, result);
  }).detach();
  return Napi::Value(env, promise);
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  dispatch::attachMainQueue(env);
  exports.Set("backendName", Napi::Function::New(env, BackendName, "backendName"));
  exports.Set("isAuthenticationServicesAvailable",
              Napi::Function::New(env, IsAuthenticationServicesAvailable, "isAuthenticationServicesAvailable"));
  exports.Set("getCredential", Napi::Function::New(env, GetCredential, "getCredential"));
  exports.Set("createCredential", Napi::Function::New(env, CreateCredential, "createCredential"));
  exports.Set("cancelOperation", Napi::Function::New(env, CancelOperation, "cancelOperation"));
  const char* tests = std::getenv("TAMSEL_WEBAUTHN_ENABLE_NATIVE_TESTS");
  if (tests && std::strcmp(tests, "1") == 0)
    exports.Set("__testResolveFromWorkerThread",
                Napi::Function::New(env, TestResolveFromWorkerThread, "__testResolveFromWorkerThread"));
  return exports;
}

}  // namespace
}  // namespace keyceremony

Napi::Object InitKeyceremony(Napi::Env env, Napi::Object exports) { return keyceremony::Init(env, exports); }

NODE_API_MODULE(keyceremony, InitKeyceremony)
