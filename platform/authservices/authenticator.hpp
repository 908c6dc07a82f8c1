#pragma once
// The authenticator behind the system sheet: P-256 credentials made and used
// in this process with OpenSSL. Its keys live in memory for the life of the
// process and are never written out. Registrations answer an attestation
// object of format "none"; assertions sign the authenticator data followed by
// the client data hash of the request context's options, so whatever hash the
// context carries is what gets signed. It keeps allow and exclude lists, user
// handles, large blobs and PRF (HMAC-SHA-256 with a secret per credential).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "platform/authservices/authorization.hpp"

namespace authservices {

class SoftwareAuthenticator {
 public:
  // The one authenticator of the process.
  static SoftwareAuthenticator& shared();
  SoftwareAuthenticator();
  ~SoftwareAuthenticator();

  common::Result<PublicKeyCredentialRegistration, foundation::Error> makeCredential(
      const CredentialCreationOptions& options, Attachment attachment);
  // The newest credential of the relying party with this attachment that the
  // allow list (when not empty) names.
  common::Result<PublicKeyCredentialAssertion, foundation::Error> getAssertion(
      const CredentialAssertionOptions& options, Attachment attachment);
  // Whether one of the relying party's credentials has this id.
  bool holds(const std::string& rpId, const Bytes& credentialID) const;

 private:
  struct Credential;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Credential>> credentials_;
};

// The COSE algorithm of the credentials made here (ES256).
inline constexpr std::int32_t kCoseES256 = -7;

// Minimal CBOR encoding, enough for authenticator data and attestation
// objects (definite lengths only).
namespace cbor {
void appendHead(Bytes& out, int majorType, std::uint64_t value);
void appendInt(Bytes& out, std::int64_t value);
void appendBytes(Bytes& out, const Bytes& value);
void appendText(Bytes& out, const std::string& value);
}  // namespace cbor

}  // namespace authservices
