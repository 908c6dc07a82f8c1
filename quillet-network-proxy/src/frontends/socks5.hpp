#pragma once
// The SOCKS5 front end. Each connection is attributed, negotiates "no
// authentication" (the only method offered), and sends one request:
// CONNECT is admitted by the host policy, dialled through the
// policy-checking connector, answered and relayed; UDP ASSOCIATE gets a
// relay that puts every datagram the client sends through the same policy
// and passes back only what the parties it reached answer; BIND and
// anything else is answered as unsupported.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/frontends/attribution.hpp"
#include "quillet-network-proxy/src/frontends/listeners.hpp"
#include "quillet-network-proxy/src/frontends/socks5_wire.hpp"
#include "quillet-network-proxy/src/interception/mitm_serve.hpp"
#include "quillet-network-proxy/src/transport/requests_in_work.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kSocks5Target = "quillet_network_proxy::socks5";

inline constexpr std::chrono::seconds kSocks5ConnectTimeout{60};
inline constexpr std::size_t kSocks5UdpBufferSize = 2048;

// The UDP associations each execution holds on one listener.
class UdpAssociationCounts;

// What one SOCKS5 listener serves with.
struct Socks5ServiceSettings {
  NetworkProxyState state;
  std::shared_ptr<NetworkPolicyDecider> decider;
  std::optional<std::string> environment;
  bool enable_udp = false;
  // The limit on admitting and dialling one CONNECT; none: no limit.
  std::optional<std::chrono::steady_clock::duration> connect_timeout = kSocks5ConnectTimeout;
  // The attribution frame; the greeting and the request together.
  ClientDeadlines deadlines;
  UdpAssociationLimits udp_limits;
  // Shared by the listener's connections; made by `socks5_proxy_service`.
  std::shared_ptr<UdpAssociationCounts> udp_held;
};

ConnectionService socks5_proxy_service(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> decider,
                                       std::optional<std::string> environment, bool enable_udp);
ConnectionService socks5_proxy_service(Socks5ServiceSettings settings);

// One CONNECT as the client asked for it, with its connection's context.
struct Socks5ConnectRequest {
  std::string host;  // a name as sent, or an IP address (IPv6 without brackets)
  std::uint16_t port = 0;
  ConnectionContext context;
};

enum class MitmMode : std::uint8_t { Disabled = 0, Enabled = 1, DetectTls = 2 };
std::string_view debug_name(MitmMode mode);  // "Disabled", "Enabled", "DetectTls"

struct Socks5Direct {
  boost::asio::ip::tcp::socket upstream;
  RequestSlot place;  // the tunnel's, charged to its client
};
struct Socks5Intercept {
  ProxyTarget target;
  std::shared_ptr<const MitmState> mitm;
  NetworkMode mode = NetworkMode::Full;
};
struct Socks5DetectTls {
  ProxyTarget target;
  std::shared_ptr<const MitmState> mitm;
  std::shared_ptr<const NetworkProxyState> state;
  NetworkMode mode = NetworkMode::Full;
};
using Socks5TcpConnection = std::variant<Socks5Direct, Socks5Intercept, Socks5DetectTls>;

struct Socks5Established {
  Socks5ConnectRequest request;
  Socks5TcpConnection connection;
};

// Admits one CONNECT and, unless it is to be intercepted, dials it. Every
// refusal is recorded, logged and returned with the kind permission denied.
boost::asio::awaitable<common::Result<Socks5Established, IoError>> handle_socks5_tcp(
    Socks5ConnectRequest request, std::optional<std::string> environment, NetworkProxyState state,
    std::shared_ptr<NetworkPolicyDecider> decider);

// Carries an admitted connection after the success reply: bytes both ways
// for a direct dial, the interception layer otherwise (for DetectTls only
// when the client opens with a TLS handshake; anything else is dialled then
// and relayed, the bytes looked at first).
boost::asio::awaitable<common::Status> proxy_socks5_tcp(boost::asio::ip::tcp::socket client, ConnectionContext context,
                                                        Socks5TcpConnection upstream);

// The reply a failed admission or dial earns.
socks5_wire::ReplyCode socks5_reply_for(const IoError& error);

// Whether one datagram of the client's may pass to `remote`, its
// destination. Refusals are recorded and come back as errors; the relay
// drops the datagram. `given_up`: given up when
// the association ends, for a decision still awaited.
boost::asio::awaitable<common::Result<void, IoError>> inspect_socks5_udp(
    const NetworkProxyState& state, std::shared_ptr<NetworkPolicyDecider> decider,
    const std::optional<std::string>& environment, const std::optional<boost::asio::ip::tcp::endpoint>& client,
    const boost::asio::ip::udp::endpoint& remote, CancelSignal* given_up = nullptr);
// The same for a destination the client named: `host` is judged as written,
// before anything looks it up.
boost::asio::awaitable<common::Result<void, IoError>> inspect_socks5_udp(
    const NetworkProxyState& state, std::shared_ptr<NetworkPolicyDecider> decider,
    const std::optional<std::string>& environment, const std::optional<boost::asio::ip::tcp::endpoint>& client,
    std::string_view host, std::uint16_t port, CancelSignal* given_up = nullptr);

}  // namespace quillet::network_proxy
