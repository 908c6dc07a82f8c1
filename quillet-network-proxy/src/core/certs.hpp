#pragma once
// The process-local interception authority and the files it publishes under
// QUILLET_HOME/proxy: its certificate, the children's trust bundles, the
// leases that keep another process from pruning what is in use, and the
// atomic writer every one of those files goes through. The key of the
// authority exists in memory only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error/error.hpp"
#include "platform/trust_settings/trust_settings.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kCertsTarget = "quillet_network_proxy::certs";

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;

// An open file on which whole-file advisory locks (flock) are taken. flock,
// not fcntl: a process drops every fcntl lock of a file when it closes any
// descriptor of it, which would release our own lease during pruning.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Blocking; 0 or the errno of the failure.
  int lock_exclusive();
  int lock_shared();
  // Non-blocking; 0, EWOULDBLOCK when someone else holds a lock, or errno.
  int try_lock_exclusive();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The authority of one process and CA directory. Read-only once made.
class ManagedMitmCa {
 public:
  ManagedMitmCa(PKeyPtr key, X509Ptr cert, std::string cert_path, LockFile lease)
      : key_(std::move(key)), cert_(std::move(cert)), cert_path_(std::move(cert_path)), lease_(std::move(lease)) {}

  // The signing key of every leaf.
  EVP_PKEY* key() const { return key_.get(); }
  // The certificate as parsed back from the file: leaves take their issuer
  // name from it.
  X509* certificate() const { return cert_.get(); }
  const std::string& cert_path() const { return cert_path_; }

 private:
  PKeyPtr key_;
  X509Ptr cert_;
  std::string cert_path_;
  LockFile lease_;
};

// The CA of QUILLET_HOME/proxy, made on first use and kept for the life of
// the process; every caller gets the same one.
common::Result<std::shared_ptr<const ManagedMitmCa>> managed_mitm_ca_dir();

// A new CA in `ca_dir` (absolute): certificate written, leased, stale
// artifacts of other processes pruned.
common::Result<std::shared_ptr<const ManagedMitmCa>> create_managed_mitm_ca(const std::string& ca_dir);

common::Result<LockFile> open_lock_file(const std::string& path);
// "dir/.name.lock" beside "dir/name"; nothing when the path ends in no
// plain name.
std::optional<std::string> managed_artifact_lease_path(std::string_view artifact);
// `prefix` is "ca" or "ca-bundle".
bool is_managed_artifact(std::string_view path, std::string_view ca_dir, std::string_view prefix);
std::vector<std::string> list_managed_artifacts(std::string_view ca_dir, std::string_view prefix);
// Only while holding the artifacts lock.
void prune_managed_ca_artifacts(std::string_view ca_dir);
common::Status write_file_atomically(const std::string& path, std::string_view bytes);

// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view bytes);
// RFC 7468 PEM of one DER certificate: 64-character lines, LF line ends.
std::string der_to_pem(std::string_view der);

// Trust bundle and upstream roots.

// The eleven CA bundle variables, in the order they are read and set.
inline constexpr std::string_view kCaBundleVariables[] = {
    "QUILLET_CA_CERTIFICATE", "SSL_CERT_FILE",     "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
    "NODE_EXTRA_CA_CERTS",    "GIT_SSL_CAINFO",    "CARGO_HTTP_CAINFO",  "PIP_CERT",
    "BUNDLE_SSL_CA_CERT",     "npm_config_cafile", "NPM_CONFIG_CAFILE"};
inline constexpr std::string_view kCaDirVariable = "SSL_CERT_DIR";

using EnvSnapshot = std::map<std::string, std::string>;

// Stops the process when the TLS library lacks what interception needs.
void ensure_tls_crypto_provider();
// The eleven bundle variables and SSL_CERT_DIR as set now (UTF-8 values only).
EnvSnapshot startup_ca_dir_from_env();
// The eleven bundle variables of a snapshot.
EnvSnapshot startup_ca_bundle_from_env(const EnvSnapshot& snapshot);

// DER certificates of the OpenSSL hash-named files (xxxxxxxx.N) of a
// certificate directory, with how many files or the directory itself could
// not be read.
struct DirectoryCertificates {
  std::vector<std::string> der;
  std::size_t errors = 0;
};
DirectoryCertificates load_certificate_directory(const std::string& dir);

// Platform roots, startup bundles and startup directories, deduplicated,
// without the managed CA. `platform` defaults to this machine's trust settings.
common::Result<std::vector<std::string>> build_trust_bundle(
    const std::string& ca_cert_path, const EnvSnapshot& ca_variables, const std::optional<std::string>& ssl_cert_dir,
    const platform::trust_settings::TrustSettings* platform = nullptr);

// The list as PEM blocks followed by the CA certificate text, line feeds
// between and at the end.
std::string trust_bundle_text(const std::vector<std::string>& der_certs, std::string_view ca_pem);

// The trust anchors for TLS towards real servers during interception.
struct UpstreamRoots {
  std::vector<std::string> der;
  std::string pem;
};

// The whole interception state (CA, upstream roots from the bundle list)
// against given platform trust settings; the one-argument form in mitm.hpp
// uses this machine's.
common::Result<std::shared_ptr<const MitmState>> mitm_upstream_root_store(
    bool allow_upstream_proxy, const platform::trust_settings::TrustSettings* platform);

// A root store from a list; counts (and logs) the certificates that parse
// as no trust anchor.
UpstreamRoots build_upstream_roots(const std::vector<std::string>& der_certs);

}  // namespace quillet::network_proxy
