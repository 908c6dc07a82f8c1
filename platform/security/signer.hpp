#pragma once
// Making signatures: identities issued under a trust anchor or another
// identity, and files and bundles signed with one (or ad hoc, with none).
// Used by the signing tool, which makes the tests' fixtures and signs the
// project's own bundles.

#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "platform/security/manifest.hpp"

namespace platform::security {

// A fresh key certified by `issuer` (the anchor's identity, or one chained to it).
common::Result<Identity> issue_identity(const Identity& issuer, CertificateFacts facts);

struct SignOptions {
  std::string identifier;
  std::optional<Identity> identity;  // nullopt: ad hoc
  std::string entitlements;          // JSON object text, or empty
};

// Signs a single file (replacing a signature it carries) or a bundle
// directory, whose nested signed code must be signed first.
common::Status sign_code(const std::string& path, const SignOptions& options);

}  // namespace platform::security
