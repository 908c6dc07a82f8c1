#include "platform/trust_settings/trust_settings.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

namespace platform::trust_settings {
namespace {

// Every certificate block of a PEM text, as DER.
common::Result<std::vector<std::string>> read_pem_certificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return common::Error("out of memory");
  std::vector<std::string> out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  BIO_free(bio);
  if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
    return common::Error("malformed certificate in " + path);
  }
  return out;
}

class BundleTrustSettings : public TrustSettings {
 public:
  explicit BundleTrustSettings(std::string path) : path_(std::move(path)) {}

  common::Result<std::optional<std::vector<std::string>>> certificates(Domain domain) const override {
    if (domain != Domain::System) return std::optional<std::vector<std::string>>();
    auto certs = read_pem_certificates(path_);
    if (!certs.ok()) return certs.error();
    return std::optional<std::vector<std::string>>(std::move(*certs));
  }

  // Debian's store has no per-certificate settings: every certificate in it
  // is a root for every purpose.
  common::Result<std::optional<Verdict>> ssl_server_verdict(Domain, const std::string&) const override {
    return std::optional<Verdict>();
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<TrustSettings> bundle_trust_settings(std::string system_bundle) {
  return std::make_unique<BundleTrustSettings>(std::move(system_bundle));
}

const TrustSettings& system_trust_settings() {
  static const auto* settings = bundle_trust_settings(kDebianCaBundle).release();
  return *settings;
}

}  // namespace platform::trust_settings
