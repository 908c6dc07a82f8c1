#pragma once
// The shape of the platform's certificate trust settings: three domains
// (user, admin, system), each with its certificates and a per-certificate
// verdict for TLS server use. See README.md for what stands behind it here.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace platform::trust_settings {

enum class Domain { User, Admin, System };

enum class Verdict {
  TrustRoot,    // trusted as an anchor
  TrustAsRoot,  // trusted as an anchor although not self-signed
  Deny,
  Unspecified,  // the settings name the certificate but decide nothing
};

class TrustSettings {
 public:
  virtual ~TrustSettings() = default;
  // DER certificates that have settings in `domain`; nothing when the domain
  // has no trust settings at all.
  virtual common::Result<std::optional<std::vector<std::string>>> certificates(Domain domain) const = 0;
  // The verdict for TLS server use; nothing when there is no specific
  // setting (which callers count as a trusted root).
  virtual common::Result<std::optional<Verdict>> ssl_server_verdict(Domain domain, const std::string& der) const = 0;
};

// The system domain from the PEM bundle at `system_bundle`; the user and
// admin domains have no settings.
std::unique_ptr<TrustSettings> bundle_trust_settings(std::string system_bundle);

// This machine's: Debian's /etc/ssl/certs/ca-certificates.crt.
const TrustSettings& system_trust_settings();

inline constexpr const char* kDebianCaBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace platform::trust_settings
