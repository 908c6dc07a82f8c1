// The roots of both sides of an interception: the list children trust (the
// platform's roots, the proxy's startup bundles and directories, and the
// managed CA last) and the store the proxy verifies real servers against
// (the same list, never the managed CA).

#include <dirent.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/text/utf8.hpp"
#include "quillet-network-proxy/src/core/cert_builder.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet::network_proxy {
namespace {

namespace ts = platform::trust_settings;
using logging::Level;

common::Result<std::string, int> read_whole(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return ENOENT;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errno;
  std::string out;
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int err = std::ferror(f) ? EIO : 0;
  std::fclose(f);
  if (err != 0) return err;
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

struct PemBlocks {
  std::vector<std::string> certificates;  // DER of the CERTIFICATE blocks
  std::optional<std::string> error;
};

// Every block labelled CERTIFICATE, in order; other labels are passed over.
PemBlocks decode_certificate_blocks(std::string_view text) {
  PemBlocks out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) {
    out.error = "out of memory";
    return out;
  }
  ERR_clear_error();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE) out.error = openssl_error_text();
      ERR_clear_error();
      break;
    }
    if (std::string_view(name) == "CERTIFICATE") {
      out.certificates.emplace_back(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

// The certificate alone, without the trust data that OpenSSL's trusted
// certificate form appends after it: cut at the outer DER length.
std::optional<std::string> cut_to_outer_length(const std::string& der) {
  if (der.size() < 2) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(der[i]); };
  unsigned l = byte(1);
  std::uint64_t total = 0;
  if (l < 0x80) {
    total = l + 2;
  } else {
    unsigned k = l - 0x80;
    if (k == 0 || der.size() < k + 2) return std::nullopt;
    std::uint64_t content = 0;
    for (unsigned i = 0; i < k; ++i) {
      if (content > (UINT64_MAX >> 8)) return std::nullopt;
      content = (content << 8) | byte(2 + i);
    }
    if (content > UINT64_MAX - (k + 2)) return std::nullopt;
    total = content + k + 2;
  }
  if (total > der.size()) return std::nullopt;
  return der.substr(0, static_cast<std::size_t>(total));
}

bool is_openssl_hash_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (std::size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The platform's trusted roots (user over admin over system), by ascending
// DER bytes, with how many certificates or domains could not be read.
std::pair<std::vector<std::string>, std::size_t> platform_roots(const ts::TrustSettings& settings) {
  std::map<std::string, bool> verdicts;  // DER -> trusted; first domain wins
  std::size_t errors = 0;
  for (ts::Domain domain : {ts::Domain::User, ts::Domain::Admin, ts::Domain::System}) {
    auto certs = settings.certificates(domain);
    if (!certs.ok()) {
      ++errors;
      continue;
    }
    if (!certs->has_value()) continue;
    for (const auto& der : **certs) {
      auto verdict = settings.ssl_server_verdict(domain, der);
      if (!verdict.ok()) {
        ++errors;
        continue;
      }
      bool trusted =
          !verdict->has_value() || **verdict == ts::Verdict::TrustRoot || **verdict == ts::Verdict::TrustAsRoot;
      verdicts.emplace(der, trusted);
    }
  }
  std::vector<std::string> out;
  for (const auto& [der, trusted] : verdicts) {
    if (trusted) out.push_back(der);
  }
  return {std::move(out), errors};
}

std::optional<std::string> parent_dir(const std::string& path) { return lexical_parent(path); }

}  // namespace

void ensure_tls_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
      std::fputs("internal error: no process-level TLS crypto provider could be installed\n", stderr);
      std::abort();
    }
    EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    EC_GROUP* p521 = EC_GROUP_new_by_curve_name(NID_secp521r1);
    bool scheme = sha512 != nullptr && p521 != nullptr;
    EVP_MD_free(sha512);
    EC_GROUP_free(p521);
    if (!scheme) {
      std::fputs("internal error: the TLS crypto provider cannot verify ecdsa_secp521r1_sha512\n", stderr);
      std::abort();
    }
  });
}

EnvSnapshot startup_ca_dir_from_env() {
  EnvSnapshot out;
  auto take = [&](std::string_view name) {
    if (const char* value = std::getenv(std::string(name).c_str())) {
      if (utf8::valid(value)) out.emplace(std::string(name), value);
    }
  };
  for (auto name : kCaBundleVariables) take(name);
  take(kCaDirVariable);
  return out;
}

EnvSnapshot startup_ca_bundle_from_env(const EnvSnapshot& snapshot) {
  EnvSnapshot out;
  for (auto name : kCaBundleVariables) {
    if (auto it = snapshot.find(std::string(name)); it != snapshot.end()) out.insert(*it);
  }
  return out;
}

DirectoryCertificates load_certificate_directory(const std::string& dir) {
  DirectoryCertificates out;
  DIR* d = dir.empty() || dir.find('\0') != std::string::npos ? nullptr : ::opendir(dir.c_str());
  if (d == nullptr) {
    out.errors = 1;
    return out;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    if (is_openssl_hash_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto bytes = read_whole(dir + "/" + name);
    if (!bytes.ok()) {
      ++out.errors;
      continue;
    }
    auto blocks = decode_certificate_blocks(*bytes);
    if (blocks.error) {
      ++out.errors;
      continue;
    }
    for (auto& der : blocks.certificates) out.der.push_back(std::move(der));
  }
  return out;
}

common::Result<std::vector<std::string>> build_trust_bundle(const std::string& ca_cert_path,
                                                            const EnvSnapshot& ca_variables,
                                                            const std::optional<std::string>& ssl_cert_dir,
                                                            const ts::TrustSettings* platform) {
  if (platform == nullptr) platform = &ts::system_trust_settings();
  auto ca_pem = read_whole(ca_cert_path);
  if (!ca_pem.ok()) {
    return common::Error(fmt::format("failed to read managed MITM CA certificate: {}", os_error_text(ca_pem.error())));
  }
  auto ca_blocks = decode_certificate_blocks(*ca_pem);
  if (ca_blocks.certificates.empty()) {
    return common::Error(ca_blocks.error.value_or("no certificate found"))
        .context("failed to parse managed MITM CA certificate");
  }
  const std::string ca_der = ca_blocks.certificates.front();
  const std::string ca_dir = parent_dir(ca_cert_path).value_or("");

  std::vector<std::string> list;
  auto [roots, root_errors] = platform_roots(*platform);
  list = std::move(roots);
  if (root_errors > 0) {
    logging::emit({Level::Warn,
                   std::string(kCertsTarget),
                   "encountered errors while loading native root certificates for MITM trust bundle",
                   {{"native_root_error_count", static_cast<std::uint64_t>(root_errors)}}});
  }

  std::set<std::string> processed;  // lexically normal, so equal text = equal components
  for (auto name : kCaBundleVariables) {
    auto it = ca_variables.find(std::string(name));
    if (it == ca_variables.end()) continue;
    const std::string& path = it->second;
    if (paths_equal(path, ca_cert_path)) continue;
    if (is_managed_artifact(path, ca_dir, "ca-bundle")) continue;
    if (auto parent = parent_dir(path); parent && paths_equal(*parent, ca_dir)) {
      std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);
      if (utf8::valid(file) && file.starts_with("ca-bundle") && file.ends_with(".pem") && !ca_pem->empty()) {
        auto bytes = read_whole(path);
        if (bytes.ok() && bytes->find(*ca_pem) != std::string::npos) continue;
      }
    }
    if (!processed.insert(lexically_normalize(path)).second) continue;

    auto bytes = read_whole(path);
    if (!bytes.ok()) {
      return common::Error(os_error_text(bytes.error()))
          .context(fmt::format("failed to read startup CA bundle: {}", path));
    }
    std::string text = utf8::decode_lossy(*bytes);
    bool trusted_form = text.find("TRUSTED CERTIFICATE") != std::string::npos;
    replace_all(text, "BEGIN TRUSTED CERTIFICATE", "BEGIN CERTIFICATE");
    replace_all(text, "END TRUSTED CERTIFICATE", "END CERTIFICATE");
    auto blocks = decode_certificate_blocks(text);
    if (blocks.error) {
      return common::Error(*blocks.error).context(fmt::format("failed to parse startup CA bundle: {}", path));
    }
    if (blocks.certificates.empty()) {
      return common::Error(fmt::format("startup CA bundle contained no certificates: {}", path));
    }
    for (auto& der : blocks.certificates) {
      if (trusted_form) {
        auto cut = cut_to_outer_length(der);
        if (!cut) {
          return common::Error(fmt::format("startup CA bundle contained an invalid trusted certificate: {}", path));
        }
        der = std::move(*cut);
      }
      list.push_back(std::move(der));
    }
  }

  if (ssl_cert_dir) {
    std::size_t start = 0;
    while (true) {
      std::size_t colon = ssl_cert_dir->find(':', start);
      std::string dir = ssl_cert_dir->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (processed.insert(lexically_normalize(dir)).second) {
        auto loaded = load_certificate_directory(dir);
        for (auto& der : loaded.der) list.push_back(std::move(der));
        if (loaded.errors > 0) {
          logging::emit({Level::Warn,
                         std::string(kCertsTarget),
                         "encountered errors while loading startup CA directory",
                         {{"ca_path", dir}, {"ca_error_count", static_cast<std::uint64_t>(loaded.errors)}}});
        }
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }

  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& der : list) {
    if (der == ca_der) continue;
    if (!seen.insert(der).second) continue;
    out.push_back(std::move(der));
  }
  return out;
}

std::string trust_bundle_text(const std::vector<std::string>& der_certs, std::string_view ca_pem) {
  std::string text;
  for (const auto& der : der_certs) text += der_to_pem(der);
  if (text.empty() || text.back() != '\n') text += '\n';
  text += ca_pem;
  if (text.back() != '\n') text += '\n';
  return text;
}

UpstreamRoots build_upstream_roots(const std::vector<std::string>& der_certs) {
  UpstreamRoots roots;
  std::uint64_t ignored = 0;
  for (const auto& der : der_certs) {
    X509Ptr cert = der_to_x509(der);
    EVP_PKEY* key = cert ? X509_get_pubkey(cert.get()) : nullptr;
    if (key == nullptr) {
      ERR_clear_error();
      ++ignored;
      continue;
    }
    EVP_PKEY_free(key);
    roots.der.push_back(der);
    roots.pem += der_to_pem(der);
  }
  if (ignored > 0) {
    logging::emit({Level::Warn,
                   std::string(kCertsTarget),
                   "ignored invalid platform or startup roots for MITM upstream TLS",
                   {{"ignored_root_count", ignored}}});
  }
  return roots;
}

common::Result<std::shared_ptr<const MitmState>> mitm_upstream_root_store(bool allow_upstream_proxy,
                                                                          const ts::TrustSettings* platform) {
  ensure_tls_crypto_provider();
  auto ca = managed_mitm_ca_dir();
  if (!ca.ok()) return ca.error();
  auto snapshot = startup_ca_dir_from_env();
  auto variables = startup_ca_bundle_from_env(snapshot);
  std::optional<std::string> dir;
  if (auto it = snapshot.find(std::string(kCaDirVariable)); it != snapshot.end()) dir = it->second;
  auto list = build_trust_bundle((*ca)->cert_path(), variables, dir, platform);
  if (!list.ok()) return list.error();
  auto state = std::make_shared<MitmState>();
  state->max_body_bytes = kMitmMaxBodyBytes;
  state->ca = *ca;
  state->upstream_roots = std::make_shared<const UpstreamRoots>(build_upstream_roots(*list));
  state->allow_upstream_proxy = allow_upstream_proxy;
  state->inspect = false;
  return std::shared_ptr<const MitmState>(std::move(state));
}

common::Result<std::shared_ptr<const MitmState>> mitm_upstream_root_store(bool allow_upstream_proxy) {
  return mitm_upstream_root_store(allow_upstream_proxy, nullptr);
}

}  // namespace quillet::network_proxy
