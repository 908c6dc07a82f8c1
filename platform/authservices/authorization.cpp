#include "platform/authservices/authorization.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/authservices/authenticator.hpp"
#include "platform/authservices/sheet.hpp"
#include "platform/dispatch/main_queue.hpp"

namespace authservices {

namespace {

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// What the journal keeps of a byte string: its bytes while they are few, then
// only its length and digest, so a page's huge challenge is not copied out in
// text many times its size.
constexpr std::size_t kJournalledBytes = 1024;

std::string journalBytes(const Bytes& bytes) {
  if (bytes.size() <= kJournalledBytes) return hex(bytes);
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), digest.data());
  return "sha256:" + hex(digest) + " length:" + std::to_string(bytes.size());
}

// The bytes a page put into a request, or into the options the context gives
// the authenticator: byte strings and texts. A sum that would pass the bound
// stops counting there, so no sum of sizes wraps around.
class Payload {
 public:
  Payload& add(std::size_t size) {
    total_ = size > kLargestRequestPayload - std::min(total_, kLargestRequestPayload) ? kLargestRequestPayload + 1
                                                                                      : total_ + size;
    return *this;
  }
  Payload& add(const Bytes& bytes) { return add(bytes.size()); }
  Payload& add(const std::string& text) { return add(text.size()); }
  Payload& add(const std::optional<std::string>& text) { return text ? add(*text) : *this; }
  Payload& add(const std::optional<Bytes>& bytes) { return bytes ? add(*bytes) : *this; }
  Payload& add(const std::vector<CredentialDescriptor>& list) {
    for (const auto& d : list) add(d.credentialID);
    return *this;
  }
  Payload& add(const std::optional<PRFInputValues>& v) { return v ? add(v->saltInput1).add(v->saltInput2) : *this; }
  Payload& add(const std::optional<LargeBlobAssertionInput>& input) { return input ? add(input->dataToWrite) : *this; }
  Payload& add(const std::optional<PRFAssertionInput>& input) {
    if (!input) return *this;
    add(input->inputValues);
    if (input->perCredentialInputValues)
      for (const auto& [id, values] : *input->perCredentialInputValues) add(id).add(values);
    return *this;
  }
  Payload& add(const std::optional<PRFRegistrationInput>& input) { return input ? add(input->inputValues) : *this; }
  bool tooLarge() const { return total_ > kLargestRequestPayload; }

 private:
  std::size_t total_ = 0;
};

bool tooLarge(const AuthorizationRequest& r) {
  return Payload()
      .add(r.relyingPartyIdentifier)
      .add(r.name)
      .add(r.displayName)
      .add(r.challenge)
      .add(r.userID)
      .add(r.allowedCredentials)
      .add(r.largeBlobAssertion)
      .add(r.prfAssertion)
      .add(r.prfRegistration)
      .tooLarge();
}

// The options as the context hook left them: the hash and the excluded
// credentials it set count as much as the page's own bytes.
bool tooLarge(const AssertionOptionsPtr& o) {
  return o && Payload()
                  .add(o->relyingPartyIdentifier)
                  .add(o->challenge)
                  .add(o->clientDataHash)
                  .add(o->allowedCredentials)
                  .add(o->largeBlob)
                  .add(o->prf)
                  .tooLarge();
}

bool tooLarge(const CreationOptionsPtr& o) {
  return o && Payload()
                  .add(o->relyingPartyIdentifier)
                  .add(o->userName)
                  .add(o->displayName)
                  .add(o->challenge)
                  .add(o->clientDataHash)
                  .add(o->userID)
                  .add(o->excludedCredentials)
                  .add(o->prf)
                  .tooLarge();
}

bool tooLarge(const AuthorizationRequestContext& c) {
  return tooLarge(c.platformKeyCredentialAssertionOptions()) || tooLarge(c.securityKeyCredentialAssertionOptions()) ||
         tooLarge(c.platformKeyCredentialCreationOptions()) || tooLarge(c.securityKeyCredentialCreationOptions());
}

std::string base64url(const Bytes& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (auto b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) out += kAlphabet[(bits >> (count -= 6)) & 63];
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// The hash of client data the system would write for the request itself.
Bytes systemClientDataHash(const AuthorizationRequest& request) {
  nlohmann::json clientData{{"type", request.isAssertion() ? "webauthn.get" : "webauthn.create"},
                            {"challenge", base64url(request.challenge)},
                            {"origin", "https://" + request.relyingPartyIdentifier}};
  std::string text = clientData.dump();
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

const char* name(UserVerificationPreference p) {
  switch (p) {
    case UserVerificationPreference::required: return "required";
    case UserVerificationPreference::discouraged: return "discouraged";
    default: return "preferred";
  }
}

const char* name(AttestationConveyancePreference p) {
  switch (p) {
    case AttestationConveyancePreference::direct: return "direct";
    case AttestationConveyancePreference::indirect: return "indirect";
    case AttestationConveyancePreference::enterprise: return "enterprise";
    default: return "none";
  }
}

const char* name(AuthorizationRequest::Kind kind) {
  switch (kind) {
    case AuthorizationRequest::Kind::platformAssertion: return "platformAssertion";
    case AuthorizationRequest::Kind::securityKeyAssertion: return "securityKeyAssertion";
    case AuthorizationRequest::Kind::platformRegistration: return "platformRegistration";
    default: return "securityKeyRegistration";
  }
}

nlohmann::json toJson(const std::vector<CredentialDescriptor>& list) {
  auto out = nlohmann::json::array();
  for (const auto& d : list) out.push_back({{"id", journalBytes(d.credentialID)}, {"transports", d.transports}});
  return out;
}

nlohmann::json toJson(const PRFInputValues& v) {
  return {{"first", journalBytes(v.saltInput1)},
          {"second", v.saltInput2 ? nlohmann::json(journalBytes(*v.saltInput2)) : nullptr}};
}

nlohmann::json toJson(const std::optional<LargeBlobAssertionInput>& input) {
  if (!input) return nullptr;
  if (input->operation == LargeBlobAssertionInput::Operation::read) return {{"operation", "read"}};
  return {{"operation", "write"}, {"data", journalBytes(input->dataToWrite)}};
}

nlohmann::json toJson(const std::optional<PRFAssertionInput>& input) {
  if (!input) return nullptr;
  nlohmann::json out{{"inputValues", input->inputValues ? toJson(*input->inputValues) : nullptr},
                     {"perCredentialInputValues", nullptr}};
  if (input->perCredentialInputValues) {
    out["perCredentialInputValues"] = nlohmann::json::object();
    for (const auto& [id, values] : *input->perCredentialInputValues)
      out["perCredentialInputValues"][journalBytes(id)] = toJson(values);
  }
  return out;
}

nlohmann::json toJson(const std::optional<LargeBlobRegistrationInput>& input) {
  if (!input) return nullptr;
  return {{"support", input->support == LargeBlobRegistrationInput::Support::required ? "required" : "preferred"}};
}

nlohmann::json toJson(const std::optional<PRFRegistrationInput>& input) {
  if (!input) return nullptr;
  return {{"inputValues", input->inputValues ? toJson(*input->inputValues) : nullptr}};
}

nlohmann::json toJson(const AuthorizationRequest& r) {
  nlohmann::json out{{"kind", name(r.kind)},
                     {"relyingPartyIdentifier", r.relyingPartyIdentifier},
                     {"challenge", journalBytes(r.challenge)},
                     {"userVerificationPreference", name(r.userVerificationPreference)}};
  if (r.isAssertion()) {
    out["allowedCredentials"] = toJson(r.allowedCredentials);
    if (r.isPlatform()) out["largeBlob"] = toJson(r.largeBlobAssertion), out["prf"] = toJson(r.prfAssertion);
  } else {
    out["name"] = r.name;
    out["displayName"] = r.displayName ? nlohmann::json(*r.displayName) : nullptr;
    out["userID"] = journalBytes(r.userID);
    out["attestationPreference"] = name(r.attestationPreference);
    if (r.isPlatform())
      out["largeBlob"] = toJson(r.largeBlobRegistration), out["prf"] = toJson(r.prfRegistration);
    else
      out["credentialParameters"] = r.credentialParameters;
  }
  return out;
}

nlohmann::json toJson(const AssertionOptionsPtr& o) {
  if (!o) return nullptr;
  return {{"relyingPartyIdentifier", o->relyingPartyIdentifier},
          {"challenge", o->challenge ? nlohmann::json(journalBytes(*o->challenge)) : nullptr},
          {"clientDataHash", journalBytes(o->clientDataHash)},
          {"userVerificationPreference", name(o->userVerificationPreference)},
          {"allowedCredentials", toJson(o->allowedCredentials)},
          {"largeBlob", toJson(o->largeBlob)},
          {"prf", toJson(o->prf)}};
}

nlohmann::json toJson(const CreationOptionsPtr& o) {
  if (!o) return nullptr;
  return {{"relyingPartyIdentifier", o->relyingPartyIdentifier},
          {"challenge", o->challenge ? nlohmann::json(journalBytes(*o->challenge)) : nullptr},
          {"clientDataHash", journalBytes(o->clientDataHash)},
          {"supportedAlgorithmIdentifiers", o->supportedAlgorithmIdentifiers},
          {"shouldRequireResidentKey", o->shouldRequireResidentKey},
          {"excludedCredentials", toJson(o->excludedCredentials)}};
}

// Kept only once a test driver asked for it: a host serves as many requests
// as its pages make, and nothing reads the journal there.
struct Journal {
  std::mutex mutex;
  bool kept = false;
  std::vector<std::string> entries;
};

Journal& journal() {
  static auto* j = new Journal();
  return *j;
}

void record(const Requests& requests, const AuthorizationRequestContext& context, bool anchored) {
  auto& j = journal();
  {
    std::lock_guard lock(j.mutex);
    if (!j.kept) return;
  }
  nlohmann::json entry{
      {"requests", nlohmann::json::array()},
      {"context",
       {{"platformKeyCredentialAssertionOptions", toJson(context.platformKeyCredentialAssertionOptions())},
        {"securityKeyCredentialAssertionOptions", toJson(context.securityKeyCredentialAssertionOptions())},
        {"platformKeyCredentialCreationOptions", toJson(context.platformKeyCredentialCreationOptions())},
        {"securityKeyCredentialCreationOptions", toJson(context.securityKeyCredentialCreationOptions())}}},
      {"presentationWindow", anchored}};
  for (const auto& r : requests) entry["requests"].push_back(toJson(*r));
  std::lock_guard lock(j.mutex);
  j.entries.push_back(entry.dump());
}

RequestPtr makeRequest(AuthorizationRequest::Kind kind, const std::string& rpId, Bytes challenge) {
  auto r = std::make_shared<AuthorizationRequest>();
  r->kind = kind;
  r->relyingPartyIdentifier = rpId;
  r->challenge = std::move(challenge);
  return r;
}

}  // namespace

Exception requestTooLarge() { return {"NSInvalidArgumentException", "The request's data is too large."}; }

RequestPtr PlatformPublicKeyCredentialProvider::createCredentialAssertionRequest(Bytes challenge) const {
  return makeRequest(AuthorizationRequest::Kind::platformAssertion, rpId_, std::move(challenge));
}

RequestPtr PlatformPublicKeyCredentialProvider::createCredentialRegistrationRequest(Bytes challenge, std::string name,
                                                                                    Bytes userID) const {
  auto r = makeRequest(AuthorizationRequest::Kind::platformRegistration, rpId_, std::move(challenge));
  r->name = std::move(name);
  r->userID = std::move(userID);
  return r;
}

RequestPtr SecurityKeyPublicKeyCredentialProvider::createCredentialAssertionRequest(Bytes challenge) const {
  return makeRequest(AuthorizationRequest::Kind::securityKeyAssertion, rpId_, std::move(challenge));
}

RequestPtr SecurityKeyPublicKeyCredentialProvider::createCredentialRegistrationRequest(Bytes challenge,
                                                                                       std::string displayName,
                                                                                       std::string name,
                                                                                       Bytes userID) const {
  auto r = makeRequest(AuthorizationRequest::Kind::securityKeyRegistration, rpId_, std::move(challenge));
  r->displayName = std::move(displayName);
  r->name = std::move(name);
  r->userID = std::move(userID);
  return r;
}

struct AuthorizationController::Flight {
  std::shared_ptr<AuthorizationControllerDelegate> delegate;  // kept while in flight
  std::shared_ptr<AuthorizationRequestContext> context;
  std::shared_ptr<ui::Panel> sheet;
};

AuthorizationController::AuthorizationController(Requests requests) : requests_(std::move(requests)) {}

AuthorizationController::~AuthorizationController() {
  if (flight_ && flight_->sheet) flight_->sheet->close();
}

std::shared_ptr<AuthorizationRequestContext> AuthorizationController::requestContextWithRequests(
    const Requests& requests, std::optional<foundation::Error>* error) {
  auto context = std::make_shared<AuthorizationRequestContext>();
  for (const auto& r : requests) {
    if (r->relyingPartyIdentifier.empty())
      throw Exception{"NSInvalidArgumentException", "A relying party identifier is required."};
    if (tooLarge(*r)) throw requestTooLarge();
    if (r->isAssertion()) {
      auto o = std::make_shared<CredentialAssertionOptions>();
      o->relyingPartyIdentifier = r->relyingPartyIdentifier;
      o->challenge = r->challenge;
      o->clientDataHash = systemClientDataHash(*r);
      o->userVerificationPreference = r->userVerificationPreference;
      o->allowedCredentials = r->allowedCredentials;
      o->largeBlob = r->largeBlobAssertion;
      o->prf = r->prfAssertion;
      if (r->isPlatform())
        context->setPlatformKeyCredentialAssertionOptions(o);
      else
        context->setSecurityKeyCredentialAssertionOptions(o);
    } else {
      auto o = std::make_shared<CredentialCreationOptions>();
      o->relyingPartyIdentifier = r->relyingPartyIdentifier;
      o->challenge = r->challenge;
      o->clientDataHash = systemClientDataHash(*r);
      o->userName = r->name;
      o->displayName = r->displayName;
      o->userID = r->userID;
      o->userVerificationPreference = r->userVerificationPreference;
      o->attestationPreference = r->attestationPreference;
      o->supportedAlgorithmIdentifiers = r->credentialParameters;
      o->largeBlob = r->largeBlobRegistration;
      o->prf = r->prfRegistration;
      if (r->isPlatform())
        context->setPlatformKeyCredentialCreationOptions(o);
      else
        context->setSecurityKeyCredentialCreationOptions(o);
    }
  }
  return context;
}

void AuthorizationController::performRequests() {
  if (flight_) return;
  flight_ = std::make_shared<Flight>();
  flight_->delegate = delegate_.lock();
  std::optional<foundation::Error> error;
  std::shared_ptr<AuthorizationRequestContext> context;
  try {
    context = requestContextWithRequests(requests_, &error);
    if (context && tooLarge(*context)) throw requestTooLarge();
  } catch (const Exception& e) {
    context = nullptr;
    error = foundation::Error::withDescription(kAuthorizationErrorDomain, kAuthorizationErrorFailed,
                                               e.name + ": " + (e.reason.empty() ? "no reason given" : e.reason));
  }
  if (!context || requests_.empty()) {
    complete(std::nullopt, error.value_or(foundation::Error(kAuthorizationErrorDomain, kAuthorizationErrorFailed)));
    return;
  }
  std::shared_ptr<ui::Window> anchor;
  if (auto provider = provider_.lock()) anchor = provider->presentationAnchor(*this);
  if (anchor && anchor->isClosed()) anchor = nullptr;
  record(requests_, *context, anchor != nullptr);
  flight_->context = context;

  const auto& first = *requests_.front();
  std::string title = (first.isAssertion() ? "Sign in to " : "Save a passkey for ") + first.relyingPartyIdentifier;
  std::weak_ptr<AuthorizationController> weak = shared_from_this();
  flight_->sheet = showAuthorizationSheet(
      anchor, title,
      [weak] {
        if (auto self = weak.lock()) self->approve();
      },
      [weak] {
        if (auto self = weak.lock()) self->cancel();
      });
}

void AuthorizationController::cancel() {
  if (flight_) complete(std::nullopt, foundation::Error(kAuthorizationErrorDomain, kAuthorizationErrorCanceled));
}

void AuthorizationController::approve() {
  if (!flight_ || !flight_->context) return;
  auto& context = *flight_->context;
  auto& authenticator = SoftwareAuthenticator::shared();
  // The platform's passkey first, as the sheet offers it first; a security
  // key when the request has no platform part or the platform has no
  // credential for it.
  if (requests_.front()->isAssertion()) {
    std::optional<common::Result<PublicKeyCredentialAssertion, foundation::Error>> result;
    if (auto options = context.platformKeyCredentialAssertionOptions())
      result = authenticator.getAssertion(*options, Attachment::platform);
    if (auto options = context.securityKeyCredentialAssertionOptions(); options && (!result || !*result))
      result = authenticator.getAssertion(*options, Attachment::crossPlatform);
    if (!result) return cancel();
    if (!*result) return complete(std::nullopt, result->error());
    return complete(Authorization{std::move(*result).value(), std::nullopt}, std::nullopt);
  }
  auto options = context.platformKeyCredentialCreationOptions();
  auto attachment = Attachment::platform;
  if (!options) options = context.securityKeyCredentialCreationOptions(), attachment = Attachment::crossPlatform;
  if (!options) return cancel();
  auto result = authenticator.makeCredential(*options, attachment);
  if (!result) return complete(std::nullopt, result.error());
  complete(Authorization{std::nullopt, std::move(result).value()}, std::nullopt);
}

void AuthorizationController::complete(std::optional<Authorization> authorization,
                                       std::optional<foundation::Error> error) {
  auto flight = std::move(flight_);
  if (flight->sheet) flight->sheet->close();
  auto self = shared_from_this();
  dispatch::postToMain(
      [self, delegate = flight->delegate, authorization = std::move(authorization), error = std::move(error)] {
        if (!delegate) return;
        if (authorization)
          delegate->didCompleteWithAuthorization(*self, *authorization);
        else
          delegate->didCompleteWithError(*self, *error);
      });
}

bool classExists(const std::string& name) {
  return name == "ASAuthorizationController" || name == "ASCPublicKeyCredentialDescriptor";
}

bool instancesRespondTo(const std::string& className, const std::string& selector) {
  return className == "ASCPublicKeyCredentialDescriptor" && selector == "initWithCredentialID:transports:";
}

std::vector<std::string> controllerJournal() {
  auto& j = journal();
  std::lock_guard lock(j.mutex);
  return j.entries;
}

void clearControllerJournal() {
  auto& j = journal();
  std::lock_guard lock(j.mutex);
  j.entries.clear();
}

void keepControllerJournal() {
  auto& j = journal();
  std::lock_guard lock(j.mutex);
  j.kept = true;
}

}  // namespace authservices
