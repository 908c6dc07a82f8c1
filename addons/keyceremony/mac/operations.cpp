#include "addons/keyceremony/mac/operations.hpp"

#include <cstdio>

#include "platform/dispatch/main_queue.hpp"
#include "platform/foundation/version.hpp"
#include "platform/ui/window.hpp"

namespace keyceremony {

namespace {

bool AtLeast(std::int64_t major, std::int64_t minor = 0) {
  return foundation::isOperatingSystemAtLeastVersion({major, minor, 0});
}

BinaryValue BinaryFromData(const std::optional<Bytes>& data) {
  if (!data) return {};
  return {true, *data};
}

std::string AttachmentName(authservices::Attachment attachment) {
  if (!AtLeast(13, 5)) return "cross-platform";
  return attachment == authservices::Attachment::crossPlatform ? "cross-platform" : "platform";
}

}  // namespace

std::string MessageFromException(const authservices::Exception& exception) {
  return "WebAuthn native call raised " + exception.name + ": " +
         (exception.reason.empty() ? std::string("no reason given") : exception.reason);
}

std::shared_ptr<authservices::AuthorizationRequestContext> TamselWebAuthnController::requestContextWithRequests(
    const authservices::Requests& requests, std::optional<foundation::Error>* error) {
  try {
    auto context = AuthorizationController::requestContextWithRequests(requests, error);
    if (context && !tamselClientDataHash.empty()) configureRequestContext(*context, tamselClientDataHash);
    return context;
  } catch (const authservices::Exception& e) {
    if (error)
      *error = foundation::Error::withDescription(authservices::kAuthorizationErrorDomain,
                                                  authservices::kAuthorizationErrorFailed, MessageFromException(e));
    return nullptr;
  }
}

void TamselWebAuthnGetController::configureRequestContext(authservices::AuthorizationRequestContext& context,
                                                          const Bytes& hash) {
  auto withHash = [&](const authservices::AssertionOptionsPtr& options) {
    auto copy = options->copy();
    copy->setClientDataHash(hash);
    return copy;
  };
  if (auto options = context.platformKeyCredentialAssertionOptions())
    context.setPlatformKeyCredentialAssertionOptions(withHash(options));
  if (auto options = context.securityKeyCredentialAssertionOptions())
    context.setSecurityKeyCredentialAssertionOptions(withHash(options));
}

void TamselWebAuthnCreateController::configureRequestContext(authservices::AuthorizationRequestContext& context,
                                                             const Bytes& hash) {
  // Only one set of options changes: the platform key's when there is one.
  auto options = context.platformKeyCredentialCreationOptions();
  bool platform = options != nullptr;
  if (!options) options = context.securityKeyCredentialCreationOptions();
  if (!options) return;
  options->setClientDataHash(hash);
  options->setChallenge(std::nullopt);
  if (!tamselSupportedAlgorithmIdentifiers.empty())
    options->setSupportedAlgorithmIdentifiers(tamselSupportedAlgorithmIdentifiers);
  if (platform) options->setShouldRequireResidentKey(tamselResidentKeyRequired);
  if (!tamselExcludedCredentialDescriptors.empty())
    options->setExcludedCredentials(tamselExcludedCredentialDescriptors);
}

OperationRegistry& ActiveGetOperations() {
  static auto* registry = new OperationRegistry();
  return *registry;
}

OperationRegistry& ActiveCreateOperations() {
  static auto* registry = new OperationRegistry();
  return *registry;
}

void TamselWebAuthnOperation::start(std::shared_ptr<TamselWebAuthnController> controller, OperationRegistry& registry,
                                    OperationKey key, std::shared_ptr<ui::Window> window, double timeout) {
  // `cancelOperation` finds a request by its id: a second request under an id
  // in use could never be cancelled apart from the first, so it is refused.
  if (ActiveGetOperations().contains(key) || ActiveCreateOperations().contains(key)) {
    rejectWithMessage("operationId is already in use");
    return;
  }
  presentationWindow_ = std::move(window);
  key_ = key;
  registry_ = &registry;
  controller_ = std::move(controller);
  auto self = shared_from_this();
  controller_->setDelegate(self);
  controller_->setPresentationContextProvider(self);
  registry[std::move(key)] = self;
  controller_->performRequests();
  // A timeout whose nanoseconds do not fit a signed 64-bit count (Infinity
  // among them) schedules nothing: converting it is undefined and could fire
  // the cancel at once.
  double nanoseconds = timeout * 1e6;
  if (timeout > 0 && nanoseconds < 9223372036854775807.0)
    timeout_ = dispatch::MainQueue::main().postAfter(timeout / 1000, [self] { self->cancelIfPending(); });
}

void TamselWebAuthnOperation::didCompleteWithError(authservices::AuthorizationController&,
                                                   const foundation::Error& error) {
  std::string description = error.localizedDescription();
  rejectWithMessage(description.empty() ? "Authorization failed" : description);
}

void TamselWebAuthnOperation::cancelIfPending() {
  if (!outcome_) return;
  if (controller_) controller_->cancel();
  rejectWithMessage("WebAuthn request was aborted");
}

void TamselWebAuthnOperation::rejectWithMessage(const std::string& message) {
  if (!outcome_) return;
  BridgeResult result;
  result.kind = BridgeResult::error;
  result.message = message;
  completeWithResult(std::move(result));
}

void TamselWebAuthnOperation::completeWithResult(BridgeResult result) {
  if (!outcome_) return;
  auto outcome = std::move(outcome_);
  outcome->deliver(std::move(result));
  finish();
}

void TamselWebAuthnOperation::finish() {
  auto keep = shared_from_this();  // the registry may hold the last reference
  outcome_.reset();
  if (controller_) {
    controller_->setDelegate({});
    controller_->setPresentationContextProvider({});
  }
  controller_.reset();
  presentationWindow_.reset();
  // Nothing is left for the timeout to do; dropping it also lets go of this
  // operation, which its block holds.
  timeout_ = {};
  if (key_ && registry_) registry_->erase(*key_);
  key_.reset();
}

void TamselWebAuthnGetOperation::startWithRequests(authservices::Requests requests, OperationKey key,
                                                   Bytes clientDataHash, std::shared_ptr<ui::Window> presentationWindow,
                                                   double timeout) {
  auto controller = std::make_shared<TamselWebAuthnGetController>(std::move(requests));
  controller->tamselClientDataHash = std::move(clientDataHash);
  start(std::move(controller), ActiveGetOperations(), std::move(key), std::move(presentationWindow), timeout);
}

void TamselWebAuthnCreateOperation::startWithRequests(
    authservices::Requests requests, OperationKey key, Bytes clientDataHash,
    std::vector<std::int32_t> supportedAlgorithms, bool residentKeyRequired,
    std::vector<authservices::CredentialDescriptor> excludedCredentialDescriptors,
    std::shared_ptr<ui::Window> presentationWindow, double timeout) {
  auto controller = std::make_shared<TamselWebAuthnCreateController>(std::move(requests));
  controller->tamselClientDataHash = std::move(clientDataHash);
  controller->tamselSupportedAlgorithmIdentifiers = std::move(supportedAlgorithms);
  controller->tamselResidentKeyRequired = residentKeyRequired;
  controller->tamselExcludedCredentialDescriptors = std::move(excludedCredentialDescriptors);
  start(std::move(controller), ActiveCreateOperations(), std::move(key), std::move(presentationWindow), timeout);
}

void TamselWebAuthnGetOperation::completeWithAuthorization(const authservices::Authorization& authorization) {
  if (!authorization.assertion)
    return rejectWithMessage("Authorization did not return a public key credential assertion");
  const auto& credential = *authorization.assertion;
  BridgeResult result;
  result.kind = BridgeResult::assertion;
  result.credentialId = {true, credential.credentialID};
  result.attachment = AttachmentName(credential.attachment);
  result.authenticatorData = {true, credential.rawAuthenticatorData};
  result.signature = {true, credential.signature};
  result.userId = BinaryFromData(credential.userID);
  if (AtLeast(14) && credential.largeBlob) {
    if (credential.largeBlob->readData)
      result.largeBlob = BinaryFromData(credential.largeBlob->readData);
    else
      result.largeBlobWritten = {true, credential.largeBlob->didWrite};
  }
  if (AtLeast(15) && credential.prf) {
    result.prfFirst = BinaryFromData(credential.prf->first);
    result.prfSecond = BinaryFromData(credential.prf->second);
  }
  completeWithResult(std::move(result));
}

void TamselWebAuthnCreateOperation::completeWithAuthorization(const authservices::Authorization& authorization) {
  if (!authorization.registration)
    return rejectWithMessage("Authorization did not return a public key credential registration");
  const auto& credential = *authorization.registration;
  BridgeResult result;
  result.kind = BridgeResult::registration;
  result.credentialId = {true, credential.credentialID};
  result.attestationObject = BinaryFromData(credential.rawAttestationObject);
  result.attachment = AttachmentName(credential.attachment);
  if (AtLeast(14) && credential.largeBlobSupported) result.largeBlobSupported = {true, *credential.largeBlobSupported};
  if (AtLeast(15) && credential.prf) {
    result.prfSupported = {true, credential.prf->isSupported};
    result.prfFirst = BinaryFromData(credential.prf->first);
    result.prfSecond = BinaryFromData(credential.prf->second);
  }
  completeWithResult(std::move(result));
}

}  // namespace keyceremony
