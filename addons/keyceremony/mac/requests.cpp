#include "addons/keyceremony/mac/requests.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch/main_queue.hpp"
#include "platform/foundation/version.hpp"
#include "platform/ui/window.hpp"

namespace keyceremony {
namespace {

using authservices::CredentialDescriptor;
using authservices::PRFInputValues;

bool AtLeast(std::int64_t major) { return foundation::isOperatingSystemAtLeastVersion({major, 0, 0}); }

bool Includes(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The extensions' input values exist from version 15 on.
std::optional<PRFInputValues> GatedPRF(const std::optional<PRFInputValues>& values) {
  if (!AtLeast(15)) return std::nullopt;
  return values;
}

}  // namespace

authservices::UserVerificationPreference UserVerificationFromText(const std::optional<std::string>& text) {
  using authservices::UserVerificationPreference;
  if (!text) return UserVerificationPreference::preferred;
  if (*text == "required") return UserVerificationPreference::required;
  if (*text == "discouraged") return UserVerificationPreference::discouraged;
  return UserVerificationPreference::preferred;
}

std::vector<std::string> MappedTransports(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& t : given) {
    if (t == "usb" || t == "nfc") out.push_back(t);
    if (t == "ble" || t == "bluetooth") out.push_back("ble");
  }
  if (out.empty()) out = {"usb", "nfc", "ble"};
  return out;
}

authservices::Requests AssertionRequests(const AssertionInput& input) {
  auto platform =
      authservices::PlatformPublicKeyCredentialProvider(input.rpId).createCredentialAssertionRequest(input.challenge);
  platform->userVerificationPreference = input.userVerification;
  if (Includes(input.extensions, "largeBlobRead")) {
    if (AtLeast(14)) platform->largeBlobAssertion = authservices::LargeBlobAssertionInput{};
  } else if (Includes(input.extensions, "largeBlobWrite")) {
    if (input.largeBlobDataToWrite && AtLeast(14))
      platform->largeBlobAssertion = authservices::LargeBlobAssertionInput{
          authservices::LargeBlobAssertionInput::Operation::write, *input.largeBlobDataToWrite};
  }
  if (Includes(input.extensions, "prf") && AtLeast(15)) {
    authservices::PRFAssertionInput prf;
    prf.inputValues = GatedPRF(input.prf);
    std::map<Bytes, PRFInputValues> perCredential;
    for (const auto& [id, values] : input.prfByCredential) perCredential[id] = values;
    if (!perCredential.empty()) prf.perCredentialInputValues = std::move(perCredential);
    platform->prfAssertion = std::move(prf);
  }

  auto securityKey = authservices::SecurityKeyPublicKeyCredentialProvider(input.rpId)
                         .createCredentialAssertionRequest(input.challenge);
  securityKey->userVerificationPreference = input.userVerification;

  if (input.allowedCredentials) {
    std::vector<CredentialDescriptor> platformList, securityKeyList;
    for (const auto& credential : *input.allowedCredentials) {
      platformList.push_back({credential.id, {}});
      securityKeyList.push_back({credential.id, MappedTransports(credential.transports)});
    }
    if (!platformList.empty()) {
      platform->allowedCredentials = std::move(platformList);
      securityKey->allowedCredentials = std::move(securityKeyList);
    }
  }
  return {platform, securityKey};
}

std::optional<authservices::Requests> RegistrationRequests(const RegistrationInput& input) {
  authservices::Requests requests;
  if (input.attachment == "all" || input.attachment == "cross-platform") {
    auto r = authservices::SecurityKeyPublicKeyCredentialProvider(input.rpId)
                 .createCredentialRegistrationRequest(input.challenge, input.displayName.value_or(input.username),
                                                      input.username, input.userId);
    r->userVerificationPreference = input.userVerification;
    using Conveyance = authservices::AttestationConveyancePreference;
    r->attestationPreference = input.attestation == "direct"       ? Conveyance::direct
                               : input.attestation == "indirect"   ? Conveyance::indirect
                               : input.attestation == "enterprise" ? Conveyance::enterprise
                                                                   : Conveyance::none;
    r->credentialParameters = input.supportedAlgorithms;
    requests.push_back(r);
  }
  if (input.attachment == "all" || input.attachment == "platform") {
    auto r = authservices::PlatformPublicKeyCredentialProvider(input.rpId)
                 .createCredentialRegistrationRequest(input.challenge, input.username, input.userId);
    r->userVerificationPreference = input.userVerification;
    r->displayName = input.displayName;
    if (Includes(input.extensions, "largeBlob") && input.largeBlobSupport && AtLeast(14)) {
      using Support = authservices::LargeBlobRegistrationInput::Support;
      if (*input.largeBlobSupport == "required")
        r->largeBlobRegistration = authservices::LargeBlobRegistrationInput{Support::required};
      if (*input.largeBlobSupport == "preferred")
        r->largeBlobRegistration = authservices::LargeBlobRegistrationInput{Support::preferred};
    }
    if (Includes(input.extensions, "prf") && AtLeast(15))
      r->prfRegistration = authservices::PRFRegistrationInput{GatedPRF(input.prf)};
    requests.push_back(r);
  }
  if (requests.empty()) return std::nullopt;
  return requests;
}

bool CanExcludeCredentials() {
  return authservices::classExists("ASCPublicKeyCredentialDescriptor") &&
         authservices::instancesRespondTo("ASCPublicKeyCredentialDescriptor", "initWithCredentialID:transports:");
}

namespace {

// The window of the view whose address the host passed, or none: on the main
// thread, since the window list and the views' trees are its own and change
// whenever a sheet or panel opens or closes.
std::shared_ptr<ui::Window> WindowFromNativeHandle(const void* handle) {
  return ui::Application::shared().windowForViewAddress(handle);
}

// Requests posted to the main queue that have not started yet, by the
// environment and id they were made under. A cancel, from whichever thread,
// may come before its request's start has run (a page aborting in the turn
// of its request): it marks the request here, and the start then ends it
// with the cancelled error and shows no sheet.
class Starting {
 public:
  static Starting& shared() {
    static auto* starting = new Starting();
    return *starting;
  }

  std::shared_ptr<std::atomic<bool>> add(const OperationKey& key) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    requests_.emplace(key, cancelled);
    return cancelled;
  }
  void remove(const OperationKey& key, const std::shared_ptr<std::atomic<bool>>& cancelled) {
    std::lock_guard lock(mutex_);
    auto [first, last] = requests_.equal_range(key);
    for (auto it = first; it != last; ++it)
      if (it->second == cancelled) {
        requests_.erase(it);
        return;
      }
  }
  void cancel(const OperationKey& key) {
    std::lock_guard lock(mutex_);
    auto [first, last] = requests_.equal_range(key);
    for (auto it = first; it != last; ++it) *it->second = true;
  }
  void cancelAll(EnvironmentId environment) {
    std::lock_guard lock(mutex_);
    for (auto& [key, cancelled] : requests_)
      if (key.environment == environment) *cancelled = true;
  }

 private:
  std::mutex mutex_;
  std::multimap<OperationKey, std::shared_ptr<std::atomic<bool>>> requests_;
};

// Posts `start` to the main queue unless a cancel comes first; then the
// operation is ended with the cancelled error there instead.
void PostStart(const std::shared_ptr<TamselWebAuthnOperation>& operation, OperationKey key, std::function<void()> start,
               const HoldStart& hold) {
  auto cancelled = Starting::shared().add(key);
  auto post = [operation, key = std::move(key), cancelled, start = std::move(start)]() mutable {
    dispatch::postToMain([operation, key = std::move(key), cancelled, start = std::move(start)] {
      Starting::shared().remove(key, cancelled);
      if (*cancelled) {
        operation->cancelIfPending();
        return;
      }
      start();
    });
  };
  if (hold)
    hold(std::move(post));
  else
    post();
}

}  // namespace

void StartAssertion(std::unique_ptr<Outcome> outcome, EnvironmentId environment, AssertionInput input,
                    authservices::Requests requests, const HoldStart& hold) {
  auto operation = std::make_shared<TamselWebAuthnGetOperation>(std::move(outcome));
  OperationKey key{environment, input.operationId};
  // Moved along, not copied: the request's bytes may be megabytes.
  PostStart(
      operation, key,
      [operation, key, requests = std::make_shared<authservices::Requests>(std::move(requests)),
       input = std::make_shared<AssertionInput>(std::move(input))] {
        operation->startWithRequests(std::move(*requests), key, std::move(input->clientDataHash),
                                     WindowFromNativeHandle(input->windowHandle), input->timeout);
      },
      hold);
}

void StartRegistration(std::unique_ptr<Outcome> outcome, EnvironmentId environment, RegistrationInput input,
                       authservices::Requests requests, const HoldStart& hold) {
  auto operation = std::make_shared<TamselWebAuthnCreateOperation>(std::move(outcome));
  OperationKey key{environment, input.operationId};
  PostStart(
      operation, key,
      [operation, key, requests = std::make_shared<authservices::Requests>(std::move(requests)),
       input = std::make_shared<RegistrationInput>(std::move(input))] {
        operation->startWithRequests(std::move(*requests), key, std::move(input->clientDataHash),
                                     std::move(input->supportedAlgorithms), input->residentKeyRequired,
                                     std::move(input->excludedCredentials), WindowFromNativeHandle(input->windowHandle),
                                     input->timeout);
      },
      hold);
}

namespace {

void OnMain(std::function<void()> task) {
  if (dispatch::isMainThread())
    task();
  else
    dispatch::postToMain(std::move(task));
}

}  // namespace

void CancelOperation(EnvironmentId environment, const std::string& operationId) {
  OperationKey key{environment, operationId};
  Starting::shared().cancel(key);
  OnMain([key = std::move(key)] {
    for (OperationRegistry* registry : {&ActiveGetOperations(), &ActiveCreateOperations()}) {
      if (auto it = registry->find(key); it != registry->end()) {
        auto operation = it->second;
        operation->cancelIfPending();
        return;
      }
    }
  });
}

void EndEnvironment(EnvironmentId environment) {
  Starting::shared().cancelAll(environment);
  OnMain([environment] {
    // Gathered first: each cancel takes its operation out of its registry.
    std::vector<std::shared_ptr<TamselWebAuthnOperation>> ending;
    for (OperationRegistry* registry : {&ActiveGetOperations(), &ActiveCreateOperations()})
      for (const auto& [key, operation] : *registry)
        if (key.environment == environment) ending.push_back(operation);
    for (const auto& operation : ending) operation->cancelIfPending();
  });
}

}  // namespace keyceremony
