#pragma once
// The platform's authorization services for WebAuthn (AuthenticationServices'
// ASAuthorizationController and its public-key credential requests), over a
// software authenticator in this process (authenticator.hpp).
//
// A controller turns its requests into a request context: one set of options
// per kind of request (platform key or security key, assertion or creation),
// each carrying the client data hash the authenticator signs. The hook that
// builds the context is a virtual of the controller, so a subclass can change
// the options before they are used, as callers on the platform do through the
// controller's private request-context method. The system sheet then waits
// for the user (sheet.hpp); only a press on it lets the authenticator act.
// Delegate calls arrive on the main queue, never inside the call that caused
// them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.hpp"

namespace ui {
class Window;
}

namespace authservices {

using Bytes = std::vector<std::uint8_t>;

// ASAuthorizationErrorDomain and the codes the controller reports.
inline constexpr const char* kAuthorizationErrorDomain = "com.apple.AuthenticationServices.AuthorizationError";
enum AuthorizationErrorCode : std::int64_t {
  kAuthorizationErrorUnknown = 1000,
  kAuthorizationErrorCanceled = 1001,
  kAuthorizationErrorFailed = 1004,
  kAuthorizationErrorMatchedExcludedCredential = 1006,
};

// A platform exception (name and reason), raised where the system raises one
// for a request it cannot use.
struct Exception {
  std::string name;
  std::string reason;  // empty: none given
};

// The most bytes one request may carry in all its byte strings and texts
// (relying party, names, challenge, client data hash, user id, allowed and
// excluded credential ids, large blob, PRF salts and the ids they are keyed
// by); real requests hold a few kilobytes. More fail the request with `requestTooLarge()` before anything
// is recorded or shown. A caller that copies a page's bytes counts them
// against this before it copies them.
inline constexpr std::size_t kLargestRequestPayload = std::size_t{4} << 20;
Exception requestTooLarge();

enum class UserVerificationPreference { preferred, required, discouraged };
enum class AttestationConveyancePreference { none, direct, indirect, enterprise };
enum class Attachment { platform, crossPlatform };

// Security-key transports after the caller's mapping: "usb", "nfc", "ble".
struct CredentialDescriptor {
  Bytes credentialID;
  std::vector<std::string> transports;  // empty for platform descriptors
};

struct PRFInputValues {
  Bytes saltInput1;
  std::optional<Bytes> saltInput2;
};

struct LargeBlobAssertionInput {
  enum class Operation { read, write } operation = Operation::read;
  Bytes dataToWrite;
};
struct PRFAssertionInput {
  std::optional<PRFInputValues> inputValues;
  std::optional<std::map<Bytes, PRFInputValues>> perCredentialInputValues;
};
struct LargeBlobRegistrationInput {
  enum class Support { required, preferred } support = Support::preferred;
};
struct PRFRegistrationInput {
  std::optional<PRFInputValues> inputValues;  // none: only check for support
};

// One request of the four kinds. Which properties apply follows the kind;
// the others stay empty.
struct AuthorizationRequest {
  enum class Kind { platformAssertion, securityKeyAssertion, platformRegistration, securityKeyRegistration };
  Kind kind;
  std::string relyingPartyIdentifier;
  Bytes challenge;
  UserVerificationPreference userVerificationPreference = UserVerificationPreference::preferred;
  // Assertions.
  std::vector<CredentialDescriptor> allowedCredentials;
  // Registrations.
  std::string name;
  std::optional<std::string> displayName;
  Bytes userID;
  AttestationConveyancePreference attestationPreference = AttestationConveyancePreference::none;
  std::vector<std::int32_t> credentialParameters;  // COSE algorithms; security keys only
  // Extensions: platform requests only.
  std::optional<LargeBlobAssertionInput> largeBlobAssertion;
  std::optional<PRFAssertionInput> prfAssertion;
  std::optional<LargeBlobRegistrationInput> largeBlobRegistration;
  std::optional<PRFRegistrationInput> prfRegistration;

  bool isAssertion() const { return kind == Kind::platformAssertion || kind == Kind::securityKeyAssertion; }
  bool isPlatform() const { return kind == Kind::platformAssertion || kind == Kind::platformRegistration; }
};
using RequestPtr = std::shared_ptr<AuthorizationRequest>;
using Requests = std::vector<RequestPtr>;

// The providers: each makes requests for one relying party.
class PlatformPublicKeyCredentialProvider {
 public:
  explicit PlatformPublicKeyCredentialProvider(std::string rpId) : rpId_(std::move(rpId)) {}
  RequestPtr createCredentialAssertionRequest(Bytes challenge) const;
  RequestPtr createCredentialRegistrationRequest(Bytes challenge, std::string name, Bytes userID) const;

 private:
  std::string rpId_;
};

class SecurityKeyPublicKeyCredentialProvider {
 public:
  explicit SecurityKeyPublicKeyCredentialProvider(std::string rpId) : rpId_(std::move(rpId)) {}
  RequestPtr createCredentialAssertionRequest(Bytes challenge) const;
  RequestPtr createCredentialRegistrationRequest(Bytes challenge, std::string displayName, std::string name,
                                                 Bytes userID) const;

 private:
  std::string rpId_;
};

// The options of one kind of request inside the request context: what the
// authenticator acts on.
struct CredentialAssertionOptions {
  std::string relyingPartyIdentifier;
  std::optional<Bytes> challenge;
  Bytes clientDataHash;
  UserVerificationPreference userVerificationPreference = UserVerificationPreference::preferred;
  std::vector<CredentialDescriptor> allowedCredentials;
  std::optional<LargeBlobAssertionInput> largeBlob;
  std::optional<PRFAssertionInput> prf;

  Bytes getClientDataHash() const { return clientDataHash; }
  void setClientDataHash(Bytes hash) { clientDataHash = std::move(hash); }
  std::shared_ptr<CredentialAssertionOptions> copy() const {
    return std::make_shared<CredentialAssertionOptions>(*this);
  }
};

struct CredentialCreationOptions {
  std::string relyingPartyIdentifier;
  std::optional<Bytes> challenge;
  Bytes clientDataHash;
  std::string userName;
  std::optional<std::string> displayName;
  Bytes userID;
  UserVerificationPreference userVerificationPreference = UserVerificationPreference::preferred;
  AttestationConveyancePreference attestationPreference = AttestationConveyancePreference::none;
  std::vector<std::int32_t> supportedAlgorithmIdentifiers;
  bool shouldRequireResidentKey = false;
  std::vector<CredentialDescriptor> excludedCredentials;
  std::optional<LargeBlobRegistrationInput> largeBlob;
  std::optional<PRFRegistrationInput> prf;

  void setClientDataHash(Bytes hash) { clientDataHash = std::move(hash); }
  void setChallenge(std::optional<Bytes> c) { challenge = std::move(c); }
  void setSupportedAlgorithmIdentifiers(std::vector<std::int32_t> a) { supportedAlgorithmIdentifiers = std::move(a); }
  void setShouldRequireResidentKey(bool r) { shouldRequireResidentKey = r; }
  void setExcludedCredentials(std::vector<CredentialDescriptor> e) { excludedCredentials = std::move(e); }
};

using AssertionOptionsPtr = std::shared_ptr<CredentialAssertionOptions>;
using CreationOptionsPtr = std::shared_ptr<CredentialCreationOptions>;

// The request context: at most one set of options per kind.
class AuthorizationRequestContext {
 public:
  AssertionOptionsPtr platformKeyCredentialAssertionOptions() const { return platformAssertion_; }
  void setPlatformKeyCredentialAssertionOptions(AssertionOptionsPtr o) { platformAssertion_ = std::move(o); }
  AssertionOptionsPtr securityKeyCredentialAssertionOptions() const { return securityKeyAssertion_; }
  void setSecurityKeyCredentialAssertionOptions(AssertionOptionsPtr o) { securityKeyAssertion_ = std::move(o); }
  CreationOptionsPtr platformKeyCredentialCreationOptions() const { return platformCreation_; }
  void setPlatformKeyCredentialCreationOptions(CreationOptionsPtr o) { platformCreation_ = std::move(o); }
  CreationOptionsPtr securityKeyCredentialCreationOptions() const { return securityKeyCreation_; }
  void setSecurityKeyCredentialCreationOptions(CreationOptionsPtr o) { securityKeyCreation_ = std::move(o); }

 private:
  AssertionOptionsPtr platformAssertion_, securityKeyAssertion_;
  CreationOptionsPtr platformCreation_, securityKeyCreation_;
};

// What a ceremony gives back.
struct LargeBlobAssertionOutput {
  std::optional<Bytes> readData;
  bool didWrite = false;
};
struct PRFOutput {
  bool isSupported = false;  // registrations
  std::optional<Bytes> first;
  std::optional<Bytes> second;
};
struct PublicKeyCredentialAssertion {
  Bytes credentialID;
  Attachment attachment = Attachment::platform;
  Bytes rawAuthenticatorData;
  Bytes signature;
  std::optional<Bytes> userID;
  std::optional<LargeBlobAssertionOutput> largeBlob;
  std::optional<PRFOutput> prf;
};
struct PublicKeyCredentialRegistration {
  Bytes credentialID;
  Attachment attachment = Attachment::platform;
  std::optional<Bytes> rawAttestationObject;
  std::optional<bool> largeBlobSupported;  // present when a large-blob input was given
  std::optional<PRFOutput> prf;
};
// The credential of an authorization is one or the other (never both).
struct Authorization {
  std::optional<PublicKeyCredentialAssertion> assertion;
  std::optional<PublicKeyCredentialRegistration> registration;
};

class AuthorizationController;

class AuthorizationControllerDelegate {
 public:
  virtual ~AuthorizationControllerDelegate() = default;
  virtual void didCompleteWithAuthorization(AuthorizationController& controller,
                                            const Authorization& authorization) = 0;
  virtual void didCompleteWithError(AuthorizationController& controller, const foundation::Error& error) = 0;
};

class PresentationContextProviding {
 public:
  virtual ~PresentationContextProviding() = default;
  // The window the sheet is presented over; none centres it on the screen.
  virtual std::shared_ptr<ui::Window> presentationAnchor(AuthorizationController& controller) = 0;
};

class AuthorizationController : public std::enable_shared_from_this<AuthorizationController> {
 public:
  explicit AuthorizationController(Requests requests);
  virtual ~AuthorizationController();

  const Requests& authorizationRequests() const { return requests_; }
  // Both are held weakly, except the delegate while a request is in flight.
  void setDelegate(std::weak_ptr<AuthorizationControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  void setPresentationContextProvider(std::weak_ptr<PresentationContextProviding> p) { provider_ = std::move(p); }

  // Main thread. Builds the context, records it in the journal and shows the
  // sheet; the delegate hears how it ended, on the main queue.
  void performRequests();
  // Main thread. Takes the sheet down; the delegate hears the cancellation
  // later on the main queue. Nothing when no request is in flight.
  void cancel();

 protected:
  // The request context for `requests`: the system's client data hash (over
  // client data of its own) in every set of options. May raise an Exception;
  // answers none, with `error` filled, when it cannot build one.
  virtual std::shared_ptr<AuthorizationRequestContext> requestContextWithRequests(
      const Requests& requests, std::optional<foundation::Error>* error);

 private:
  struct Flight;
  void approve();
  void complete(std::optional<Authorization> authorization, std::optional<foundation::Error> error);

  Requests requests_;
  std::weak_ptr<AuthorizationControllerDelegate> delegate_;
  std::weak_ptr<PresentationContextProviding> provider_;
  std::shared_ptr<Flight> flight_;
};

// Whether a class of the authorization services can be looked up by name
// ("ASAuthorizationController", "ASCPublicKeyCredentialDescriptor"), and
// whether its instances answer a selector.
bool classExists(const std::string& name);
bool instancesRespondTo(const std::string& className, const std::string& selector);

// Test drivers: what every controller of the process received (requests and
// the context it used, whether the sheet had a window), one JSON text per
// performRequests since the driver asked for it with `keepControllerJournal`
// (until then nothing is kept: a host's pages make as many requests as they
// like); and clearing it.
std::vector<std::string> controllerJournal();
void clearControllerJournal();
void keepControllerJournal();

}  // namespace authservices
