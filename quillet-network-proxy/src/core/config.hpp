#pragma once
// The proxy's configuration record: plain data, owned by value, deep-copied
// on copy. The `network.*` keys named in error messages are its field names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/error/error.hpp"
#include "common/json/value.hpp"

namespace quillet::network_proxy {

enum class NetworkMode : std::uint8_t { Limited = 0, Full = 1 };
std::string_view to_string(NetworkMode mode);   // "limited", "full"
std::string_view debug_name(NetworkMode mode);  // "Limited", "Full"

// Ordered by value: when one pattern carries both, Deny wins.
enum class NetworkDomainPermission : std::uint8_t { None = 0, Allow = 1, Deny = 2 };

struct NetworkDomainPermissionEntry {
  std::string pattern;  // byte for byte as configured
  NetworkDomainPermission permission = NetworkDomainPermission::Allow;
  bool operator==(const NetworkDomainPermissionEntry&) const = default;
};

struct NetworkDomainPermissions {
  std::vector<NetworkDomainPermissionEntry> entries;
  // One entry per distinct pattern, first-seen order, greatest permission.
  std::vector<NetworkDomainPermissionEntry> effective_entries() const;
};

// 0 allows; every other value is ignored by all readers.
using UnixSocketPermission = std::uint8_t;
inline constexpr UnixSocketPermission kUnixSocketAllow = 0;

struct InjectedHeaderConfig {
  std::string name;
  std::optional<std::string> secret_env_var;
  std::optional<std::string> secret_file;
  std::optional<std::string> prefix;
};

struct MitmHookMatchConfig {
  std::vector<std::string> methods;
  std::vector<std::string> path_prefixes;
  std::map<std::string, std::vector<std::string>> headers;
  std::map<std::string, std::vector<std::string>> query;
  std::optional<json::Value> body;  // reserved: must be absent
};

struct MitmHookActionsConfig {
  std::vector<std::string> strip_request_headers;
  std::vector<InjectedHeaderConfig> inject_request_headers;
};

struct MitmHookConfig {
  std::string host;
  MitmHookMatchConfig match;
  MitmHookActionsConfig actions;
};

struct NetworkProxyConfig {
  bool enabled = false;
  std::string proxy_url = "http://127.0.0.1:3128";
  bool enable_socks5 = true;
  std::string socks_url = "http://127.0.0.1:8081";
  bool enable_socks5_udp = true;
  std::vector<std::uint16_t> socks5_udp_relay_ports;
  bool allow_upstream_proxy = true;
  bool dangerously_allow_non_loopback_proxy = false;
  bool dangerously_allow_all_unix_sockets = false;
  NetworkMode mode = NetworkMode::Full;
  std::optional<NetworkDomainPermissions> domains;
  std::optional<std::map<std::string, UnixSocketPermission>> allow_unix_sockets_map;
  bool allow_local_binding = false;
  bool mitm = false;
  bool credential_broker = false;
  std::optional<std::string> varnoa_api_host;
  bool credential_broker_plain_http = false;
  std::vector<MitmHookConfig> mitm_hooks;

  // Patterns whose effective permission is `permission`; absent rather than empty.
  std::optional<std::vector<std::string>> domain_entries(NetworkDomainPermission permission) const;
  // Allowed unix socket paths, ascending byte order.
  std::vector<std::string> allow_unix_sockets() const;
};

// Replaces every entry of `permission` by `patterns` (duplicates dropped).
void set_domain_entries(NetworkProxyConfig& config, const std::vector<std::string>& patterns,
                        NetworkDomainPermission permission);

class ValidatedUnixSocketPath {
 public:
  static common::Result<ValidatedUnixSocketPath> parse(std::string_view path);
  const std::string& path() const { return path_; }
  bool operator==(const ValidatedUnixSocketPath&) const = default;

 private:
  std::string path_;
};

common::Status validate_unix_socket_allowlist(const NetworkProxyConfig& config);

// Listen addresses.

using SocketAddr = boost::asio::ip::tcp::endpoint;
// "127.0.0.1:3128", "[::1]:8080".
std::string format_socket_addr(const SocketAddr& addr);
// A connection's peer for log lines and records; nothing when it is unknown.
std::optional<std::string> format_peer(const std::optional<SocketAddr>& peer);

struct RuntimeConfig {
  SocketAddr http_addr;
  SocketAddr socks_addr;
};

common::Result<RuntimeConfig> resolve_runtime(const NetworkProxyConfig& config);
common::Result<SocketAddr> parse_proxy_address(std::string_view text, std::uint16_t default_port);
std::pair<SocketAddr, SocketAddr> clamp_bind_addrs(const SocketAddr& http, const SocketAddr& socks,
                                                   const NetworkProxyConfig& config);
SocketAddr clamp_non_loopback(const SocketAddr& addr, bool allow_non_loopback, std::string_view label);

}  // namespace quillet::network_proxy
