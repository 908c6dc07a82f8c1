#pragma once
// One WebAuthn ceremony through the authorization controller, free of
// Node-API: the controllers that put the browser's client data hash into the
// request context, the operations that own one request each and settle it at
// most once, and the result record they settle it with. Where a result goes
// is the binding's (`Outcome`: the promise, resolved on the JavaScript thread).
//
// Operations, controllers and the registries live on the main thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/authservices/authorization.hpp"
#include "platform/dispatch/cancellable.hpp"

namespace keyceremony {

using authservices::Bytes;

struct BinaryValue {
  bool present = false;
  Bytes bytes;
};
struct OptionalBool {
  bool present = false;
  bool value = false;
};

struct BridgeResult {
  enum Kind { assertion = 0, registration = 1, error = 2 };
  int kind = error;
  std::string message;
  std::string attachment;
  BinaryValue credentialId;
  BinaryValue authenticatorData;
  BinaryValue signature;
  BinaryValue userId;
  BinaryValue attestationObject;
  BinaryValue prfFirst;
  BinaryValue prfSecond;
  BinaryValue largeBlob;
  OptionalBool largeBlobWritten;
  OptionalBool largeBlobSupported;
  OptionalBool prfSupported;
};

// Where one request's result goes: delivered at most once, then let go. An
// outcome let go undelivered leaves its promise unsettled (the host's loop is
// no longer held for it).
class Outcome {
 public:
  virtual ~Outcome() = default;
  virtual void deliver(BridgeResult result) = 0;
};

// "WebAuthn native call raised NAME: REASON".
std::string MessageFromException(const authservices::Exception& exception);

// Puts tamselClientDataHash into the request context the system builds.
class TamselWebAuthnController : public authservices::AuthorizationController {
 public:
  using AuthorizationController::AuthorizationController;
  Bytes tamselClientDataHash;

 protected:
  std::shared_ptr<authservices::AuthorizationRequestContext> requestContextWithRequests(
      const authservices::Requests& requests, std::optional<foundation::Error>* error) override;
  virtual void configureRequestContext(authservices::AuthorizationRequestContext& context, const Bytes& hash) {}
};

class TamselWebAuthnGetController : public TamselWebAuthnController {
 public:
  using TamselWebAuthnController::TamselWebAuthnController;

 protected:
  void configureRequestContext(authservices::AuthorizationRequestContext& context, const Bytes& hash) override;
};

class TamselWebAuthnCreateController : public TamselWebAuthnController {
 public:
  using TamselWebAuthnController::TamselWebAuthnController;
  std::vector<std::int32_t> tamselSupportedAlgorithmIdentifiers;
  bool tamselResidentKeyRequired = false;
  std::vector<authservices::CredentialDescriptor> tamselExcludedCredentialDescriptors;

 protected:
  void configureRequestContext(authservices::AuthorizationRequestContext& context, const Bytes& hash) override;
};

class TamselWebAuthnOperation;
// Each environment that loaded the addon (the host's main thread, each of its
// Workers) has its own ids: one environment's `operationId` never meets
// another's. Environments are numbered once and never reused.
using EnvironmentId = std::uint64_t;
struct OperationKey {
  EnvironmentId environment = 0;
  std::string operationId;
  auto operator<=>(const OperationKey&) const = default;
};
using OperationRegistry = std::map<OperationKey, std::shared_ptr<TamselWebAuthnOperation>>;
// Created once, used only on the main thread.
OperationRegistry& ActiveGetOperations();
OperationRegistry& ActiveCreateOperations();

// What the two operations share: settling once, cancelling, finishing.
class TamselWebAuthnOperation : public authservices::AuthorizationControllerDelegate,
                                public authservices::PresentationContextProviding,
                                public std::enable_shared_from_this<TamselWebAuthnOperation> {
 public:
  explicit TamselWebAuthnOperation(std::unique_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}

  std::shared_ptr<ui::Window> presentationAnchor(authservices::AuthorizationController&) override {
    return presentationWindow_;
  }
  void didCompleteWithAuthorization(authservices::AuthorizationController&,
                                    const authservices::Authorization& authorization) override {
    completeWithAuthorization(authorization);
  }
  void didCompleteWithError(authservices::AuthorizationController&, const foundation::Error& error) override;

  // By the timeout and cancelOperation: harmless once settled.
  void cancelIfPending();
  void rejectWithMessage(const std::string& message);
  void completeWithResult(BridgeResult result);

 protected:
  virtual void completeWithAuthorization(const authservices::Authorization& authorization) = 0;
  void start(std::shared_ptr<TamselWebAuthnController> controller, OperationRegistry& registry, OperationKey key,
             std::shared_ptr<ui::Window> window, double timeout);
  void finish();

 private:
  std::unique_ptr<Outcome> outcome_;  // none once settled
  std::shared_ptr<TamselWebAuthnController> controller_;
  std::shared_ptr<ui::Window> presentationWindow_;
  std::optional<OperationKey> key_;
  OperationRegistry* registry_ = nullptr;
  dispatch::Cancellable timeout_;
};

class TamselWebAuthnGetOperation : public TamselWebAuthnOperation {
 public:
  using TamselWebAuthnOperation::TamselWebAuthnOperation;
  void startWithRequests(authservices::Requests requests, OperationKey key, Bytes clientDataHash,
                         std::shared_ptr<ui::Window> presentationWindow, double timeout);

 protected:
  void completeWithAuthorization(const authservices::Authorization& authorization) override;
};

class TamselWebAuthnCreateOperation : public TamselWebAuthnOperation {
 public:
  using TamselWebAuthnOperation::TamselWebAuthnOperation;
  void startWithRequests(authservices::Requests requests, OperationKey key, Bytes clientDataHash,
                         std::vector<std::int32_t> supportedAlgorithms, bool residentKeyRequired,
                         std::vector<authservices::CredentialDescriptor> excludedCredentialDescriptors,
                         std::shared_ptr<ui::Window> presentationWindow, double timeout);

 protected:
  void completeWithAuthorization(const authservices::Authorization& authorization) override;
};

}  // namespace keyceremony
