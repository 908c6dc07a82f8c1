#pragma once
// The host's WebAuthn requests as plain records, and their translation into
// the authorization controller's requests, free of Node-API: the binding
// (addon.cpp) reads and checks the host's objects into these records; this
// turns them into platform and security-key requests (transports, extensions
// behind the version gates 14 and 15) and starts their operation on the main
// queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addons/keyceremony/mac/operations.hpp"
#include "platform/authservices/authorization.hpp"

namespace keyceremony {

// "required" and "discouraged"; anything else (or none) is "preferred".
authservices::UserVerificationPreference UserVerificationFromText(const std::optional<std::string>& text);

// A credential the host names: its id and its transports as given (strings only).
struct CredentialInput {
  Bytes id;
  std::vector<std::string> transports;
};

struct AssertionInput {
  std::string operationId;
  std::string rpId;
  Bytes challenge;
  Bytes clientDataHash;
  // The address of one of the host window's views, as the host passed it:
  // only compared with the live views of the application's windows, which
  // the main thread alone may walk, so it is looked up by the start there.
  const void* windowHandle = nullptr;
  double timeout = 0;  // milliseconds; 0: none
  authservices::UserVerificationPreference userVerification = authservices::UserVerificationPreference::preferred;
  std::vector<std::string> extensions;        // the enabled extensions' names
  std::optional<Bytes> largeBlobDataToWrite;  // read for "largeBlobWrite" alone
  std::optional<authservices::PRFInputValues> prf;
  std::vector<std::pair<Bytes, authservices::PRFInputValues>> prfByCredential;  // in the host's order
  std::optional<std::vector<CredentialInput>> allowedCredentials;               // when the host gave a list
};

struct RegistrationInput {
  std::string operationId;
  std::string rpId;
  Bytes challenge;
  std::string username;
  std::optional<std::string> displayName;
  Bytes userId;
  Bytes clientDataHash;
  const void* windowHandle = nullptr;  // as for an assertion
  double timeout = 0;
  std::string attachment = "all";  // "all", "platform" or "cross-platform"
  authservices::UserVerificationPreference userVerification = authservices::UserVerificationPreference::preferred;
  std::vector<std::string> extensions;
  std::vector<std::int32_t> supportedAlgorithms;
  std::string attestation;  // "direct", "indirect", "enterprise"; else none
  std::optional<std::string> largeBlobSupport;
  std::optional<authservices::PRFInputValues> prf;
  std::vector<authservices::CredentialDescriptor> excludedCredentials;
  bool residentKeyRequired = false;
};

// Security-key transports: usb, nfc and ble (also "bluetooth"); the rest is
// ignored, and an empty result means all three.
std::vector<std::string> MappedTransports(const std::vector<std::string>& given);

// The platform key's request and the security key's, in that order.
authservices::Requests AssertionRequests(const AssertionInput& input);
// The security key's request and the platform key's, as the attachment asks;
// none for an attachment that names neither.
std::optional<authservices::Requests> RegistrationRequests(const RegistrationInput& input);
// Whether the platform can exclude credentials from a registration (the host's
// list is read only then).
bool CanExcludeCredentials();

// Hands the post of a request's start to the main queue on, to be run later
// (or at once, when the holder is empty): a Worker's is held until the end of
// the Worker's turn, so that a cancel in that turn finds its request not
// started, as a main-thread request's always is.
using HoldStart = std::function<void(std::function<void()> post)>;

// Start the operation of `environment` on the main queue, its window looked
// up there; `outcome` receives its one result.
void StartAssertion(std::unique_ptr<Outcome> outcome, EnvironmentId environment, AssertionInput input,
                    authservices::Requests requests, const HoldStart& hold = {});
void StartRegistration(std::unique_ptr<Outcome> outcome, EnvironmentId environment, RegistrationInput input,
                       authservices::Requests requests, const HoldStart& hold = {});
// Cancels the running operation of that id in `environment`, if any (from any thread).
void CancelOperation(EnvironmentId environment, const std::string& operationId);
// Cancels every operation of an environment that has ended, its sheet with it
// (from any thread).
void EndEnvironment(EnvironmentId environment);

}  // namespace keyceremony
