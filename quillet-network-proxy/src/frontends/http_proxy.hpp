#pragma once
// The HTTP proxy listener's service: every connection is attributed, then
// served as HTTP/1.1. CONNECT goes to admission and, once admitted, to the
// tunnel; every other method to the plain proxy, which forwards absolute-form
// requests or, on `x-unix-socket`, a request to an allowed local socket.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillet-network-proxy/src/core/config.hpp"
#include "quillet-network-proxy/src/core/mitm.hpp"
#include "quillet-network-proxy/src/core/network_policy.hpp"
#include "quillet-network-proxy/src/core/runtime.hpp"
#include "quillet-network-proxy/src/frontends/attribution.hpp"
#include "quillet-network-proxy/src/frontends/listeners.hpp"
#include "quillet-network-proxy/src/http/message.hpp"
#include "quillet-network-proxy/src/http/responses.hpp"
#include "quillet-network-proxy/src/http/server.hpp"
#include "quillet-network-proxy/src/http/target.hpp"
#include "quillet-network-proxy/src/transport/byte_stream.hpp"
#include "quillet-network-proxy/src/upstream/upstream.hpp"

namespace quillet::network_proxy {

inline constexpr std::string_view kHttpProxyTarget = "quillet_network_proxy::http_proxy";
inline constexpr std::string_view kUnixSocketHeader = "x-unix-socket";

ConnectionService http_proxy_service(NetworkProxyState state, std::shared_ptr<NetworkPolicyDecider> decider,
                                     std::optional<std::string> environment, ClientDeadlines deadlines = {});

// What admission decided for a tunnel, carried into the dispatch.
enum class ConnectInterception : std::uint8_t { Off = 0, Always = 1, IfTls = 2 };

struct ForwardTarget {
  std::string host;  // as the client wrote it (IPv6 without brackets), not normalised
  std::uint16_t port = 0;
};

struct ConnectAdmission {
  ForwardTarget target;
  ConnectInterception interception = ConnectInterception::Off;
  NetworkMode mode = NetworkMode::Full;
  std::shared_ptr<const MitmState> mitm;  // only when intercepting and configured
};

// An admitted CONNECT after the 200: the client's bytes with what admission
// and attribution attached.
struct UpgradedStream {
  std::unique_ptr<ByteStream> stream;
  ConnectionContext context;
  std::optional<ConnectAdmission> admission;
};

using ConnectAnswer = std::variant<ConnectAdmission, Response>;

boost::asio::awaitable<ConnectAnswer> http_connect_accept(const Request& request, const ConnectionContext& context,
                                                          std::shared_ptr<NetworkPolicyDecider> decider,
                                                          std::optional<std::string> environment);

// The answer to a plain request: the proxy's own (a refusal, an error before
// the upstream answered), or nothing when the upstream's answer went to
// `sink`. The request's body, if any, comes from `body`.
boost::asio::awaitable<std::optional<Response>> http_plain_proxy(Request request, const ConnectionContext& context,
                                                                 std::shared_ptr<NetworkPolicyDecider> decider,
                                                                 std::optional<std::string> environment,
                                                                 ClientResponseSink& sink,
                                                                 RequestBodySource* body = nullptr);

boost::asio::awaitable<Response> proxy_to_unix_socket(Request request, NetworkProxyState state,
                                                      std::optional<std::string> client_address, std::string method,
                                                      bool method_allowed, std::string path,
                                                      RequestBodySource* body = nullptr);

// Mode full: every method; limited: exactly "GET", "HEAD", "OPTIONS".
bool method_allowed(NetworkMode mode, std::string_view method);

// The path to connect to when `path` is allowed: the checked path itself
// (its canonical form when it exists), never the raw text.
std::optional<std::string> is_unix_socket_allowed(const ConfigSnapshot& snapshot, std::string_view path);

// "invalid Host header", "Host header does not match request target", or
// nothing when the request passes.
std::optional<std::string_view> validate_absolute_form_host_header(const Request& request, const RequestTarget& target);

// The CONNECT dispatch: interception or forwarding.
boost::asio::awaitable<void> http_connect_proxy(UpgradedStream stream);

// Dials an admitted tunnel's target, directly through the policy connector
// or through the environment's upstream proxy.
boost::asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> dial_connect_target(const NetworkProxyState& state,
                                                                                        const ForwardTarget& target);

// Copies both ways between the client and a dialled target, with its log
// lines and errors; a side that takes nothing held for it for the
// state's stall deadline closes the tunnel.
boost::asio::awaitable<common::Status> forward_connect_tunnel(ByteStream& client, ByteStream& target,
                                                              const ForwardTarget& forward,
                                                              const NetworkProxyState& state);

}  // namespace quillet::network_proxy
