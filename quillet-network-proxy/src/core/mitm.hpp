#pragma once
// The interception state of one configuration: the managed certificate
// authority, the roots for TLS towards real servers, and the body-inspection
// settings. Built exactly when `network.mitm` is on, never changed after,
// shared by the configuration state and every intercepted connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "common/error/error.hpp"

namespace quillet::network_proxy {

class ManagedMitmCa;
struct UpstreamRoots;

inline constexpr std::uint64_t kMitmMaxBodyBytes = 4096;

// A TLS server configuration for one intercepted connection: one leaf for
// the target host, TLS 1.2 and 1.3, ALPN "h2" then "http/1.1".
using TlsServerConfig = std::shared_ptr<SSL_CTX>;

struct MitmState {
  std::uint64_t max_body_bytes = kMitmMaxBodyBytes;
  std::shared_ptr<const ManagedMitmCa> ca;
  std::shared_ptr<const UpstreamRoots> upstream_roots;
  bool allow_upstream_proxy = true;
  bool inspect = false;

  // "MitmState { inspect: false, max_body_bytes: 4096, .. }": never the CA
  // or the roots.
  std::string debug_string() const;

  // A fresh key, a leaf for `host` (already normalised) signed by the CA,
  // and the server configuration presenting it. Nothing is cached.
  static common::Result<TlsServerConfig> tls_acceptor_data_for_host(const std::shared_ptr<const MitmState>& state,
                                                                    std::string_view host);
};

// Builds the interception state for a configuration with `network.mitm` on;
// gets the configuration's `allow_upstream_proxy`.
using MitmStateBuilder = std::function<common::Result<std::shared_ptr<const MitmState>>(bool allow_upstream_proxy)>;

// The builder used when none is given: this process's managed CA and the
// upstream roots from this machine's trust settings and startup variables.
common::Result<std::shared_ptr<const MitmState>> mitm_upstream_root_store(bool allow_upstream_proxy);

}  // namespace quillet::network_proxy
