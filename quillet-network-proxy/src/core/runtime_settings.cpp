#include "quillet-network-proxy/src/core/runtime_settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/text/utf8.hpp"

namespace quillet::network_proxy {

namespace fs = std::filesystem;

TrustBundleSources& trust_bundle_sources() {
  static TrustBundleSources sources{
      []() -> common::Result<std::string> {
        auto ca = managed_mitm_ca_dir();
        if (!ca) return std::move(ca).error();
        return (*ca)->cert_path();
      },
      [](const std::string& path, const std::map<std::string, std::string>& startup,
         const std::optional<std::string>& dir) { return build_trust_bundle(path, startup, dir); },
      [](const std::string& path, std::string_view bytes) { return write_file_atomically(path, bytes); }};
  return sources;
}

std::string trust_bundle_file_name(std::string_view content) {
  return fmt::format("ca-bundle-{}.pem", sha256_hex(content));
}

common::Result<NetworkProxyRuntimeSettings> NetworkProxyRuntimeSettings::from_config(const NetworkProxyConfig& config) {
  NetworkProxyRuntimeSettings settings;
  if (config.mitm) {
    const auto& sources = trust_bundle_sources();
    const auto captured = startup_ca_dir_from_env();
    auto ca_path = sources.managed_ca_cert_path();
    if (!ca_path) return std::move(ca_path).error();
    auto startup = startup_ca_bundle_from_env(captured);
    std::optional<std::string> cert_dir;
    if (auto it = captured.find("SSL_CERT_DIR"); it != captured.end() && !it->second.empty()) { cert_dir = it->second; }
    auto certs = sources.build_trust_bundle(*ca_path, startup, cert_dir);
    if (!certs) return std::move(certs).error();
    std::ifstream in(*ca_path, std::ios::binary);
    std::stringstream ca_text;
    if (in) ca_text << in.rdbuf();
    if (!in || !utf8::valid(ca_text.str())) {
      return common::Error("could not read the file as UTF-8 text")
          .context(fmt::format("failed to read CA bundle {}", *ca_path));
    }
    const std::string text = trust_bundle_text(*certs, ca_text.str());
    const fs::path dir = fs::path(*ca_path).parent_path();
    if (dir.empty()) return common::Error("managed MITM CA cert path is missing a parent");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return common::Error(ec.message()).context(fmt::format("failed to create {}", dir.string()));
    const std::string path = (dir / trust_bundle_file_name(text)).string();
    if (auto st = sources.write_file_atomically(path, text); !st) {
      return std::move(st).error().context(fmt::format("failed to persist managed MITM CA trust bundle {}", path));
    }
    settings.child_trust_bundle = ChildTrustBundle{path, std::move(startup)};
  }
  settings.allow_unix_sockets = std::make_shared<const std::vector<std::string>>(config.allow_unix_sockets());
  settings.allow_local_binding = config.allow_local_binding;
  settings.dangerously_allow_all_unix_sockets = config.dangerously_allow_all_unix_sockets;
  return settings;
}

}  // namespace quillet::network_proxy
