#pragma once
// The part of the configuration that child processes see: the unix socket
// allow list and the local-binding switches for the sandbox profile, and,
// with interception on, the trust bundle children are pointed at.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "quillet-network-proxy/src/core/certs.hpp"
#include "quillet-network-proxy/src/core/config.hpp"

namespace quillet::network_proxy {

struct ChildTrustBundle {
  std::string path;
  std::map<std::string, std::string> startup_ca_values;
};

struct NetworkProxyRuntimeSettings {
  std::optional<ChildTrustBundle> child_trust_bundle;
  std::shared_ptr<const std::vector<std::string>> allow_unix_sockets =
      std::make_shared<const std::vector<std::string>>();
  bool allow_local_binding = false;
  bool dangerously_allow_all_unix_sockets = false;

  static common::Result<NetworkProxyRuntimeSettings> from_config(const NetworkProxyConfig& config);
};

// What the trust bundle is made of; the interception layer supplies the
// managed certificate authority and the system roots.
struct TrustBundleSources {
  // Path of the managed CA certificate file.
  std::function<common::Result<std::string>()> managed_ca_cert_path;
  // DER certificates for the bundle, without the managed CA certificate.
  std::function<common::Result<std::vector<std::string>>(const std::string& managed_ca_cert_path,
                                                         const std::map<std::string, std::string>& startup,
                                                         const std::optional<std::string>& ssl_cert_dir)>
      build_trust_bundle;
  std::function<common::Status(const std::string& path, std::string_view bytes)> write_file_atomically;
};

// The sources used by `from_config`; replaceable for the interception layer
// and for tests.
TrustBundleSources& trust_bundle_sources();

// "ca-bundle-<sha256 hex>.pem"
std::string trust_bundle_file_name(std::string_view content);

}  // namespace quillet::network_proxy
