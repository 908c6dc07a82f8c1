#pragma once
// Our code-signature format. A manifest says what was signed and by whom:
// identifier, team, signing flags, the certificate chain (each certificate
// signed by the next, the last by the trust anchor), entitlements, the digest
// of every sealed file and of every nested signature. The envelope holds the
// manifest's exact text and the leaf key's Ed25519 signature over it.
//
// A single file (an executable) carries its envelope at its end, followed by
// the envelope's length and a magic, as a Mach-O carries its signature: ELF
// loaders ignore the bytes, so a signed program still runs. A bundle (a
// directory) keeps its envelope in `_CodeSignature/signature`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "platform/security/requirement.hpp"

namespace platform::security {

// The signing flag of an ad hoc signature, as the platform numbers it.
inline constexpr std::uint32_t kAdhocFlag = 0x2;
inline constexpr std::string_view kBundleSignatureDir = "_CodeSignature";
inline constexpr std::string_view kBundleSignatureFile = "_CodeSignature/signature";
inline constexpr std::string_view kTrailerMagic = "TMSLSIG1";

struct Certificate {
  CertificateFacts facts;
  std::string public_key;        // raw Ed25519
  std::string issuer_signature;  // raw Ed25519, by the next certificate or the anchor

  // The bytes the issuer signs.
  std::string signed_bytes() const;
};

struct Manifest {
  std::string identifier;
  std::string team_identifier;
  std::uint32_t flags = 0;
  std::vector<Certificate> certificates;      // leaf first; none when ad hoc
  std::string entitlements;                   // the text of a JSON object; empty when none
  std::string code;                           // a single file: hex digest of its bytes before the signature
  std::map<std::string, std::string> files;   // a bundle: relative path -> hex digest
  std::map<std::string, std::string> nested;  // a bundle: relative path -> hex digest of the nested manifest

  bool adhoc() const { return (flags & kAdhocFlag) != 0; }
};

std::string encode_manifest(const Manifest& manifest);
common::Result<Manifest> decode_manifest(std::string_view text);

struct Envelope {
  std::string manifest_text;
  std::string signature;  // raw; empty when ad hoc
};

std::string encode_envelope(const Envelope& envelope);
common::Result<Envelope> decode_envelope(std::string_view text);

// A signing identity: a private key and its certificate chain, leaf first
// (empty for a trust anchor's own identity), kept as JSON in a file that only
// the signing tool reads.
struct Identity {
  std::string private_key;  // raw Ed25519
  std::vector<Certificate> chain;
};

std::string encode_identity(const Identity& identity);
common::Result<Identity> decode_identity(std::string_view text);

// A file's embedded signature: the envelope and where the signed bytes end.
struct Embedded {
  std::uint64_t code_length = 0;
  Envelope envelope;
};
// nullopt when the file carries no signature.
common::Result<std::optional<Embedded>> read_embedded(int fd);
// What to append to `code_length` bytes of code to sign them.
std::string trailer(const Envelope& envelope);

}  // namespace platform::security
