#pragma once
// X.509 certificates as the interception authority issues them: ECDSA P-256
// keys, SHA-256 signatures, a serial derived from the public key, validity
// from 1975 to 4096, and either the authority's own extensions or a server
// leaf's. Plus the OpenSSL glue the certificate code shares.

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"

namespace quillet::network_proxy {

// The last OpenSSL error of this thread as text (queue cleared).
std::string openssl_error_text();

// The one subject alternative name of a leaf.
struct AltName {
  enum class Kind { Dns, Ip } kind = Kind::Dns;
  std::string value;  // the DNS name, or the address bytes (4 or 16)
};

struct CertificateSpec {
  EVP_PKEY* subject_key = nullptr;  // its public half is certified
  EVP_PKEY* signing_key = nullptr;
  X509* issuer = nullptr;  // nullptr: self-signed
  std::string common_name;
  std::optional<AltName> alt_name;
  bool ca = false;
};

common::Result<X509Ptr> build_certificate(const CertificateSpec& spec);

// The serial every certificate here carries: the first 20 bytes of the
// SHA-256 of the uncompressed public point, top bit cleared.
common::Result<std::string> serial_for_key(EVP_PKEY* key);

std::string x509_to_pem(X509* cert);
std::string x509_to_der(X509* cert);
// The first certificate of a PEM text; null on failure (error queue set).
X509Ptr pem_to_x509(std::string_view pem);
X509Ptr der_to_x509(std::string_view der);

// Seconds since the epoch of a calendar date at midnight UTC.
std::int64_t unix_time_of_date(std::int64_t year, unsigned month, unsigned day);

}  // namespace quillet::network_proxy
