#include "quillet-network-proxy/src/core/config.hpp"

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/text/unicode_space.hpp"
#include "common/url/url.hpp"
#include "quillet-network-proxy/src/core/policy.hpp"
#include "quillet-utils-absolute-path/absolute_path.hpp"

namespace quillet::network_proxy {
namespace {
constexpr std::string_view kConfigTarget = "quillet_network_proxy::config";
}

std::string_view to_string(NetworkMode mode) { return mode == NetworkMode::Limited ? "limited" : "full"; }

std::string_view debug_name(NetworkMode mode) { return mode == NetworkMode::Limited ? "Limited" : "Full"; }

std::vector<NetworkDomainPermissionEntry> NetworkDomainPermissions::effective_entries() const {
  std::vector<NetworkDomainPermissionEntry> out;
  for (const auto& e : entries) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& seen) { return seen.pattern == e.pattern; });
    if (it == out.end()) {
      out.push_back(e);
    } else if (e.permission > it->permission) {
      it->permission = e.permission;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> NetworkProxyConfig::domain_entries(NetworkDomainPermission permission) const {
  if (!domains) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : domains->effective_entries()) {
    if (e.permission == permission) out.push_back(std::move(e.pattern));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> NetworkProxyConfig::allow_unix_sockets() const {
  std::vector<std::string> out;
  if (!allow_unix_sockets_map) return out;
  for (const auto& [path, permission] : *allow_unix_sockets_map) {
    if (permission == kUnixSocketAllow) out.push_back(path);
  }
  return out;
}

void set_domain_entries(NetworkProxyConfig& config, const std::vector<std::string>& patterns,
                        NetworkDomainPermission permission) {
  std::vector<NetworkDomainPermissionEntry> entries;
  if (config.domains) entries = std::move(config.domains->entries);
  std::erase_if(entries, [&](const auto& e) { return e.permission == permission; });
  for (const auto& p : patterns) {
    const bool present = std::any_of(entries.begin(), entries.end(),
                                     [&](const auto& e) { return e.permission == permission && e.pattern == p; });
    if (!present) entries.push_back({p, permission});
  }
  if (entries.empty()) {
    config.domains.reset();
  } else {
    config.domains = NetworkDomainPermissions{std::move(entries)};
  }
}

common::Result<ValidatedUnixSocketPath> ValidatedUnixSocketPath::parse(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return common::Error(fmt::format("expected an absolute path, got {}", path));
  }
  auto absolute = quillet::absolutize(quillet::AbsolutePathBuf::maybe_expand_home_directory(path));
  if (!absolute) {
    return std::move(absolute).error().context(fmt::format("failed to normalize unix socket path {}", path));
  }
  ValidatedUnixSocketPath v;
  v.path_ = std::move(*absolute);
  return v;
}

common::Status validate_unix_socket_allowlist(const NetworkProxyConfig& config) {
  const auto paths = config.allow_unix_sockets();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto parsed = ValidatedUnixSocketPath::parse(paths[i]);
    if (!parsed) { return std::move(parsed).error().context(fmt::format("invalid network.allow_unix_sockets[{}]", i)); }
  }
  return {};
}

std::optional<std::string> format_peer(const std::optional<SocketAddr>& peer) {
  if (!peer) return std::nullopt;
  return format_socket_addr(*peer);
}

std::string format_socket_addr(const SocketAddr& addr) {
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  // Digits straight from the bytes: the address's own text form goes through
  // inet_ntop and sprintf, for every request's log lines.
  const auto b = addr.address().to_v4().to_bytes();
  return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], addr.port());
}

namespace {

bool is_loopback_addr(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Decimal with an optional '+'; anything unusable gives the default.
std::uint16_t parse_port_or(std::string_view text, std::uint16_t fallback) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

std::string_view trim_ascii_and_unicode(std::string_view s) { return unicode_space::trim(s); }

SocketAddr resolve_without_lookup(std::string_view host, std::uint16_t port) {
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return {boost::asio::ip::address_v4::loopback(), port};
  if (auto ip = parse_ip_literal(host)) return {*ip, port};
  return {boost::asio::ip::address_v4::loopback(), port};
}

common::Error missing_host(std::string_view text) {
  return common::Error(fmt::format("missing host in network proxy address: {}", logging::redact_url(text)));
}

}  // namespace

common::Result<SocketAddr> parse_proxy_address(std::string_view text, std::uint16_t default_port) {
  const std::string_view trimmed = trim_ascii_and_unicode(text);
  if (trimmed.empty()) return missing_host(text);

  if (parse_ipv6_literal(trimmed)) return resolve_without_lookup(trimmed, default_port);

  const std::string candidate =
      trimmed.find("://") != std::string_view::npos ? std::string(trimmed) : "http://" + std::string(trimmed);
  if (auto u = url::parse(candidate); u && u->host) {
    std::string_view host = *u->host;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (host.empty()) return missing_host(text);
    return resolve_without_lookup(host, u->port.value_or(default_port));
  }

  std::string_view rest = trimmed;
  if (const auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return missing_host(trimmed);

  std::string_view host;
  std::uint16_t port = default_port;
  const auto close = rest.find(']');
  if (rest.front() == '[' && close != std::string_view::npos) {
    host = rest.substr(1, close - 1);
    if (host.empty()) return missing_host(trimmed);
    if (close + 1 < rest.size() && rest[close + 1] == ':' && close + 2 < rest.size()) {
      port = parse_port_or(rest.substr(close + 2), default_port);
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    const auto colon = rest.find(':');
    if (colon == 0) return missing_host(trimmed);
    host = rest.substr(0, colon);
    port = parse_port_or(rest.substr(colon + 1), default_port);
  } else {
    host = rest;
  }
  return resolve_without_lookup(host, port);
}

SocketAddr clamp_non_loopback(const SocketAddr& addr, bool allow_non_loopback, std::string_view label) {
  if (is_loopback_addr(addr.address())) return addr;
  if (allow_non_loopback) {
    logging::logf(logging::Level::Warn, kConfigTarget, "DANGEROUS: {} listening on non-loopback address {}", label,
                  format_socket_addr(addr));
    return addr;
  }
  logging::logf(logging::Level::Warn, kConfigTarget,
                "{} requested non-loopback bind ({}); clamping to 127.0.0.1:{} (set {} to override)", label,
                format_socket_addr(addr), addr.port(), "dangerously_allow_non_loopback_proxy");
  return {boost::asio::ip::address_v4::loopback(), addr.port()};
}

std::pair<SocketAddr, SocketAddr> clamp_bind_addrs(const SocketAddr& http, const SocketAddr& socks,
                                                   const NetworkProxyConfig& config) {
  const bool allow = config.dangerously_allow_non_loopback_proxy;
  SocketAddr h = clamp_non_loopback(http, allow, "HTTP proxy");
  SocketAddr s = clamp_non_loopback(socks, allow, "SOCKS5 proxy");
  const bool unix_sockets = !config.allow_unix_sockets().empty() || config.dangerously_allow_all_unix_sockets;
  if (!unix_sockets) return {h, s};
  if (allow && !is_loopback_addr(h.address())) {
    logging::log(logging::Level::Warn, kConfigTarget,
                 "unix socket proxying is enabled; ignoring dangerously_allow_non_loopback_proxy and "
                 "clamping HTTP proxy to loopback");
  }
  if (allow && !is_loopback_addr(s.address())) {
    logging::log(logging::Level::Warn, kConfigTarget,
                 "unix socket proxying is enabled; ignoring dangerously_allow_non_loopback_proxy and "
                 "clamping SOCKS5 proxy to loopback");
  }
  return {{boost::asio::ip::address_v4::loopback(), h.port()}, {boost::asio::ip::address_v4::loopback(), s.port()}};
}

common::Result<RuntimeConfig> resolve_runtime(const NetworkProxyConfig& config) {
  if (auto st = validate_unix_socket_allowlist(config); !st) return std::move(st).error();
  // The configured text may be a URL with credentials or a query; neither
  // belongs in an error that ends up in a log.
  auto http = parse_proxy_address(config.proxy_url, 3128);
  if (!http) {
    return std::move(http).error().context(
        fmt::format("invalid network.proxy_url: {}", logging::redact_url(config.proxy_url)));
  }
  auto socks = parse_proxy_address(config.socks_url, 8081);
  if (!socks) {
    return std::move(socks).error().context(
        fmt::format("invalid network.socks_url: {}", logging::redact_url(config.socks_url)));
  }
  auto [h, s] = clamp_bind_addrs(*http, *socks, config);
  return RuntimeConfig{h, s};
}

}  // namespace quillet::network_proxy
