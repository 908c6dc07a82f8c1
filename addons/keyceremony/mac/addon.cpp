// keyceremony.node's one binding: the entry the host's main process loads.
// Reads and checks the host's WebAuthn requests into the core's records on
// the JavaScript thread (the core translates and starts them on the main
// queue); every failure of a request rejects its promise, never throws. Each
// request's promise is an `Outcome` whose result a late promise carries back
// to the JavaScript thread, keeping the host's loop alive until then.

#include <napi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addons/keyceremony/mac/operations.hpp"
#include "addons/keyceremony/mac/requests.hpp"
#include "common/napi/binding.hpp"
#include "common/napi/late_call.hpp"
#include "platform/dispatch/node_driver.hpp"

namespace keyceremony {
namespace {

using authservices::PRFInputValues;

// Fixed at build time; the host only needs it to stay the same.
constexpr const char* kBackendName = "native";

[[noreturn]] void ThrowType(Napi::Env env, const std::string& message) { throw Napi::TypeError::New(env, message); }

// The environment this instance of the module was loaded into, numbered at
// loading; its end cancels its operations.
struct Environment {
  EnvironmentId id = 0;
};

EnvironmentId EnvironmentOf(const Napi::CallbackInfo& info) { return static_cast<Environment*>(info.Data())->id; }

// The byte strings and texts of one request, each counted as it is read and
// before it is copied: a list can name one large Buffer or string a thousand
// times at no cost to the page, so a request past the authorization
// services' bound is refused (as they would refuse it) before it has cost
// more than that bound.
class RequestBytes {
 public:
  Bytes take(const Napi::Value& value, const std::string& field) {
    if (!value.IsBuffer()) ThrowType(value.Env(), field + " must be a Buffer");
    auto buffer = value.As<Napi::Buffer<std::uint8_t>>();
    count(buffer.Length());
    return Bytes(buffer.Data(), buffer.Data() + buffer.Length());
  }
  // A string value's UTF-8 text, measured before it is copied out.
  std::string text(const Napi::Value& value) {
    std::size_t length = 0;
    if (napi_get_value_string_utf8(value.Env(), value, nullptr, 0, &length) != napi_ok)
      throw Napi::Error::New(value.Env());
    count(length);
    return value.As<Napi::String>().Utf8Value();
  }

 private:
  void count(std::size_t size) {
    if (size > authservices::kLargestRequestPayload - total_) throw authservices::requestTooLarge();
    total_ += size;
  }
  std::size_t total_ = 0;  // never past the bound
};

std::string StringFromValue(const Napi::Value& value, const std::string& field, RequestBytes& bytes) {
  if (!value.IsString()) ThrowType(value.Env(), field + " must be a string");
  return bytes.text(value);
}

// The view address the handle holds. The start looks it up on the main
// thread (a Worker's request is read on the Worker's thread), comparing it
// with the live views of the application's windows, never dereferencing it: a
// stale or forged address finds no window, which is no error (the sheet is
// then centred on the screen).
const void* NativeWindowHandleFromValue(const Napi::Value& value) {
  if (!value.IsBuffer()) ThrowType(value.Env(), "nativeWindowHandle must be a Buffer");
  auto buffer = value.As<Napi::Buffer<std::uint8_t>>();
  if (buffer.Length() != sizeof(void*)) ThrowType(value.Env(), "nativeWindowHandle must be a pointer-sized Buffer");
  const void* p = nullptr;
  std::memcpy(&p, buffer.Data(), sizeof p);
  return p;
}

std::optional<std::string> OptionalString(const Napi::Value& value, RequestBytes& bytes) {
  if (!value.IsString()) return std::nullopt;
  return bytes.text(value);
}

std::optional<PRFInputValues> PRFInputValuesFromValue(const Napi::Value& value, RequestBytes& bytes) {
  if (!value.IsObject()) return std::nullopt;
  auto object = value.As<Napi::Object>();
  Napi::Value first = object.Get("first");
  if (!first.IsBuffer()) return std::nullopt;
  PRFInputValues values{bytes.take(first, "prf.first"), std::nullopt};
  Napi::Value second = object.Get("second");
  if (second.IsBuffer()) values.saltInput2 = bytes.take(second, "prf.second");
  return values;
}

double TimeoutFromValue(const Napi::Value& value) {
  return value.IsNumber() ? value.As<Napi::Number>().DoubleValue() : 0;
}

// No request a site can make lists this many credentials, extensions or
// algorithms; a longer list (a sparse array's length costs the caller nothing)
// is refused before it is walked, since each index is a lookup.
constexpr std::uint32_t kMaxListEntries = 1024;

// The entries of the list `field`, when it is an array; an empty array when it
// is not one, as the fields have always been read. Callers read the length
// once: an element's getter could lengthen the list after the check.
Napi::Array ListOf(const Napi::Value& value, const std::string& field) {
  if (!value.IsArray()) return Napi::Array::New(value.Env());
  auto array = value.As<Napi::Array>();
  if (array.Length() > kMaxListEntries)
    throw Napi::RangeError::New(value.Env(),
                                field + " must hold at most " + std::to_string(kMaxListEntries) + " entries");
  return array;
}

std::vector<std::string> StringElements(const Napi::Value& value, const std::string& field, RequestBytes& bytes) {
  std::vector<std::string> out;
  auto array = ListOf(value, field);
  for (std::uint32_t i = 0, length = array.Length(); i < length; ++i)
    if (Napi::Value element = array.Get(i); element.IsString()) out.push_back(bytes.text(element));
  return out;
}

std::vector<std::int32_t> NumberElements(const Napi::Value& value, const std::string& field) {
  std::vector<std::int32_t> out;
  auto array = ListOf(value, field);
  for (std::uint32_t i = 0, length = array.Length(); i < length; ++i)
    if (Napi::Value element = array.Get(i); element.IsNumber()) out.push_back(element.As<Napi::Number>().Int32Value());
  return out;
}

Napi::Value BufferFromBinary(Napi::Env env, const BinaryValue& value) {
  return Napi::Buffer<std::uint8_t>::Copy(env, value.bytes.data(), value.bytes.size());
}

Napi::Value BufferOrNullFromBinary(Napi::Env env, const BinaryValue& value) {
  return value.present ? BufferFromBinary(env, value) : env.Null();
}

Napi::Value BoolOrNull(Napi::Env env, const OptionalBool& value) {
  return value.present ? Napi::Boolean::New(env, value.value) : env.Null();
}

void ResolveBridgeResult(Napi::Env env, const napi_support::Deferred& deferred, const BridgeResult& result) {
  if (result.kind == BridgeResult::error) {
    deferred.Reject(Napi::Error::New(env, result.message).Value());
    return;
  }
  // Defined, not assigned (a setter on Object.prototype runs not); a part
  // that cannot be made rejects the promise.
  deferred.ResolveWith([&]() -> napi_value {
    if (result.kind == BridgeResult::registration)
      return napi_support::data_object(env,
                                       {{"credentialId", BufferFromBinary(env, result.credentialId)},
                                        {"attestationObject", BufferOrNullFromBinary(env, result.attestationObject)},
                                        {"attachment", Napi::String::New(env, result.attachment)},
                                        {"isLargeBlobSupported", BoolOrNull(env, result.largeBlobSupported)},
                                        {"isPRFSupported", BoolOrNull(env, result.prfSupported)},
                                        {"prfFirst", BufferOrNullFromBinary(env, result.prfFirst)},
                                        {"prfSecond", BufferOrNullFromBinary(env, result.prfSecond)}});
    return napi_support::data_object(env, {{"id", BufferFromBinary(env, result.credentialId)},
                                           {"authenticatorAttachment", Napi::String::New(env, result.attachment)},
                                           {"authenticatorData", BufferFromBinary(env, result.authenticatorData)},
                                           {"signature", BufferFromBinary(env, result.signature)},
                                           {"userHandle", BufferOrNullFromBinary(env, result.userId)},
                                           {"prfFirst", BufferOrNullFromBinary(env, result.prfFirst)},
                                           {"prfSecond", BufferOrNullFromBinary(env, result.prfSecond)},
                                           {"largeBlob", BufferOrNullFromBinary(env, result.largeBlob)},
                                           {"largeBlobWritten", BoolOrNull(env, result.largeBlobWritten)}});
  });
}

// A request of an environment that has ended (a Worker terminated while the
// request was pending) settles quietly: the environment's clean-up ended its
// promise before node freed anything the settling would reach.
class PromiseOutcome final : public Outcome {
 public:
  // Throws when the promise cannot be made.
  PromiseOutcome(Napi::Env env, const char* resourceName) : late_(env, resourceName) {}

  Napi::Promise promise() const { return late_.promise(); }
  // JavaScript thread, before the request reaches the core.
  void reject(Napi::Value error) { late_.reject_now(error); }
  // Any thread.
  void deliver(BridgeResult result) override {
    late_.settle([result = std::move(result)](Napi::Env env, const napi_support::Deferred& deferred) {
      ResolveBridgeResult(env, deferred, result);
    });
  }

 private:
  napi_support::LatePromise late_;
};

// A Worker's request reaches the main queue only once the Worker's turn has
// ended: the main thread may run a post at once, before a cancel the page
// makes later in the same turn, and that cancel must find the request not
// started (a main-thread request's post runs after its turn anyway). Opened
// before the request is registered, so that only the post remains: should it
// never run (the Worker ends first), the start is posted all the same, to
// end there as cancelled.
HoldStart HoldUntilTurnEnds(Napi::Env env) {
  if (dispatch::isMainThread()) return {};
  auto call = napi_support::LateCall::open(env, "TamselWebAuthnStart", {});
  return [call](std::function<void()> post) {
    struct Post {
      std::function<void()> post;
      ~Post() {
        try {
          if (post) std::exchange(post, nullptr)();
        } catch (...) {
          // The main queue could not take it: nothing is left to start.
        }
      }
    };
    auto held = std::make_shared<Post>();
    held->post = std::move(post);
    // Run, or dropped with the Worker's end: either way the post happens as
    // `held` goes.
    call->post_last([held](Napi::Env, Napi::Function) {
      if (held->post) std::exchange(held->post, nullptr)();
    });
  };
}

// The credential list of `field`: each object's id must be a Buffer.
std::optional<std::vector<CredentialInput>> CredentialList(const Napi::Value& list, const std::string& field,
                                                           RequestBytes& bytes) {
  if (!list.IsArray()) return std::nullopt;
  std::vector<CredentialInput> out;
  auto array = ListOf(list, field);
  for (std::uint32_t i = 0, length = array.Length(); i < length; ++i) {
    Napi::Value element = array.Get(i);
    if (!element.IsObject()) continue;
    auto descriptor = element.As<Napi::Object>();
    Bytes id = bytes.take(descriptor.Get("id"), field + ".id");
    out.push_back({std::move(id), StringElements(descriptor.Get("transports"), field + ".transports", bytes)});
  }
  return out;
}

void StartGetCredential(const Napi::CallbackInfo& info, std::unique_ptr<PromiseOutcome>& outcome) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) ThrowType(env, "getCredential request must be an object");
  auto request = info[0].As<Napi::Object>();
  AssertionInput input;
  RequestBytes bytes;
  input.operationId = StringFromValue(request.Get("operationId"), "operationId", bytes);
  input.rpId = StringFromValue(request.Get("rpId"), "rpId", bytes);
  input.challenge = bytes.take(request.Get("challenge"), "challenge");
  input.clientDataHash = bytes.take(request.Get("clientDataHash"), "clientDataHash");
  input.windowHandle = NativeWindowHandleFromValue(request.Get("nativeWindowHandle"));
  input.timeout = TimeoutFromValue(request.Get("timeout"));
  input.userVerification = UserVerificationFromText(OptionalString(request.Get("userVerificationPreference"), bytes));
  input.extensions = StringElements(request.Get("enabledExtensions"), "enabledExtensions", bytes);
  auto enabled = [&](const char* name) {
    return std::find(input.extensions.begin(), input.extensions.end(), name) != input.extensions.end();
  };
  if (!enabled("largeBlobRead") && enabled("largeBlobWrite")) {
    if (Napi::Value data = request.Get("largeBlobDataToWrite"); data.IsBuffer())
      input.largeBlobDataToWrite = bytes.take(data, "largeBlobDataToWrite");
  }
  if (enabled("prf")) {
    input.prf = PRFInputValuesFromValue(request.Get("prf"), bytes);
    if (Napi::Value list = request.Get("prfByCredential"); list.IsArray()) {
      auto array = ListOf(list, "prfByCredential");
      for (std::uint32_t i = 0, length = array.Length(); i < length; ++i) {
        Napi::Value element = array.Get(i);
        if (!element.IsObject()) continue;
        Napi::Value id = element.As<Napi::Object>().Get("credentialId");
        if (!id.IsBuffer()) continue;
        if (auto values = PRFInputValuesFromValue(element, bytes))
          input.prfByCredential.emplace_back(bytes.take(id, "prfByCredential.credentialId"), std::move(*values));
      }
    }
  }
  input.allowedCredentials =
      CredentialList(request.Get("allowedCredentialDescriptors"), "allowedCredentialDescriptors", bytes);
  auto requests = AssertionRequests(input);
  HoldStart hold = HoldUntilTurnEnds(env);
  StartAssertion(std::move(outcome), EnvironmentOf(info), std::move(input), std::move(requests), hold);
}

void StartCreateCredential(const Napi::CallbackInfo& info, std::unique_ptr<PromiseOutcome>& outcome) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) ThrowType(env, "createCredential request must be an object");
  auto request = info[0].As<Napi::Object>();
  RegistrationInput input;
  RequestBytes bytes;
  input.operationId = StringFromValue(request.Get("operationId"), "operationId", bytes);
  input.rpId = StringFromValue(request.Get("rpId"), "rpId", bytes);
  input.challenge = bytes.take(request.Get("challenge"), "challenge");
  input.username = StringFromValue(request.Get("username"), "username", bytes);
  input.displayName = OptionalString(request.Get("userDisplayName"), bytes);
  input.userId = bytes.take(request.Get("userId"), "userId");
  input.clientDataHash = bytes.take(request.Get("clientDataHash"), "clientDataHash");
  input.windowHandle = NativeWindowHandleFromValue(request.Get("nativeWindowHandle"));
  input.timeout = TimeoutFromValue(request.Get("timeout"));
  input.attachment = OptionalString(request.Get("preferredAuthenticatorAttachment"), bytes).value_or("all");
  input.userVerification = UserVerificationFromText(OptionalString(request.Get("userVerification"), bytes));
  input.extensions = StringElements(request.Get("enabledExtensions"), "enabledExtensions", bytes);
  input.supportedAlgorithms =
      NumberElements(request.Get("supportedAlgorithmIdentifiers"), "supportedAlgorithmIdentifiers");
  input.attestation = OptionalString(request.Get("attestation"), bytes).value_or("");
  input.largeBlobSupport = OptionalString(request.Get("largeBlobSupport"), bytes);
  input.prf = PRFInputValuesFromValue(request.Get("prf"), bytes);

  auto requests = RegistrationRequests(input);
  if (!requests) throw Napi::Error::New(env, "createCredential request did not include any authenticator attachment");

  if (CanExcludeCredentials()) {
    if (auto excluded = CredentialList(request.Get("excludeCredentials"), "excludeCredentials", bytes))
      for (auto& credential : *excluded)
        input.excludedCredentials.push_back({std::move(credential.id), std::move(credential.transports)});
  }
  Napi::Value resident = request.Get("residentKeyRequired");
  input.residentKeyRequired = resident.IsBoolean() && resident.As<Napi::Boolean>().Value();
  HoldStart hold = HoldUntilTurnEnds(env);
  StartRegistration(std::move(outcome), EnvironmentOf(info), std::move(input), std::move(*requests), hold);
}

using StartFunction = void (*)(const Napi::CallbackInfo&, std::unique_ptr<PromiseOutcome>&);

// Every failure of the start function rejects the promise; only a promise
// that cannot be made throws.
Napi::Value StartRequest(const Napi::CallbackInfo& info, const char* resourceName, StartFunction start) {
  Napi::Env env = info.Env();
  std::unique_ptr<PromiseOutcome> outcome;
  try {
    outcome = std::make_unique<PromiseOutcome>(env, resourceName);
  } catch (const Napi::Error&) { throw Napi::Error::New(env, "WebAuthn request could not be created"); }
  Napi::Promise promise = outcome->promise();
  try {
    // The ceremony runs on the main queue, which only the host's main thread
    // drives once it has loaded this addon: a Worker's request before that
    // would wait unstarted, its timeout with it, so it is refused now.
    if (!dispatch::isMainQueueAttached())
      throw Napi::Error::New(env, "WebAuthn requests need keyceremony loaded on the host's main thread");
    start(info, outcome);
  } catch (const Napi::Error& e) { outcome->reject(e.Value()); } catch (const authservices::Exception& e) {
    outcome->reject(Napi::Error::New(env, MessageFromException(e)).Value());
  } catch (const std::exception& e) { outcome->reject(Napi::Error::New(env, e.what()).Value()); }
  return promise;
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

Napi::Value CancelOperationJS(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsString()) ThrowType(info.Env(), "operationId must be a string");
  CancelOperation(EnvironmentOf(info), info[0].As<Napi::String>().Utf8Value());
  return info.Env().Undefined();
}

Napi::Value TestResolveFromWorkerThread(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto outcome = std::make_unique<PromiseOutcome>(env, "TamselWebAuthnTestResolve");
  Napi::Promise promise = outcome->promise();
  std::thread([outcome = std::move(outcome)] {
    BridgeResult result;
    result.kind = BridgeResult::registration;
    result.credentialId = {true, {1, 2, 3}};
    result.attestationObject = {true, {4, 5, 6}};
    result.attachment = "cross-platform";
    result.largeBlobSupported = {true, true};
    result.prfSupported = {true, false};
    outcome->deliver(std::move(result));
  }).detach();
  return promise;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  dispatch::attachMainQueue(env);
  static std::atomic<EnvironmentId> lastEnvironment{0};
  // Node frees the instance data with the environment; the clean-up hook
  // carries the number itself, whichever of the two goes first. The main
  // thread's environment ends only as the process exits, with the sheets.
  auto* environment = new Environment{++lastEnvironment};
  env.SetInstanceData(environment);
  auto ended = [](void* id) {
    if (!dispatch::isMainThread()) EndEnvironment(reinterpret_cast<std::uintptr_t>(id));
  };
  NAPI_THROW_IF_FAILED(
      env, napi_add_env_cleanup_hook(env, ended, reinterpret_cast<void*>(static_cast<std::uintptr_t>(environment->id))),
      exports);
  using napi_support::export_function;
  napi_support::define_data(
      exports, {{"backendName", export_function(env, BackendName, "backendName")},
                {"isAuthenticationServicesAvailable",
                 export_function(env, IsAuthenticationServicesAvailable, "isAuthenticationServicesAvailable")},
                {"getCredential", export_function(env, GetCredential, "getCredential", environment)},
                {"createCredential", export_function(env, CreateCredential, "createCredential", environment)},
                {"cancelOperation", export_function(env, CancelOperationJS, "cancelOperation", environment)}});
  const char* tests = std::getenv("TAMSEL_WEBAUTHN_ENABLE_NATIVE_TESTS");
  if (tests && std::strcmp(tests, "1") == 0)
    napi_support::define_data(exports,
                              {{"__testResolveFromWorkerThread",
                                export_function(env, TestResolveFromWorkerThread, "__testResolveFromWorkerThread")}});
  return exports;
}

}  // namespace
}  // namespace keyceremony

NAPI_SUPPORT_MODULE_V8(keyceremony::Init)
