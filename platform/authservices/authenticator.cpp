#include "platform/authservices/authenticator.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace authservices {

namespace cbor {

void appendHead(Bytes& out, int majorType, std::uint64_t value) {
  auto type = static_cast<std::uint8_t>(majorType << 5);
  if (value < 24) {
    out.push_back(type | static_cast<std::uint8_t>(value));
    return;
  }
  int size = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffffu ? 4 : 8;
  out.push_back(type | static_cast<std::uint8_t>(size == 1 ? 24 : size == 2 ? 25 : size == 4 ? 26 : 27));
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendInt(Bytes& out, std::int64_t value) {
  if (value >= 0)
    appendHead(out, 0, static_cast<std::uint64_t>(value));
  else
    appendHead(out, 1, static_cast<std::uint64_t>(-(value + 1)));
}

void appendBytes(Bytes& out, const Bytes& value) {
  appendHead(out, 2, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

void appendText(Bytes& out, const std::string& value) {
  appendHead(out, 3, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace cbor

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

foundation::Error failure(const std::string& description) {
  return foundation::Error::withDescription(kAuthorizationErrorDomain, kAuthorizationErrorFailed, description);
}

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) out.clear();
  return out;
}

Bytes sha256(const std::string& text) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

Bytes hmac(const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length))
    return {};
  out.resize(length);
  return out;
}

// Flags of the authenticator data: user present, user verified (unless the
// relying party discouraged it), attested credential data.
constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::uint8_t kAttestedData = 0x40;

}  // namespace

struct SoftwareAuthenticator::Credential {
  Bytes id;
  std::string rpId;
  Bytes userID;
  std::string userName;
  Attachment attachment;
  KeyPtr key{nullptr, EVP_PKEY_free};
  Bytes prfSecret;
  std::uint32_t signCount = 0;
  bool largeBlobSupported = false;
  std::optional<Bytes> largeBlob;

  // The EC2 public key as COSE: kty 2, alg -7, crv 1 (P-256), x, y.
  Bytes coseKey() const {
    Bytes point(65);
    std::size_t length = 0;
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                         &length) ||
        length != 65)
      return {};
    Bytes out;
    cbor::appendHead(out, 5, 5);
    cbor::appendInt(out, 1), cbor::appendInt(out, 2);
    cbor::appendInt(out, 3), cbor::appendInt(out, kCoseES256);
    cbor::appendInt(out, -1), cbor::appendInt(out, 1);
    cbor::appendInt(out, -2), cbor::appendBytes(out, Bytes(point.begin() + 1, point.begin() + 33));
    cbor::appendInt(out, -3), cbor::appendBytes(out, Bytes(point.begin() + 33, point.end()));
    return out;
  }

  Bytes authenticatorData(std::uint8_t flags, bool attested) {
    Bytes out = sha256(rpId);
    out.push_back(flags | (attested ? kAttestedData : 0));
    ++signCount;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(signCount >> (8 * i)));
    if (attested) {
      out.insert(out.end(), 16, 0);  // no AAGUID: attestation "none"
      out.push_back(static_cast<std::uint8_t>(id.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(id.size()));
      out.insert(out.end(), id.begin(), id.end());
      Bytes cose = coseKey();
      out.insert(out.end(), cose.begin(), cose.end());
    }
    return out;
  }

  Bytes sign(const Bytes& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
      return {};
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) return {};
    signature.resize(length);
    return signature;
  }

  PRFOutput evaluate(const PRFInputValues& values) const {
    PRFOutput out;
    out.isSupported = true;
    out.first = hmac(prfSecret, values.saltInput1);
    if (values.saltInput2) out.second = hmac(prfSecret, *values.saltInput2);
    return out;
  }
};

SoftwareAuthenticator& SoftwareAuthenticator::shared() {
  static auto* authenticator = new SoftwareAuthenticator();
  return *authenticator;
}

SoftwareAuthenticator::SoftwareAuthenticator() = default;
SoftwareAuthenticator::~SoftwareAuthenticator() = default;

bool SoftwareAuthenticator::holds(const std::string& rpId, const Bytes& credentialID) const {
  std::lock_guard lock(mutex_);
  return std::any_of(credentials_.begin(), credentials_.end(),
                     [&](const auto& c) { return c->rpId == rpId && c->id == credentialID; });
}

common::Result<PublicKeyCredentialRegistration, foundation::Error> SoftwareAuthenticator::makeCredential(
    const CredentialCreationOptions& options, Attachment attachment) {
  for (const auto& excluded : options.excludedCredentials)
    if (holds(options.relyingPartyIdentifier, excluded.credentialID))
      return foundation::Error::withDescription(kAuthorizationErrorDomain, kAuthorizationErrorMatchedExcludedCredential,
                                                "This authenticator already holds a credential for this account.");
  const auto& algorithms = options.supportedAlgorithmIdentifiers;
  if (!algorithms.empty() && std::find(algorithms.begin(), algorithms.end(), kCoseES256) == algorithms.end())
    return failure("The authenticator supports none of the requested algorithms.");

  auto credential = std::make_unique<Credential>();
  credential->id = randomBytes(16);
  credential->prfSecret = randomBytes(32);
  credential->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (credential->id.empty() || credential->prfSecret.empty() || !credential->key)
    return failure("The authenticator could not make a key.");
  credential->rpId = options.relyingPartyIdentifier;
  credential->userID = options.userID;
  credential->userName = options.userName;
  credential->attachment = attachment;
  credential->largeBlobSupported = options.largeBlob.has_value();

  std::uint8_t flags = kUserPresent;
  if (options.userVerificationPreference != UserVerificationPreference::discouraged) flags |= kUserVerified;
  Bytes authData = credential->authenticatorData(flags, true);
  Bytes attestation;
  cbor::appendHead(attestation, 5, 3);
  cbor::appendText(attestation, "fmt");
  cbor::appendText(attestation, "none");
  cbor::appendText(attestation, "attStmt");
  cbor::appendHead(attestation, 5, 0);
  cbor::appendText(attestation, "authData");
  cbor::appendBytes(attestation, authData);

  PublicKeyCredentialRegistration registration;
  registration.credentialID = credential->id;
  registration.attachment = attachment;
  registration.rawAttestationObject = std::move(attestation);
  if (options.largeBlob) registration.largeBlobSupported = true;
  if (options.prf) {
    registration.prf = options.prf->inputValues ? credential->evaluate(*options.prf->inputValues) : PRFOutput{};
    registration.prf->isSupported = true;
  }
  std::lock_guard lock(mutex_);
  credentials_.push_back(std::move(credential));
  return registration;
}

common::Result<PublicKeyCredentialAssertion, foundation::Error> SoftwareAuthenticator::getAssertion(
    const CredentialAssertionOptions& options, Attachment attachment) {
  std::lock_guard lock(mutex_);
  Credential* chosen = nullptr;
  for (auto it = credentials_.rbegin(); it != credentials_.rend() && !chosen; ++it) {
    Credential& c = **it;
    if (c.rpId != options.relyingPartyIdentifier || c.attachment != attachment) continue;
    bool allowed = options.allowedCredentials.empty() ||
                   std::any_of(options.allowedCredentials.begin(), options.allowedCredentials.end(),
                               [&](const CredentialDescriptor& d) { return d.credentialID == c.id; });
    if (allowed) chosen = &c;
  }
  if (!chosen) return failure("No credentials available for login.");

  std::uint8_t flags = kUserPresent;
  if (options.userVerificationPreference != UserVerificationPreference::discouraged) flags |= kUserVerified;
  PublicKeyCredentialAssertion assertion;
  assertion.credentialID = chosen->id;
  assertion.attachment = attachment;
  assertion.rawAuthenticatorData = chosen->authenticatorData(flags, false);
  Bytes signed_ = assertion.rawAuthenticatorData;
  signed_.insert(signed_.end(), options.clientDataHash.begin(), options.clientDataHash.end());
  assertion.signature = chosen->sign(signed_);
  if (assertion.signature.empty()) return failure("The authenticator could not sign.");
  if (!chosen->userID.empty()) assertion.userID = chosen->userID;

  if (options.largeBlob) {
    LargeBlobAssertionOutput output;
    if (options.largeBlob->operation == LargeBlobAssertionInput::Operation::read) {
      output.readData = chosen->largeBlob;
    } else if (chosen->largeBlobSupported) {
      chosen->largeBlob = options.largeBlob->dataToWrite;
      output.didWrite = true;
    }
    assertion.largeBlob = std::move(output);
  }
  if (options.prf) {
    const PRFInputValues* values = options.prf->inputValues ? &*options.prf->inputValues : nullptr;
    if (options.prf->perCredentialInputValues)
      if (auto it = options.prf->perCredentialInputValues->find(chosen->id);
          it != options.prf->perCredentialInputValues->end())
        values = &it->second;
    if (values) assertion.prf = chosen->evaluate(*values);
  }
  return assertion;
}

}  // namespace authservices
